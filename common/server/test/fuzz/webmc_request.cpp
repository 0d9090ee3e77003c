// What a web client can make moxwebmc read: the bytes of a connection through the
// transport (heads scanned as they arrive in pieces and parsed in place, entities taken,
// paths processed, replies sent, the connection kept or ended); HTTP dates, URL
// unescaping, the argument splitter and the argument and entity parameter readers, Digest
// header fields and the Host value a command is served under. The first byte selects the reader.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "webmc.h"

namespace {

const char* kRoot = "/tmp/fuzz-webmc/";
connection* g_cn = nullptr;

// Bytes one client sends on one connection, read by the transport from a socket as it
// reads a client's (in two pieces, so that a scan resumes where it stopped): heads parsed,
// entities taken, replies sent, the connection kept or ended. What follows a refused head
// or an entity left unread is never read as a request: the connection ends with its reply.
void connection_bytes(std::span<const uint8_t> in) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0) return;
    int size = 1 << 20;
    for (int fd : sv) {
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    connection* cn = g_cn;
    init_pool(cn->input);
    init_pool(cn->output);
    cn->assbackwards = 1;
    cn->keepalive = 0;
    cn->nread = cn->nwritten = 0;
    cn->left = 0;
    cn->logc_flg = cn->phase = cn->logged = cn->send_failed = 0;
    cn->head_clock_ticks = 0;
    cn->r->processed = cn->r->type_flag = cn->r->class_ = 0;
    cn->r->entity_path[0] = '\0';
    cn->state = HC_BUSY;
    cn->action = HC_READING;
    cn->fd = sv[0];
    cn->rfd = -1;
    auto feed = [&](std::span<const uint8_t> piece) {
        while (!piece.empty()) {
            ssize_t n = write(sv[1], piece.data(), piece.size());
            if (n <= 0) return;
            piece = piece.subspan(static_cast<size_t>(n));
        }
    };
    size_t cut = in.empty() ? 0 : in[0] % (in.size() + 1);
    feed(in.subspan(0, cut));
    char sink[65536];
    for (int step = 0; step < 64 && cn->fd >= 0 && cn->action != HC_CLOSING; ++step) {
        if (step == 1) {
            feed(in.subspan(cut));
            shutdown(sv[1], SHUT_WR);
        }
        if (cn->action == HC_WRITING)
            write_connection(cn);
        else
            read_connection(cn);
        while (read(sv[1], sink, sizeof sink) > 0) {
        }
        // Kept for the next request: the one just answered was framed beyond doubt, every
        // byte its length announced taken.
        const request* r = cn->r;
        if (cn->action == HC_IDLE &&
            (r->status == 400 || r->entity_nread < r->entity_length ||
             (r->in_content_length &&
              std::strtol(r->in_content_length, nullptr, 10) > r->entity_nread)))
            __builtin_trap();
    }
    if (cn->fd >= 0) close_connection(cn);  // a push connection was closed as it was handed over
    cn->state = HC_FREE;
    cn->fd = -1;
    close(sv[1]);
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
            connection_bytes(in);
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
