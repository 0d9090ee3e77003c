// What a web client can make moxwebmc read: a request head scanned as it arrives in
// pieces and parsed in place, the path processed and the reply laid out; HTTP dates, URL
// unescaping, the argument splitter and the argument and entity parameter readers, Digest
// header fields and the Host value a command is served under. The first byte selects the reader.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "webmc.h"

namespace {

const char* kRoot = "/tmp/fuzz-webmc/";
connection* g_cn = nullptr;

void head(std::span<const uint8_t> in) {
    connection* cn = g_cn;
    pool* p = cn->input;
    init_pool(p);
    init_pool(cn->output);
    cn->assbackwards = 1;
    cn->keepalive = 0;
    if (cn->rfd >= 0) close(cn->rfd);
    cn->rfd = -1;
    // The bytes arrive in two pieces; the scan resumes where it stopped.
    size_t cut = in.empty() ? 0 : in[0] % (in.size() + 1);
    HeadScan s{0, 1, 0, false};
    for (auto piece : {in.subspan(0, cut), in.subspan(cut)}) {
        size_t room = static_cast<size_t>(p->ceiling - p->end);
        size_t n = std::min(room, piece.size());
        s = scan_head(reinterpret_cast<const char*>(piece.data()), n, s.state, s.assbackwards);
        if (s.nul) return;
        std::memcpy(p->end, piece.data(), s.used);
        p->end += s.used;
        if (s.state == 8) break;
    }
    if (s.state != 8) return;
    cn->assbackwards = s.assbackwards;
    request* r = cn->r;
    vuvadi_init_request(r);
    int rv = vuvadi_process_headers(r);
    if (rv == -1) return;
    r->status = rv;
    if (p->state == 9) {  // an entity: the request goes on as if it had arrived
        p->state = 10;
        if (cn->rfd >= 0) close(cn->rfd);
        cn->rfd = -1;
    }
    process_request(r);
    if (cn->rfd >= 0) close(cn->rfd);
    cn->rfd = -1;
}

void params(std::span<const uint8_t> in, int which) {
    std::string text(reinterpret_cast<const char*>(in.data()), in.size());
    PARAMLIST list;
    switch (which) {
        case 0: {
            // The arguments as the dispatcher hands them on: split, then looked up.
            int n = split_arguments(text.data(), static_cast<int>(text.size()));
            if (n < 0) break;
            for (const char* name : {"GroupName", "ServerName", "Count", "x"}) {
                char* v = getparameter(text.data(), n, name);
                if (v) (void)strnlen(v, static_cast<size_t>(text.data() + n - v));
            }
            request* r = g_cn->r;
            vuvadi_init_request(r);
            r->method = M_GET;
            r->args = text.data();
            r->args_len = n;
            getHttpParam(r, &list);
            break;
        }
        case 1:
            getGetParameter(text.c_str(), &list);
            break;
        default: {
            std::string path = std::string(kRoot) + "entity";
            if (FILE* f = std::fopen(path.c_str(), "we")) {
                std::fwrite(text.data(), 1, text.size(), f);
                std::fclose(f);
            }
            getPostParameter(path.c_str(), &list);
            for (const KEYPAIR& kv : list) (void)getParamVal(&list, kv.strKey.c_str());
            break;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::filesystem::create_directories(std::string(kRoot) + "html/sub");
    std::filesystem::create_directories(std::string(kRoot) + "image");
    if (FILE* f = std::fopen("/tmp/fuzz-webmc/html/index.htm", "we")) {
        std::fputs("page", f);
        std::fclose(f);
    }
    g_conf.rootdir = kRoot;
    g_conf.sysroot = "/tmp/fuzz-webmc";  // no configuration: only this host's own names
    g_conf.htmldir = std::string(kRoot) + "html/";
    g_conf.imagedir = std::string(kRoot) + "image/";
    g_conf.default_uri = "index.htm";
    g_conf.mimes = {{CLASS_FILE, ".htm", "text/html"},
                    {CLASS_FILE, ".png", "image/png"},
                    {CLASS_COMMAND, ".js", "text/plain"},
                    {CLASS_FILE, "", "text/plain"}};
    g_conf.input_bufsize = 2048;
    g_conf.output_bufsize = 12288;
    g_conf.maxclient = 1;
    ConnectionConfig();
    g_cn = connections;
    g_cn->fd = -1;
    std::snprintf(g_cn->ip, sizeof g_cn->ip, "198.18.1.9");
    g_cn->sock_type = AF_INET;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::span<const uint8_t> in(data, size);
    uint8_t sel = fuzz::take_byte(in);
    std::string text(reinterpret_cast<const char*>(in.data()), in.size());
    switch (sel % 8) {
        case 0:
            head(in);
            break;
        case 1:
            timerfc(text.c_str());
            break;
        case 2: {
            std::string out(text.size() + 1, '\0');
            unescape_url(text.c_str(), out.data());
            char esc[1024];
            escape_url(text.c_str(), esc, sizeof esc);
            break;
        }
        case 3:
        case 4:
        case 5:
            params(in, sel % 8 - 3);
            break;
        case 7:
            host_names_this_server(text.c_str());
            break;
        default: {
            digestd d;
            analysis_auth(text.c_str(), &d);
            break;
        }
    }
    return 0;
}
