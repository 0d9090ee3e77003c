// Status rule, tick arithmetic, setting corrections and the multi-string walk.
#include <strings.h>
#include <time.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "hbcore.h"

namespace hb {

// Flags only accumulate, so each resource needs a fresh object. An offline or unknown server
// counts as an error if it is the own one, else as a caution; unlisted values set nothing.
void RscStatus::add(int stat, bool own) {
    if (stat == HB_SV_ONLINE)
        normal_ = true;
    else if (stat == HB_SV_OFFLINE || stat == HB_SV_UNKNOWN)
        (own ? error_ : caution_) = true;
    else if (stat == HB_SV_UNUSED)
        unused_ = true;
}

// The worst flag wins: own server online and another offline gives CAUTION. UNUSED needs every
// recognised record unused, and no recognised record at all gives UNKNOWN.
int RscStatus::status() const {
    if (error_) return HB_RSC_ERROR;
    if (caution_) return HB_RSC_CAUTION;
    if (normal_) return HB_RSC_NORMAL;
    if (unused_) return HB_RSC_UNUSED;
    return HB_RSC_UNKNOWN;
}

const char* rsc_status_name(int status) {
    switch (status) {
        case HB_RSC_ERROR:
            return "ERROR";
        case HB_RSC_CAUTION:
            return "CAUTION";
        case HB_RSC_NORMAL:
            return "NORMAL";
        case HB_RSC_UNUSED:
            return "UNUSED";
        default:
            return "UNKNOWN";
    }
}

// For 1500 ms, ratio 2 and 100 ticks a second, sec is 2 x 2 = 4 while ticks is 300, so the two
// fields need not describe the same span.
Limit timeout_limit(int hbto_ms, int ratio, int tck) {
    if (ratio < 1) ratio = 1;
    if (tck < 1) tck = 100;
    int64_t t = (static_cast<int64_t>(hbto_ms) + 999) / 1000;
    t = INT_MAX / ratio < t ? INT_MAX : t * ratio;
    // The limit keeps the milliseconds: a time-out below a second or between two would
    // otherwise wait for the next whole second, five times as long at 200 ms.
    const int64_t ms = static_cast<int64_t>(hbto_ms) * ratio;
    // Comparing ms with the divided maximum first keeps ms * tck from overflowing 64 bits.
    const int64_t l = ms > int64_t{INT_MAX} * 1000 / tck ? INT_MAX : (ms * tck + 999) / 1000;
    return {static_cast<int32_t>(t), static_cast<int32_t>(l)};
}

int64_t mono_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

int64_t timeout_ns(int hbto_ms, int ratio) {
    if (ratio < 1) ratio = 1;
    if (hbto_ms < 0) hbto_ms = 0;
    // Saturated well below the clock's range, so that last + limit cannot overflow.
    constexpr int64_t kMax = INT64_MAX / 4;
    const int64_t ms = int64_t{hbto_ms} * ratio;
    // Tested by division, because the product itself could overflow.
    return ms > kMax / 1'000'000 ? kMax : ms * 1'000'000;
}

bool warn_due(uint32_t delay, int32_t limit, int warnrate, bool report_overrun) {
    const uint32_t l = static_cast<uint32_t>(limit);
    // Divides before multiplying: a limit of 250 at rate 80 gives 2 x 80 = 160, not 200. Delays of
    // 160 to 250 are then due, and 251 only with report_overrun.
    const uint32_t w = warnrate >= 100 ? l : (l / 100) * static_cast<uint32_t>(warnrate);
    if (delay < w) return false;
    return delay <= l || report_overrun;
}

Reopen reopen_limits(int32_t limit, int reopenrate, int hbint_ms, int tck) {
    const uint32_t l = static_cast<uint32_t>(limit);
    uint32_t r = static_cast<uint32_t>(static_cast<uint64_t>(reopenrate) * l / 100);
    // The least threshold is two heartbeat intervals plus 3.5 s: 950 ticks for 3000 ms at 100
    // ticks a second. With a limit of 9000, rate 10 gives 900 and is raised to 950; rate 50 gives
    // 4500 and stands.
    const uint32_t floor =
        static_cast<uint32_t>((2LL * hbint_ms + 3500) * static_cast<int64_t>(tck) / 1000);
    if (r > l)
        r = l;
    else if (floor > r)
        r = floor;
    // The arithmetic is unsigned: a quotient of 0 wraps on the subtraction and turns into -1 in
    // the cast, which the next line lifts to 2.
    int32_t k = hbint_ms > 0 ? static_cast<int32_t>((l / hbint_ms) * reopenrate / 100 - 1) : 2;
    if (k <= 1) k = 2;
    return {r, k};
}

namespace {

// "[invalid ]NAME(old). set to new msec."
Corrected corrected(int old, int value, const char* prefix, const char* name) {
    char line[96];
    std::snprintf(line, sizeof line, "%s%s(%d). set to %d msec.", prefix, name, old, value);
    return {value, line};
}

}  // namespace

Corrected fix_hbto(int v) {
    if (v < 1) return corrected(v, 90000, "invalid ", "HBTO");
    return {v, {}};
}

Corrected fix_hbint(int v) {
    if (v < 0) return corrected(v, 3000, "invalid ", "HBINT");
    // Zero gets the short interval of 100 ms rather than the 3000 ms of a negative value, and its
    // message lacks "invalid".
    if (v == 0) return corrected(v, 100, "", "HBINT");
    return {v, {}};
}

int fix_percent(int v) {
    return v < 1 ? 0 : v > 99 ? 100 : v;
}

int fix_port(int v, int fallback) {
    return v < 1 || v > 65535 ? fallback : v;
}

bool mlock_on(const char* text, bool fallback) {
    if (text == nullptr) return fallback;
    return strcasecmp(text, "yes") == 0;
}

std::vector<std::string> msz_names(const char* list) {
    std::vector<std::string> out;
    for (const char* p = mszfirst(list); p != nullptr; p = msznext(p)) out.emplace_back(p);
    return out;
}

bool enum_names(const std::function<int(char*, int*)>& call, std::vector<std::string>* names,
                int* rc) {
    int size = 0;
    *rc = call(nullptr, &size);
    // An empty list also returns false but leaves *rc at 0, so callers must look at both. *names
    // is untouched on every false return.
    if (*rc != 0 || size < 1) return false;
    // The two spare zero bytes end the list even if the second call fills all the size it was
    // given.
    std::vector<char> buf(static_cast<size_t>(size) + 2, '\0');
    *rc = call(buf.data(), &size);
    if (*rc != 0) return false;
    *names = msz_names(buf.data());
    return true;
}

void sleep_ms(int ms) {
    if (ms <= 0) return;
    timespec ts{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    // nanosleep writes the remaining time back into ts, so a signal neither shortens the sleep nor
    // restarts it in full.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

}  // namespace hb

extern "C" {

const char* mszfirst(const char* list) {
    return list == nullptr || list[0] == '\0' ? nullptr : list;
}

// Reads the byte after the name's terminator, so the list must end with a second zero byte.
const char* msznext(const char* name) {
    if (name == nullptr) return nullptr;
    const char* next = name + std::strlen(name) + 1;
    return *next == '\0' ? nullptr : next;
}

int mszsize(const char* list) {
    if (list == nullptr) return 0;
    const char* p = list;
    // An empty list still counts both of its zero bytes. Otherwise the closing zero is added to
    // the names: "ab" and "c" take 3 + 2 + 1 = 6.
    if (*p == '\0') return 2;
    while (*p != '\0') p += std::strlen(p) + 1;
    return static_cast<int>(p - list) + 1;
}

int mszstrn(const char* list) {
    int n = 0;
    for (const char* p = mszfirst(list); p != nullptr; p = msznext(p)) ++n;
    return n;
}
}
