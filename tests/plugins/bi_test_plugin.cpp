// Test plug-in of the system-resource agent, loaded as "lib_bi_test.so" (entry prefix
// "_bi_test"): every entry appends its name, argument text, previous result and the
// control record's check interval, its process id, its blocked signals (bit n-1 for signal
// n, in hex) and the time to "bi_test.rec" beside the library, then answers as the file
// "bi_test.<entry>" there says: a number is returned, "hang" never returns.
#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "moxsrad.h"

namespace {

std::string own_dir() {
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&own_dir), &info) == 0 || info.dli_fname == nullptr)
        return ".";
    std::string path = info.dli_fname;
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

unsigned long long blocked_signals() {
    sigset_t set;
    sigemptyset(&set);
    ::pthread_sigmask(SIG_BLOCK, nullptr, &set);
    unsigned long long bits = 0;
    for (int sig = 1; sig <= 64; ++sig)
        if (sigismember(&set, sig) == 1) bits |= 1ULL << (sig - 1);
    return bits;
}

int32_t answer(const char* entry, main_daemon_control* control, const char* arg, int32_t prev) {
    const std::string dir = own_dir();
    if (FILE* rec = std::fopen((dir + "/bi_test.rec").c_str(), "a")) {
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        std::fprintf(rec, "%s arg=%s prev=%d interval=%u pid=%d blk=%llx t=%lld.%06ld\n", entry,
                     arg, prev, control ? control->check_interval : 0U,
                     static_cast<int>(::getpid()), blocked_signals(),
                     static_cast<long long>(now.tv_sec), now.tv_nsec / 1000);
        std::fclose(rec);
    }
    char word[32] = {};
    if (FILE* ctl = std::fopen((dir + "/bi_test." + entry).c_str(), "r")) {
        if (std::fgets(word, sizeof word, ctl) == nullptr) word[0] = '\0';
        std::fclose(ctl);
    }
    if (std::strncmp(word, "hang", 4) == 0) {
        for (;;) ::pause();
    }
    return std::atoi(word);
}

}  // namespace

#define BI_TEST_ENTRY(name)                                                          \
    extern "C" __attribute__((visibility("default")))                                \
    int32_t _bi_test_##name(main_daemon_control* control, char* arg, int32_t prev) { \
        return answer(#name, control, arg, prev);                                    \
    }

BI_TEST_ENTRY(init)
BI_TEST_ENTRY(exec)
BI_TEST_ENTRY(action)
BI_TEST_ENTRY(quit)
BI_TEST_ENTRY(background_off)
BI_TEST_ENTRY(analyze)
BI_TEST_ENTRY(fork)
BI_TEST_ENTRY(slow)
