// Waiting in unit tests: for a condition, always with a deadline.
#pragma once

#include <chrono>
#include <thread>

namespace testwait {

// True as soon as done() holds; false when it still does not at the deadline.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = std::chrono::seconds(20),
                std::chrono::milliseconds step = std::chrono::milliseconds(10)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(step);
    }
}

}  // namespace testwait
