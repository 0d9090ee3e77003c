// moxrexec: asks the transaction servers at the given addresses, all at once and one
// thread per server, for a group failover, a script run, an error notice or a clear of
// message-receive monitors, and prints each server's outcome as its own lines. Without a
// readable cluster configuration it runs standalone with built-in defaults.
#include <arpa/inet.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cs_text.h"
#include "moxxml.h"
#include "rexec_text.h"
#include "rexeccl.h"
#include "trans_protocol.h"

namespace {

struct REXEC_INFO {
    char reqcode[32] = {};
    int cmdtimeout = 0;
    int maxsrvnum = 32;
    int portnumber = 0;
    int grpspecify = 0;
    int monspecify = 0;
    bool rsc = false;      // "-r" given
    bool keyword = false;  // "-k" given
    std::string target;
    std::string montarget;
    std::string script;
    std::vector<std::string> ipaddr;
};

int _rexec_xmliniflag = 0;
std::mutex mut_toflag;
int _toflag = 0;
std::mutex gstdout;
// Set by a server thread whose server did not carry out the action.
std::atomic<bool> anyfailed{false};
// Exit status when at least one server did not carry out the action.
constexpr int kExitServerFailed = 2;

void increment_toflag() {
    std::lock_guard lock(mut_toflag);
    ++_toflag;
}

int toflag() {
    std::lock_guard lock(mut_toflag);
    return _toflag;
}

void print_usage() {
    std::lock_guard lock(gstdout);
    std::fputs(rexec_usage_text(), stdout);
    std::fflush(stdout);
}

void print_message(int status) {
    std::lock_guard lock(gstdout);
    if (const char* m = rexec_final_message(status)) std::fputs(m, stdout);
    std::fflush(stdout);
}

void xml_init() {
    if (xmllib_init("rexec") != 0) {
        _rexec_standalone = 1;
        return;
    }
    _rexec_xmliniflag = 1;
    if (xmllib_load_config() != 0) {
        _rexec_standalone = 1;
        return;
    }
    _rexec_xmliniflag = 2;
}

void xml_term() {
    if (_rexec_xmliniflag == 2) xmllib_unload_config();
    if (_rexec_xmliniflag >= 1) xmllib_term();
    _rexec_xmliniflag = 0;
}

int policy_int(const char* key, int fallback, bool* ok = nullptr) {
    int32_t v = 0;
    int size = sizeof v;
    const bool got = xmllib_get_value(key, MOXXML_VALUE_INT, &v, &size) == 0;
    if (ok != nullptr) *ok = got;
    return got ? v : fallback;
}

void log_init_rexec() {
    if (_rexec_standalone) return;
    int level = 4;
    int size = 1000000;
    if (xmllib_load_policy("rexec") == 0) {
        level = policy_int("/root/rexec/log/level", 4);
        size = policy_int("/root/rexec/log/size", 1000000);
        xmllib_unload_policy("rexec");
    }
    if (log_init("rexec", &_rexec_ploghandle, level, size, nullptr) != 0)
        _rexec_ploghandle = nullptr;
}

void loadinfo() {
    if (_rexec_standalone) return;
    if (xmllib_load_policy("all") != 0) {
        REXECLOG(1, "xmllib_load_policy(all) failed.");
        return;
    }
    char path[1024] = {};
    int size = sizeof path - 1;
    if (xmllib_get_value("/root/all/path", MOXXML_VALUE_STRING, path, &size) == 0) {
        const std::string bin = std::string(path) + "/bin";
        if (chdir(bin.c_str()) != 0)
            REXECLOG(1, "chdir(%s), ret=%d, errno=%d", bin.c_str(), -1, errno);
        if (policy_int("/root/all/core", 1) == 1) {
            rlimit lim{RLIM_INFINITY, RLIM_INFINITY};
            setrlimit(RLIMIT_CORE, &lim);
        }
    } else {
        REXECLOG(1, "xmllib_get_value(/root/all/path) failed.");
    }
    xmllib_unload_policy("all");
}

int max_servers() {
    if (_rexec_standalone) return 32;
    if (xmllib_load_policy("rexec") != 0) {
        _rexec_standalone = 1;
        return 32;
    }
    int n = policy_int("/root/rexec/maxconnum", 32);
    xmllib_unload_policy("rexec");
    return n > 0 ? n : 32;
}

// A number of at most 10 characters in any base prefix, read whole, 0 to 2147483647.
bool cknum_int(const std::string& s, int* value) {
    if (s.empty() || s.size() > 10) return false;
    errno = 0;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(s.c_str(), &end, 0);
    if (errno != 0 || *end != '\0' || s[0] == '+' || s[0] == '-' || v > 2147483647ULL) return false;
    *value = static_cast<int>(v);
    return true;
}

enum class Parse { ok, help, error };

Parse invalid(const char* why = "Invalid option.") {
    REXECLOG(1, "%s", why);
    return Parse::error;
}

Parse ckopt(int argc, char** argv, REXEC_INFO* info, std::string* logpath) {
    bool have_h = false, have_p = false, have_w = false, have_o = false;
    auto next_plain = [&](int i) { return i + 1 < argc && argv[i + 1][0] != '-'; };
    for (int i = 1; i < argc; ++i) {
        const std::string opt = argv[i];
        auto is = [&](const char* name) { return strcasecmp(opt.c_str(), name) == 0; };
        if (is("--failover") || is("--script") || is("--notice") || is("--clear")) {
            if (info->reqcode[0] != '\0') return invalid();
            const char* code = is("--failover") ? "moxexecgrpfo_ex"
                               : is("--script") ? "moxexecscript_ex"
                               : is("--notice") ? "moxexecnotice"
                                                : "moxexecclear";
            std::strcpy(info->reqcode, code);
            if (is("--script")) {
                if (!next_plain(i) || std::strlen(argv[i + 1]) > 255) return invalid();
                info->script = argv[++i];
                if (info->script.find('/') != std::string::npos)
                    return invalid("Invalid option.(--script:scriptname)");
            } else if (next_plain(i) && std::strlen(argv[i + 1]) <= 31) {
                info->target = argv[++i];
                (is("--failover") ? info->grpspecify : info->monspecify) = 1;
            }
        } else if (is("-h")) {
            if (have_h || i + 1 >= argc || argv[i + 1][0] == '-' || argv[i + 1][0] == ',')
                return invalid();
            have_h = true;
            const std::string list = argv[++i];
            size_t start = 0;
            for (;;) {
                const size_t comma = list.find(',', start);
                const std::string part = list.substr(
                    start, comma == std::string::npos ? std::string::npos : comma - start);
                if (part.empty() || part.size() > 45) return invalid();
                if (static_cast<int>(info->ipaddr.size()) >= info->maxsrvnum) return invalid();
                info->ipaddr.push_back(part);
                if (comma == std::string::npos) break;
                start = comma + 1;
            }
        } else if (is("-r")) {
            if (info->rsc || info->keyword || !next_plain(i) || std::strlen(argv[i + 1]) > 31)
                return invalid();
            info->rsc = true;
            info->target = argv[++i];
        } else if (is("-k")) {
            if (info->rsc || info->keyword || !next_plain(i)) return invalid();
            info->keyword = true;
            const std::string k = argv[++i];
            const size_t dot = k.find('.');
            if (dot == std::string::npos) {
                if (k.size() > 127) return invalid();
                info->target = k;
            } else {
                const std::string cat = k.substr(0, dot), kw = k.substr(dot + 1);
                if (cat.size() > 127 || kw.find('.') != std::string::npos || kw.size() > 1023)
                    return invalid();
                info->target = cat;
                info->montarget = kw;
            }
        } else if (is("-p") || is("-w")) {
            bool& seen = is("-p") ? have_p : have_w;
            int value = 0;
            if (seen || !next_plain(i) || !cknum_int(argv[i + 1], &value)) return invalid();
            seen = true;
            ++i;
            (is("-p") ? info->portnumber : info->cmdtimeout) = value;
        } else if (is("-o")) {
            if (have_o || !next_plain(i) || std::strlen(argv[i + 1]) > 1023) return invalid();
            have_o = true;
            *logpath = argv[++i];
        } else if (is("--help")) {
            return Parse::help;
        } else {
            return invalid();
        }
    }
    if (info->reqcode[0] == '\0') return invalid("Invalid option. No reqcode.");
    if (info->ipaddr.empty()) info->ipaddr.push_back("127.0.0.1");
    const std::string code = info->reqcode;
    if (code == "moxexecgrpfo_ex") {
        if (info->keyword || (info->grpspecify != 0) == info->rsc) return invalid();
    } else if (code == "moxexecscript_ex") {
        if (info->rsc || info->keyword) return invalid();
    } else if (info->rsc || (info->monspecify != 0) == info->keyword) {
        return invalid();
    }
    REXECLOG(4, "option  : %s", info->reqcode);
    REXECLOG(4, "target  : %s", info->target.c_str());
    REXECLOG(4, "port : %d", info->portnumber);
    REXECLOG(4, "wait : %d", info->cmdtimeout);
    for (size_t n = 0; n < info->ipaddr.size(); ++n)
        REXECLOG(4, "ipaddr[%zu]: %s", n, info->ipaddr[n].c_str());
    return Parse::ok;
}

void settle_timeout(REXEC_INFO* info) {
    int& t = info->cmdtimeout;
    if (t >= 1000) {
        REXECLOG(2, "CmdTO is already inputed, but bigger.(%d)", t);
        t = 999;
    } else if (t >= 1 && t <= 4) {
        REXECLOG(2, "CmdTO is already inputed, but smaller.(%d)", t);
        t = 5;
    }
    if (t != 0) return;
    t = 180;
    if (_rexec_standalone || xmllib_load_policy("rexec") != 0) return;
    t = policy_int("/root/rexec/cmdto", 180);
    xmllib_unload_policy("rexec");
    if (t <= 4) {
        REXECLOG(2, "CmdTO is smaller than limit value.(%d)", t);
        t = 5;
    } else if (t > 999) {
        REXECLOG(2, "CmdTO is bigger than limit value.(%d)", t);
        t = 999;
    }
}

int32_t net32(int32_t v) {
    return static_cast<int32_t>(htonl(static_cast<uint32_t>(v)));
}

// The plug-in input of the request, integers in network order.
std::vector<unsigned char> input_record(const REXEC_INFO& info) {
    const std::string code = info.reqcode;
    std::vector<unsigned char> buf;
    if (code == "moxexecgrpfo_ex") {
        MOXEXECGRPFO_EX_IN_PARAM r{};
        cs::copy_field(info.grpspecify ? r.grpname : r.rscname, info.target);
        r.timeout = net32(info.cmdtimeout);
        buf.assign(reinterpret_cast<unsigned char*>(&r), reinterpret_cast<unsigned char*>(&r + 1));
    } else if (code == "moxexecscript_ex") {
        MOXEXECSCRIPT_EX_IN_PARAM r{};
        cs::copy_field(r.script, info.script);
        r.timeout = net32(info.cmdtimeout);
        buf.assign(reinterpret_cast<unsigned char*>(&r), reinterpret_cast<unsigned char*>(&r + 1));
    } else {
        MOXEXEC_EXNOTICE_IN_PARAM r{};
        const bool clear = code == "moxexecclear";
        if (info.monspecify) cs::copy_field(r.monname, info.target);
        if (!info.monspecify || clear) {
            cs::copy_field(r.type, info.target);
            if (!info.montarget.empty()) cs::copy_field(r.target, info.montarget);
        }
        r.monnum = net32(clear ? 1 : 0);
        buf.assign(reinterpret_cast<unsigned char*>(&r), reinterpret_cast<unsigned char*>(&r + 1));
    }
    return buf;
}

int32_t host32(const unsigned char* p) {
    uint32_t v = 0;
    std::memcpy(&v, p, 4);
    return static_cast<int32_t>(ntohl(v));
}

// Prints a server's lines under the output lock.
void trnerrcmd(const REXEC_INFO& info, const REXECCL_CONNECTION_INFO& c) {
    const std::string code = info.reqcode;
    RexecLineArgs args{info.reqcode,        c.cnhost,    info.target,
                       info.montarget,      info.script, info.grpspecify != 0,
                       info.monspecify != 0};
    std::string out = rexec_server_line(args, c.status);
    const auto& data = c.datainfo.out_data;
    if (c.status == 0 && !data.empty()) {
        if (code == "moxexecscript_ex" && data.size() >= 4) {
            out += "  script exitcode=" + std::to_string(host32(data.data())) + "\n";
        } else if (code == "moxexecnotice" || code == "moxexecclear") {
            const size_t head = sizeof(MOXEXEC_EXNOTICE_OUT_PARAM);
            const int num = data.size() >= 4 ? host32(data.data()) : 0;
            for (int i = 0; i < num; ++i) {
                const size_t at = head + static_cast<size_t>(i) * sizeof(TRNSV_MRW_OUT_INFO);
                if (at + sizeof(TRNSV_MRW_OUT_INFO) > data.size()) break;
                TRNSV_MRW_OUT_INFO e{};
                std::memcpy(&e, data.data() + at, sizeof e);
                RexecMonitorResult m;
                m.name.assign(e.name, strnlen(e.name, sizeof e.name));
                m.acttype = host32(data.data() + at + offsetof(TRNSV_MRW_OUT_INFO, acttype));
                m.action = host32(data.data() + at + offsetof(TRNSV_MRW_OUT_INFO, action));
                m.result = host32(data.data() + at + offsetof(TRNSV_MRW_OUT_INFO, result));
                m.sresult = host32(data.data() + at + offsetof(TRNSV_MRW_OUT_INFO, sresult));
                m.sreturn = host32(data.data() + at + offsetof(TRNSV_MRW_OUT_INFO, sreturn));
                out += code == "moxexecnotice" ? rexec_notice_line(m) : rexec_clear_line(m);
            }
        }
    } else if (c.status == 0) {
        REXECLOG(8, "not recv out_data(%p, size=%zu)", static_cast<const void*>(data.data()),
                 data.size());
    }
    std::lock_guard lock(gstdout);
    std::fputs(out.c_str(), stdout);
    std::fflush(stdout);
    if (c.status != 0 && c.status != 1) anyfailed.store(true);
}

void* server_thread(void* arg) {
    auto* info = static_cast<REXEC_INFO*>(arg);
    intptr_t result = 0;
    std::vector<REXECCL_NODE_INFO> nodes;
    rexeccl_createnodelist(info->ipaddr, &nodes);
    REXECLOG(4, "connect_sv%d=%s", 0, info->ipaddr[0].c_str());
    std::vector<REXECCL_CONNECTION_INFO> conns;
    int rc = rexeccl_connect_ex(nodes, 0, &conns);
    if (rc != 0 && rc != REXECCL_RET_FAIL_SERVER) {
        std::lock_guard lock(gstdout);
        std::printf("Connect %s: Failed \n", info->ipaddr[0].c_str());
        std::fflush(stdout);
        anyfailed.store(true);
        result = 10;
    } else {
        for (auto& c : conns) {
            std::memcpy(c.datainfo.id, info->reqcode, sizeof c.datainfo.id);
            c.datainfo.limiter = 1;
            c.datainfo.restimeout = info->cmdtimeout - 1;
            c.datainfo.in_data = input_record(*info);
        }
        REXECLOG(4, "rexeccl_multi_execparam(%s) start...", info->reqcode);
        rc = rexeccl_multi_execparam(conns);
        if (rc != 0 && rc != REXECCL_RET_FAIL_SERVER) {
            anyfailed.store(true);
            result = 12;
        } else {
            for (const auto& c : conns) trnerrcmd(*info, c);
        }
        rexeccl_disconnect_ex(conns, nodes);
    }
    increment_toflag();
    return reinterpret_cast<void*>(result);
}

int rexec_main(const REXEC_INFO& info) {
    const size_t n = info.ipaddr.size();
    std::vector<REXEC_INFO> per(n, info);
    for (size_t i = 0; i < n; ++i) per[i].ipaddr = {info.ipaddr[i]};
    if (rexeccl_initialize(info.portnumber) != 0) {
        // Nothing can be sent without the client's settings.
        return 14;
    }
    std::vector<pthread_t> tids(n);
    std::vector<bool> started(n, false);
    size_t running = 0;
    for (size_t i = 0; i < n; ++i) {
        if (int rc = pthread_create(&tids[i], nullptr, server_thread, &per[i]); rc != 0) {
            REXECLOG(1, "pthread_create(tid[%zu]) failed. (ret=%d)", i, rc);
            increment_toflag();
            continue;
        }
        started[i] = true;
        ++running;
    }
    int result = 0;
    if (running == 0) {
        result = 14;
    } else {
        bool all = false;
        for (long i = 0; i < static_cast<long>(info.cmdtimeout) * 10; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (toflag() >= static_cast<int>(n)) {
                all = true;
                break;
            }
        }
        // A late server's thread still ends by the client's own connect and reply
        // deadlines (the reply one is below the command's time-out): it is joined, never
        // cancelled, as a cancelled thread's unwind aborts this program.
        if (!all) {
            REXECLOG(1, "Timeout in request.");
            result = 20;
        }
        for (size_t i = 0; i < n; ++i) {
            if (!started[i]) continue;
            void* value = nullptr;
            if (pthread_join(tids[i], &value) != 0) {
                if (result == 0) result = 15;
            } else {
                REXECLOG(4, "pthread_join(tid[%zu]) success. (ret=%d,thret=%#lx).", i, 0,
                         static_cast<unsigned long>(reinterpret_cast<uintptr_t>(value)));
            }
        }
    }
    if (rexeccl_terminate() != 0) REXECLOG(2, "rexeccl_terminate() failed.");
    // A script or failover that a server did not carry out must not read as success to a
    // calling script: the per-server lines say which server failed and why.
    if (result == 0 && anyfailed.load()) result = kExitServerFailed;
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    xml_init();
    if (_rexec_standalone) REXECLOG(4, "rexec_xml_init failed. execute standalone mode.");
    log_init_rexec();
    loadinfo();
    REXEC_INFO info;
    info.maxsrvnum = max_servers();
    std::string logpath;
    const Parse parsed = ckopt(argc, argv, &info, &logpath);
    if (parsed != Parse::ok) {
        if (parsed == Parse::error) print_message(1);
        xml_term();
        if (_rexec_ploghandle != nullptr) log_term(_rexec_ploghandle);
        print_usage();
        return parsed == Parse::error ? 1 : 0;
    }
    if (!logpath.empty())
        _rexec_pusrlogfd = open(logpath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    REXECLOG(1, "%s %s", "moxrexec", "1.0");
    settle_timeout(&info);
    const int status = rexec_main(info);
    if (_rexec_pusrlogfd >= 0) close(_rexec_pusrlogfd);
    _rexec_pusrlogfd = -1;
    print_message(status);
    xml_term();
    if (_rexec_ploghandle != nullptr) log_term(_rexec_ploghandle);
    return status;
}
