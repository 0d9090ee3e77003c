// The heartbeat threads' stop request: a flag with an eventfd that wakes their waits.
#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>

#include "hbcore.h"

namespace hb {

Stop::Stop() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Stop::~Stop() {
    if (fd_ >= 0) close(fd_);
}

void Stop::request() {
    if (flag_.exchange(true)) return;
    // Never read back: the counter stays above zero, so every later wait ends at once too.
    const uint64_t one = 1;
    if (fd_ >= 0) {
        while (write(fd_, &one, sizeof one) < 0 && errno == EINTR) {
        }
    }
}

void Stop::reset() {
    uint64_t count = 0;
    if (fd_ >= 0) {
        while (read(fd_, &count, sizeof count) < 0 && errno == EINTR) {
        }
    }
    flag_ = false;
}

bool Stop::sleep_until_ns(int64_t deadline) {
    for (;;) {
        if (requested()) return true;
        const int64_t left = deadline - mono_ns();
        if (left <= 0) return requested();
        // Without a descriptor the flag is looked at every 10 ms.
        const int64_t slice = fd_ >= 0 ? left : std::min<int64_t>(left, 10'000'000);
        const timespec ts{static_cast<time_t>(slice / 1'000'000'000),
                          static_cast<long>(slice % 1'000'000'000)};
        pollfd p{fd_, POLLIN, 0};
        if (ppoll(&p, fd_ >= 0 ? 1 : 0, &ts, nullptr) < 0 && errno != EINTR) {
            // A failed poll must not turn the sleep into a busy loop.
            ::hb::sleep_ms(static_cast<int>(std::min<int64_t>(left / 1'000'000 + 1, 10)));
        }
    }
}

bool Stop::sleep_ms(int ms) {
    using clock = std::chrono::steady_clock;
    const auto until = clock::now() + std::chrono::milliseconds(std::max(ms, 0));
    for (;;) {
        if (requested()) return true;
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(until - clock::now()).count();
        if (left <= 0) return requested();
        // Without a descriptor the flag is looked at every 10 ms.
        const int slice = fd_ >= 0 ? static_cast<int>(std::min<long long>(left, INT32_MAX))
                                   : static_cast<int>(std::min<long long>(left, 10));
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, fd_ >= 0 ? 1 : 0, slice) < 0 && errno != EINTR) {
            // A failed poll must not turn the sleep into a busy loop.
            ::hb::sleep_ms(static_cast<int>(std::min<long long>(left, 10)));
        }
    }
}

}  // namespace hb
