// The agent's face of the calls under a deadline: its result codes and trace lines.
#include "vm.h"
#include "vm_call.h"

int exec_func_with_timeout(PFUNC_TIMEOUT func, std::shared_ptr<void> owner, void* args,
                           intptr_t* ret) {
    if (func == nullptr) return VM_ERR_THREAD;
    const vmcmn::CallResult r =
        vmcmn::call_with_deadline(func, std::move(owner), args, stParam.reqtimeout);
    switch (r.end) {
        case vmcmn::CallEnd::done:
            if (ret != nullptr) *ret = r.value;
            return VM_OK;
        case vmcmn::CallEnd::timed_out:
            VMTRACE(1, "pthread_cond_timedwait() timeout");
            return VM_ERR_TIMEOUT;
        default:
            VMTRACE(1, "pthread_create() err %d", r.error);
            return VM_ERR_THREAD;
    }
}

bool vm_worker_abandoned() {
    return vmcmn::worker_abandoned();
}
