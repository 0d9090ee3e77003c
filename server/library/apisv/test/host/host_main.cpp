// moxapisv_host: serves the API server library with a scripted callback (see script.h for
// the script format), for tests of the server and of API clients.
//
//   moxapisv_host --script FILE [--calls FILE]
//       settings from the installed configuration, as the control daemon starts it;
//   moxapisv_host --script FILE --port N [--maxsv N] [--myindex N] [--allow LIST]
//                 [--termtout MS] [--recv-max BYTES] [--recv-timeout MS] [--calls FILE]
//       settings from the command line (loopback and LIST allowed), no configuration needed;
//   --service FILE (with either): one line "CODE MICROSECONDS" per callback, the time the
//       scripted callback took to answer, for benches that set a caller's time against it;
//   moxapisv_host --layouts
//       prints the record layouts of the "rec" output kind as JSON and exits.
//
// Prints "ready" on stdout once it serves; SIGHUP reloads the script and prints "reloaded";
// SIGTERM or SIGINT stops the server and exits 0 when it stopped cleanly.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

#include "asv_internal.h"
#include "records.h"
#include "script.h"

namespace {

std::string read_file(const std::string& path, bool& ok) {
    std::ifstream in(path);
    ok = static_cast<bool>(in);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string service_log;
std::mutex service_mu;

extern "C" int timed_callback(int code, void* in, int insize, void** out, int* outsize) {
    const auto t0 = std::chrono::steady_clock::now();
    const int rc = api_script_callback(code, in, insize, out, outsize);
    const auto us =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0)
            .count();
    std::lock_guard lk(service_mu);
    if (FILE* f = std::fopen(service_log.c_str(), "a")) {
        std::fprintf(f, "%d %lld\n", code, static_cast<long long>(us));
        std::fclose(f);
    }
    return rc;
}

int usage() {
    std::fprintf(stderr,
                 "usage: moxapisv_host --script FILE [--calls FILE] [--service FILE] [--port N "
                 "[--maxsv N] [--myindex N]"
                 " [--allow LIST] [--termtout MS] [--recv-max BYTES] [--recv-timeout MS]]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string script, calls, allow;
    AsvSettings s;
    s.info.maxsv = 2;
    s.info.termtout = 5000;
    bool explicit_settings = false;
    if (argc == 2 && std::strcmp(argv[1], "--layouts") == 0) {
        std::printf("%s\n", record_layouts_json().c_str());
        return 0;
    }
    for (int i = 1; i < argc; ++i) {
        std::string opt = argv[i];
        if (i + 1 >= argc) return usage();
        std::string val = argv[++i];
        long n = std::strtol(val.c_str(), nullptr, 0);
        if (opt == "--script")
            script = val;
        else if (opt == "--calls")
            calls = val;
        else if (opt == "--service")
            service_log = val;
        else if (opt == "--port") {
            s.info.lstn = static_cast<uint16_t>(n);
            explicit_settings = true;
        } else if (opt == "--maxsv")
            s.info.maxsv = static_cast<unsigned>(n);
        else if (opt == "--myindex")
            s.info.myindex = static_cast<unsigned>(n);
        else if (opt == "--allow")
            allow = val;
        else if (opt == "--termtout")
            s.info.termtout = static_cast<int>(n);
        else if (opt == "--recv-max")
            s.limits.max_payload = static_cast<uint32_t>(n);
        else if (opt == "--recv-timeout")
            s.limits.timeout_ms = static_cast<int>(n);
        else
            return usage();
    }
    if (script.empty()) return usage();
    bool ok = false;
    std::string text = read_file(script, ok);
    if (!ok) {
        std::fprintf(stderr, "moxapisv_host: cannot read %s\n", script.c_str());
        return 1;
    }
    if (std::string err = api_script().load(text); !err.empty()) {
        std::fprintf(stderr, "moxapisv_host: %s: %s\n", script.c_str(), err.c_str());
        return 1;
    }
    if (!calls.empty()) api_script().set_log(calls);

    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    auto* callback = service_log.empty() ? api_script_callback : timed_callback;
    int rc;
    if (explicit_settings) {
        s.info.maxcon = s.info.maxsv * 4 < 16 ? 16 : s.info.maxsv * 4;
        s.allow.add_loopback();
        for (const std::string& bad : s.allow.add_list(allow))
            std::fprintf(stderr, "moxapisv_host: not an address: %s\n", bad.c_str());
        rc = asv_start(s, callback);
    } else {
        rc = apisv_init(callback);
    }
    if (rc != 0) {
        std::fprintf(stderr, "moxapisv_host: start failed(%#x)\n", static_cast<unsigned>(rc));
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);

    for (;;) {
        int sig = 0;
        sigwait(&set, &sig);
        if (sig != SIGHUP) break;
        std::string again = read_file(script, ok);
        if (std::string err = api_script().load(again); !err.empty())
            std::fprintf(stderr, "moxapisv_host: %s: %s\n", script.c_str(), err.c_str());
        std::printf("reloaded\n");  // a test waits for it before its next request
        std::fflush(stdout);
    }
    rc = explicit_settings ? asv_stop() : apisv_term();
    return rc == 0 ? 0 : 1;
}
