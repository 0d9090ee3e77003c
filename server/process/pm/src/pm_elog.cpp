// Error-log collection: when a supervised process ends badly, the collection script runs
// on a thread of its own; the caller waits briefly for the thread to start it. At the
// manager's end the threads leave their scripts running and are joined.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cs_child.h"
#include "cs_text.h"
#include "cs_worker.h"
#include "pm.h"

namespace {

std::vector<std::string> elog_arguments(const pm_conf& conf) {
    std::vector<std::string> args = {std::string(cs::program_name(conf.elogpath)),
                                     "-t",
                                     "pm",
                                     "-o",
                                     conf.arcpath,
                                     "-r",
                                     std::to_string(conf.elogrot)};
    if (conf.elogpat & 1) args.emplace_back("-l");
    if (conf.elogpat & 2) args.emplace_back("-d");
    if (conf.elogpat & 4) args.emplace_back("-c");
    return args;
}

// One collection: its thread, whether the caller has seen it start its script, and whether
// it is over (its thread only returns then).
struct Collection {
    cs::Worker worker;
    bool started = false;
    std::atomic<bool> done{false};
};

std::mutex collections_mutex;
std::condition_variable collection_started;
std::list<Collection> collections;

void tell_started(Collection& collection) {
    std::lock_guard<std::mutex> lock(collections_mutex);
    collection.started = true;
    collection_started.notify_all();
}

void collect(Collection& collection, cs::Worker& self) {
    const std::shared_ptr<const pm_conf> conf = pm_settings();
    cs::ChildSpec spec;
    spec.path = conf->elogpath;
    spec.argv = elog_arguments(*conf);
    int error = 0;
    auto child = cs::Child::start(spec, &error);
    if (!child) {
        if (error == EAGAIN || error == ENOMEM) {
            PMLOG(1, "fork(%s) failed(errno:%d)", spec.path.c_str(), error);
        } else {
            PMLOG(1, "execlp(%s) failed(errno:%d)", spec.path.c_str(), error);
        }
        tell_started(collection);
        collection.done = true;
        return;
    }
    PMLOG(4, "ELOG: fork(%s) OK(pid:%d)", spec.path.c_str(), child->pid());
    pid_t pid = child->pid();
    tell_started(collection);
    std::optional<cs::ChildResult> result;
    while (!(result = child->poll_for(std::chrono::milliseconds(200)))) {
        if (self.stop_requested()) {
            // The manager ends: the script runs on to its end without it.
            child->detach();
            collection.done = true;
            return;
        }
    }
    PMLOG(4, "ELOG: waitpid(pid:%d) OK(stat:0x%08x)", pid, result->wait_status);
    collection.done = true;
}

}  // namespace

int cmdelog() {
    std::unique_lock<std::mutex> lock(collections_mutex);
    for (auto it = collections.begin(); it != collections.end();) {
        if (it->done) {
            it->worker.join();
            it = collections.erase(it);
        } else {
            ++it;
        }
    }
    Collection& collection = collections.emplace_back();
    int ret = collection.worker.start(
        [&collection](cs::Worker& self) { collect(collection, self); }, pm_worker_options());
    if (ret != 0) {
        PMLOG(1, "pthread_create(cmdelogth) failed(ret:%d,errno:%d)", ret, errno);
        collections.pop_back();
        return 11;
    }
    for (int i = 0; i < 3; ++i) {
        if (collection_started.wait_for(lock, std::chrono::seconds(1),
                                        [&collection] { return collection.started; })) {
            PMLOG(8, "cmdelog thread initialized");
            break;
        }
        PMLOG(8, "waiting cmdelog thread initialize");
    }
    return 0;
}

void end_elog_collections() {
    std::list<Collection> ending;
    {
        std::lock_guard<std::mutex> lock(collections_mutex);
        ending.splice(ending.end(), collections);
    }
    for (Collection& collection : ending) collection.worker.request_stop();
    for (Collection& collection : ending) collection.worker.join();
}
