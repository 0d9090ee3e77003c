// A call that may hang, run on a worker with a deadline, for the VM agent and monitor. The
// completion record is shared by the caller and the worker, and the worker also holds the
// call's argument, so a worker left behind by the deadline touches only memory it owns;
// its result is dropped. It is never cancelled: it ends with its call or with the process.
#pragma once

#include <cstdint>
#include <memory>

namespace vmcmn {

using CallFn = intptr_t (*)(void* args);

enum class CallEnd { done, timed_out, no_thread };

struct CallResult {
    CallEnd end = CallEnd::no_thread;
    intptr_t value = 0;  // the function's value when done
    int error = 0;       // the thread library's error when no_thread
};

// `owner` keeps `args` alive for as long as the worker may use it.
CallResult call_with_deadline(CallFn fn, std::shared_ptr<void> owner, void* args, int seconds);

// Whether some worker was left running past its deadline: its callers then keep the client
// library loaded and its objects alive, since that worker may still be inside them.
bool worker_abandoned();
// How many workers left past their deadline have not ended yet.
int workers_left_running();

}  // namespace vmcmn
