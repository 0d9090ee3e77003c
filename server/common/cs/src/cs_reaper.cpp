// One set of reaper threads per process. Each looks at its child once a second, so the
// stop of the set takes at most that long; the set is a static, so its destruction at the
// process's end joins what is left.
#include "cs_reaper.h"

#include <chrono>
#include <memory>

#include "cs_worker.h"

namespace cs {
namespace {

WorkerSet& reapers() {
    static WorkerSet set;
    return set;
}

}  // namespace

int reap_in_background(Child child) {
    auto owned = std::make_shared<Child>(std::move(child));
    const int rc = reapers().start([owned](Worker& self) {
        while (!self.stop_requested())
            if (owned->poll_for(std::chrono::seconds(1))) return;
        owned->detach();
    });
    if (rc != 0) owned->detach();
    return rc;
}

void stop_background_reapers() {
    reapers().stop_and_join();
}

}  // namespace cs
