#include "mdfunc_thread.h"

#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <new>

#include "cs_worker.h"
#include "mdfunc_int.h"

namespace mdfunc {
namespace {

constexpr const char* kSrcThread = "c/func/pg_func_ioctl";

}  // namespace

int run_timed(int timeout, std::function<void()> body) {
    if (timeout == -1) {
        int code = MDFUNC_OK;
        if (!TarvosGetProcTimeout(&timeout, &code)) {
            MDF_TRACE(kSrcThread, kLevelError, "TarvosGetProcTimeout(%x) error, set to default %d.",
                      code, timeout);
        }
    }
    std::shared_ptr<std::function<void()>> work;
    try {
        work = std::make_shared<std::function<void()>>(std::move(body));
    } catch (const std::bad_alloc&) {
        MDF_TRACE(kSrcThread, kLevelError, "create thread error: %d", ENOMEM);
        return kThreadStartFailed;
    }
    MDF_TRACE(kSrcThread, kLevelDetail, "thread start: %p, timeout: %d",
              static_cast<void*>(work.get()), timeout);
    const auto started = std::chrono::steady_clock::now();
    int error = 0;
    // The thread holds the body, so one left behind by the time-out touches nothing the
    // caller has given up.
    const cs::DeadlineEnd end = cs::run_with_deadline(
        [work] { (*work)(); }, std::chrono::seconds(timeout < 0 ? 0 : timeout), &error);
    if (end == cs::DeadlineEnd::no_thread) {
        MDF_TRACE(kSrcThread, kLevelError, "create thread error: %d", error);
        return kThreadStartFailed;
    }
    MDF_TRACE(kSrcThread, kLevelDetail, "thread last for %d second",
              static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(
                                   std::chrono::steady_clock::now() - started)
                                   .count()));
    if (end == cs::DeadlineEnd::done) return MDFUNC_OK;
    MDF_TRACE(kSrcThread, kLevelError, "timeout occur for %p", static_cast<void*>(work.get()));
    return kThreadTimeout;
}

}  // namespace mdfunc
