#include "mdfunc_thread.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "mdfunc_int.h"

namespace mdfunc {
namespace {

constexpr const char* kSrcThread = "c/func/pg_func_ioctl";

struct Progress {
    std::mutex m;
    std::condition_variable cv;
    int status = 1;  // 1 created, 2 running, 3 finished
};

}  // namespace

int run_timed(int timeout, std::function<void()> body) {
    if (timeout == -1) {
        int code = MDFUNC_OK;
        if (!TarvosGetProcTimeout(&timeout, &code)) {
            MDF_TRACE(kSrcThread, kLevelError, "TarvosGetProcTimeout(%x) error, set to default %d.",
                      code, timeout);
        }
    }
    std::shared_ptr<Progress> progress;
    try {
        progress = std::make_shared<Progress>();
        std::thread([progress, work = std::move(body)] {
            {
                std::lock_guard<std::mutex> lock(progress->m);
                progress->status = 2;
            }
            progress->cv.notify_all();
            work();
            {
                std::lock_guard<std::mutex> lock(progress->m);
                progress->status = 3;
            }
            progress->cv.notify_all();
        }).detach();
    } catch (const std::system_error& e) {
        MDF_TRACE(kSrcThread, kLevelError, "create thread error: %d", e.code().value());
        return kThreadStartFailed;
    } catch (const std::bad_alloc&) {
        MDF_TRACE(kSrcThread, kLevelError, "create thread error: %d", ENOMEM);
        return kThreadStartFailed;
    }
    MDF_TRACE(kSrcThread, kLevelDetail, "thread start: %p, timeout: %d",
              static_cast<void*>(progress.get()), timeout);
    const auto started = std::chrono::steady_clock::now();
    std::unique_lock<std::mutex> lock(progress->m);
    progress->cv.wait(lock, [&] { return progress->status != 1; });
    const bool ended = progress->cv.wait_for(lock, std::chrono::seconds(timeout < 0 ? 0 : timeout),
                                             [&] { return progress->status == 3; });
    MDF_TRACE(kSrcThread, kLevelDetail, "thread last for %d second",
              static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(
                                   std::chrono::steady_clock::now() - started)
                                   .count()));
    if (ended) return MDFUNC_OK;
    MDF_TRACE(kSrcThread, kLevelError, "timeout occur for %p", static_cast<void*>(progress.get()));
    return kThreadTimeout;
}

}  // namespace mdfunc
