// moxfipw, the floating IP monitor: one run per monitoring interval checks that the
// target floating address is still on the interface its agent recorded (and, when asked,
// that the link is up), within the monitor's time-out.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

struct FIPW_INFO {
    char rscname[32];
    char address[82];
    char targetname[32];
    int32_t isMiiw;
    int32_t miiw_method;
    int32_t timeout;
    int32_t margin;
    int32_t ifconfout;
    int32_t ifconfuse;
};
static_assert(sizeof(FIPW_INFO) == 172);

// Progress of the check thread: 0 not started, 1 working, 16 finished.
extern std::atomic<int> toflag;
extern int ipv6flag;
extern char shmbuf[128];

void fipw_text(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void fipw_status(int status);  // "Internal error occurred. (status=%d)"

// The check thread's work; its result. The commands it runs end a second past `deadline`,
// when the main thread has given the check up, so that it can still be joined.
int fipw_monitor(const FIPW_INFO* p, std::chrono::steady_clock::time_point deadline);
// The main thread gives the check up: the check's texts are dropped from then on, and the
// check ends without further work once its command returns.
void fipw_abandon_text();
bool fipw_abandoned();
