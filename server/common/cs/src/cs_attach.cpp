// All-or-none attach to a sequence of IPC objects.
#include "cs_attach.h"

namespace cs {

// Attaches in order until a step returns nonzero; detaching runs in reverse.
int attach_all(std::span<const AttachStep> steps, int* ret) {
    for (size_t failed = 0; failed < steps.size(); ++failed) {
        const int rc = steps[failed].attach();
        if (rc == 0) continue;
        *ret = rc;
        // With failed 2, this detaches steps 1 and 0, not 2 itself.
        for (size_t i = failed; i-- > 0;) steps[i].detach();
        // One-based, so a failing first step differs from success.
        return static_cast<int>(failed) + 1;
    }
    *ret = 0;
    return 0;
}

void detach_all(std::span<const AttachStep> steps) {
    for (size_t i = steps.size(); i-- > 0;) steps[i].detach();
}

}  // namespace cs
