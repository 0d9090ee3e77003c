// Background threads of the final actions (see actctrl_local.h).
#include "actctrl_local.h"

namespace actctrl {

int Background::start(std::function<void(cs::Worker&)> body) {
    std::lock_guard lock(mtx_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
        if (it->done.load(std::memory_order_acquire)) {
            it->worker.join();
            it = tasks_.erase(it);
        } else {
            ++it;
        }
    }
    Task& task = tasks_.emplace_back();
    const int err = task.worker.start([&task, body = std::move(body)](cs::Worker& self) {
        body(self);
        task.done.store(true, std::memory_order_release);
    });
    if (err != 0) tasks_.pop_back();
    return err;
}

void Background::stop_all() {
    std::list<Task> tasks;
    {
        std::lock_guard lock(mtx_);
        tasks.swap(tasks_);
    }
    for (Task& task : tasks) task.worker.request_stop();
    for (Task& task : tasks) task.worker.join();
}

}  // namespace actctrl

void actctrl_term(void) {
    actctrl::stop_fencing_threads();
    actctrl::join_bmc_requests();
}
