// Rules the LAN and serial heartbeat daemons share: status values and the resource status
// rule, time-outs in clock ticks (unsigned 32-bit differences, so a wrapping counter does
// not disturb them), delay-warning thresholds, the corrections of the heartbeat settings,
// the multi-string lists of the node-manager segment, the one thread that takes the
// node manager's signals and the stop request of the daemons' threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Per-server status on a heartbeat resource.
enum : int { HB_SV_ONLINE = 1, HB_SV_OFFLINE = 2, HB_SV_UNKNOWN = 9, HB_SV_UNUSED = 15 };
// Status of a heartbeat resource as a whole.
enum : int {
    HB_RSC_NORMAL = 0,
    HB_RSC_CAUTION = 3,
    HB_RSC_ERROR = 4,
    HB_RSC_UNKNOWN = 9,
    HB_RSC_UNUSED = 15
};

// Delay-warning event ids.
enum : int { HB_EVT_INTERVAL = 71, HB_EVT_SEND = 72, HB_EVT_RECV = 73 };

namespace hb {

// Collects the server records of one resource and names the resource status.
class RscStatus {
  public:
    void add(int stat, bool own);
    int status() const;

  private:
    bool normal_ = false, error_ = false, caution_ = false, unused_ = false;
};
const char* rsc_status_name(int status);  // "ERROR", "CAUTION", ...

// Time-out rounded up to whole seconds times the ratio (T, what the logs show), and the
// time-out times the ratio in ticks, rounded up (L), both saturated at 2147483647. A ratio
// below 1 counts as 1.
struct Limit {
    int32_t sec;
    int32_t ticks;
};
Limit timeout_limit(int hbto_ms, int ratio, int tck);

// The silence before a time-out is measured on the monotonic clock in nanoseconds: in
// ticks of 10 ms a limit is passed only at the tick after it, up to 20 ms late, while the
// logs go on showing ticks.
int64_t mono_ns();
// The time-out times the ratio (below 1 counts as 1), in nanoseconds.
int64_t timeout_ns(int hbto_ms, int ratio);
// Nanoseconds from `now` until a silence since `last` passes `limit` (1 when it is exactly
// at the limit, 0 once it has passed it: the peer is lost).
inline int64_t until_lost(int64_t now, int64_t last, int64_t limit) {
    const int64_t left = limit - (now - last) + 1;
    return left > 0 ? left : 0;
}

inline uint32_t elapsed(uint32_t from, uint32_t to) {
    return to - from;
}
inline bool timed_out(uint32_t now, uint32_t last, int32_t limit) {
    return elapsed(last, now) > static_cast<uint32_t>(limit);
}

// Whether a measured delay raises its event: at least (L / 100) x rate (L itself from a
// rate of 100), and not above L unless the event also reports overruns.
bool warn_due(uint32_t delay, int32_t limit, int warnrate, bool report_overrun);

// Re-open threshold R and repeat count K of the serial daemon.
struct Reopen {
    uint32_t threshold;
    int32_t repeat;
};
Reopen reopen_limits(int32_t limit, int reopenrate, int hbint_ms, int tck);

// Corrections of the heartbeat settings: the value in force and the line that reports a
// correction (empty when the value stands).
struct Corrected {
    int value;
    std::string message;
};
Corrected fix_hbto(int v);
Corrected fix_hbint(int v);
int fix_percent(int v);  // below 1: 0, above 99: 100
int fix_port(int v, int fallback);
// "yes" in any case locks; other text does not; no text takes the fallback.
bool mlock_on(const char* text, bool fallback);

// Multi-string walk: names ended by one zero byte, the list by a second one.
std::vector<std::string> msz_names(const char* list);

// The names of an enumeration of the node-manager segment, asked first for its size and
// then for the list: false (with the call's result in *rc) when it failed or was empty.
bool enum_names(const std::function<int(char*, int*)>& call, std::vector<std::string>* names,
                int* rc);

// Blocks SIGUSR1 and SIGUSR2 in the caller (threads made later inherit it), gives the
// signals 1 to 30 their dispositions (default for SIGILL, SIGABRT, SIGFPE, SIGSEGV,
// SIGTERM and SIGCHLD, ignored for the others) and starts the thread that takes SIGUSR1
// and SIGUSR2 and calls the actions in thread context: usr2 only once. Returns 0 or the
// error of the thread start.
int start_signal_thread(void (*on_usr1)(), void (*on_usr2)());

// Sleeps; a cancellation point.
void sleep_ms(int ms);

// The stop request of a daemon's long-running threads: a flag, and a descriptor that turns
// readable once the flag is set and stays so, so that a thread's sleep or select ends at
// once instead of the thread being cancelled inside it.
class Stop {
  public:
    Stop();
    ~Stop();
    Stop(const Stop&) = delete;
    Stop& operator=(const Stop&) = delete;

    // Sets the flag and wakes every waiter; later calls change nothing.
    void request();
    // Clears the request for a new round of threads; only once every waiter has been joined.
    void reset();
    bool requested() const { return flag_.load(); }
    // Readable once requested, for a select or poll set beside the thread's own descriptor;
    // -1 when the system had no descriptor to give (waits then see the flag within 10 ms).
    int fd() const { return fd_; }
    // Sleeps up to `ms`; true when the stop was requested (before or meanwhile).
    bool sleep_ms(int ms);
    // Sleeps until the monotonic clock (mono_ns) reaches `deadline`, to the microsecond;
    // true when the stop was requested (before or meanwhile).
    bool sleep_until_ns(int64_t deadline);

  private:
    std::atomic<bool> flag_{false};
    int fd_ = -1;
};

// First call of every clean-up handler of a cancellable thread. A cancellation unwinds
// the frames below the handler without running their epilogues, so AddressSanitizer's
// marks of their locals stay behind and its runtime trips over them when the unwinding
// goes on; this clears the marks of the dead part of the stack, up to the handler's own
// frame (HB_FORGET_UNWOUND_FRAMES passes it). Nothing without AddressSanitizer.
void forget_unwound_frames(void* handler_frame);
#define HB_FORGET_UNWOUND_FRAMES() hb::forget_unwound_frames(__builtin_frame_address(0))

}  // namespace hb

// Multi-string helpers under the daemons' names.
extern "C" {
const char* mszfirst(const char* list);
const char* msznext(const char* name);
int mszsize(const char* list);
int mszstrn(const char* list);
}
