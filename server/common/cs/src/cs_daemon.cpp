// What a daemon does to leave the terminal or caller that started it.
#include "cs_daemon.h"

#include <cstdio>

namespace cs {

void detach_standard_streams() {
    std::freopen("/dev/null", "r", stdin);
    std::freopen("/dev/null", "w", stdout);
    std::freopen("/dev/null", "w", stderr);
}

}  // namespace cs
