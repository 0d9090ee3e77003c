// Operations run on a worker that opens its own connection: the caller returns as soon as
// the worker has started, and the worker's result shows only in the trace. An ended worker
// is joined by the next call that starts one and by apicl_wait_async.
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "acl_request.h"
#include "cs_worker.h"

namespace {

// Parameter records, one per call, owned by the worker from its creation on.
struct MOXAC_GRP_START_ASYNC {
    // Texts are held by value, because the caller may free or reuse its strings as soon as the
    // call returns, while the worker still needs them.
    char host[256];
    char name[256];
    uint32_t opt;
};
using MOXAC_GRP_STOP_ASYNC = MOXAC_GRP_START_ASYNC;
struct MOXAC_GRP_MOVE_ASYNC {
    char host[256];
    char dst[256];
    char name[256];
    uint32_t opt;
};
using MOXAC_GRP_MIGRATE_ASYNC = MOXAC_GRP_MOVE_ASYNC;
// An empty type or grpname means the caller gave none; the operation built by ACL_ASYNC_RSC turns
// it back into a null pointer.
struct MOXAC_RSC_START_ASYNC {
    char host[256];
    char name[256];
    char type[32];
    char grpname[256];
    uint32_t opt;
};
using MOXAC_RSC_STOP_ASYNC = MOXAC_RSC_START_ASYNC;
struct MOXAC_SRV_STOP_ASYNC {
    char host[256];
    uint32_t opt;
};
using MOXAC_TIMEINFO_DELIVERY_ASYNC = MOXAC_SRV_STOP_ASYNC;

// Start signal of one call. Shared by caller and worker, so that a caller that gave up
// waiting leaves nothing the worker could write into after the caller has returned.
struct Handshake {
    // Guards started. The caller holds it from before the worker is created until it waits on cv,
    // so the worker cannot signal too early.
    std::mutex mu;
    std::condition_variable cv;
    bool started = false;
};

// One call's work: its parameters, the operation to run on them and the start signal. It is
// allocated by the API function and freed by the worker, or by the caller's unique_ptr when no
// worker could be started.
template <class Rec>
struct Job {
    Rec rec{};
    // Not copied, so it must point to text that outlives the worker; the macros below pass string
    // literals.
    const char* worker = "";
    // A plain function pointer, so the lambdas assigned to it may capture nothing; all they need
    // has to travel in rec.
    int (*op)(void* handle, const Rec& rec) = nullptr;
    std::shared_ptr<Handshake> hs = std::make_shared<Handshake>();
};

// Workers started and not yet ended. Trivially destroyed, so a worker may still read it
// while the process exits.
std::atomic<int> running_workers{0};

// The workers' owner. Never destroyed: its end would wait for a worker still running when
// the process exits.
cs::WorkerSet& workers() {
    static cs::WorkerSet* set = new cs::WorkerSet;
    return *set;
}

// Counts the worker as ended on every way out of it.
struct RunningWorker {
    ~RunningWorker() { running_workers.fetch_sub(1); }
};

// Body of a worker: takes over the job, signals its start, then runs the operation between its own
// apicl_init and apicl_term on a connection of its own. The operation's result is not passed on
// from here.
template <class Rec>
void* worker_main(void* arg) {
    // Declared before job so that it is destroyed after it: on the early way out too, the job is
    // freed before the worker stops being counted.
    RunningWorker running;
    std::unique_ptr<Job<Rec>> job(static_cast<Job<Rec>*>(arg));
    ACL_TRL(16, job->worker, "=> %s() start", job->worker);
    {
        // Blocks until the caller waits on cv, or has given up and unlocked. Setting the flag
        // under the lock means the caller either sees it true or is woken by the notify that
        // follows.
        std::lock_guard<std::mutex> lk(job->hs->mu);
        job->hs->started = true;
    }
    job->hs->cv.notify_all();
    // The signal is not needed again. If the caller has already returned, this frees the
    // handshake.
    job->hs.reset();
    // Zero-filled, and the copy below leaves out the last byte, so the text stays terminated. It
    // remains empty when there is no info any more.
    char type[sizeof(MOXAC_INFO::type)] = {};
    if (const AclInfo info = get_info()) std::memcpy(type, info->type, sizeof(type) - 1);
    // Takes a use of the library for the worker itself, as uses are counted: the caller may call
    // apicl_term while the operation is still running.
    if (int rc = apicl_init(type); rc != 0) {
        ACL_TRL(1, job->worker, "apicl_init failed(ret:%d)", rc);
    } else {
        void* handle = nullptr;
        if (apicl_connect(job->rec.host, &handle) == 0) {
            job->op(handle, job->rec);
            apicl_close(handle);
        }
        ACL_TRL(16, job->worker, "<= %s() end", job->worker);
        // Has to come after the last trace that reads job->worker. The early return above leaves
        // the freeing to the unique_ptr instead.
        job.reset();
        apicl_term(type);
        return nullptr;
    }
    ACL_TRL(16, job->worker, "<= %s() end", job->worker);
    return nullptr;
}

// Hands the job to a new worker and waits a limited time for its start signal. Returns 0 once the
// worker has been created, even if the signal did not come in time.
template <class Rec>
int start_async(const AclCall& call, std::unique_ptr<Job<Rec>> job) {
    pthread_attr_t attr;
    if (int rc = pthread_attr_init(&attr); rc != 0) {
        ACL_TRL(1, call.label(), "pthread_attr_init failed.(ret=%d)", rc);
        return AC_ERROR_PTHATTRINIT;
    }
    ACL_TRL(8, call.label(), "pthread_attr_init successed.");
    // A share of its own: once the lock is released the worker may free the job at any time, so
    // the handshake must no longer be reached through it.
    std::shared_ptr<Handshake> hs = job->hs;
    std::unique_lock<std::mutex> lk(hs->mu);
    // Counted before the worker exists, since a quick worker could otherwise count itself out
    // first and take the number to -1. A failed start takes it back.
    running_workers.fetch_add(1);
    // Only a raw pointer goes to the worker. Until the start has succeeded job still owns the
    // record, so the failure return frees it.
    Job<Rec>* raw = job.get();
    if (int rc = workers().start([raw](cs::Worker&) { worker_main<Rec>(raw); }); rc != 0) {
        running_workers.fetch_sub(1);
        ACL_TRL(1, call.label(), "pthread_create failed.(ret=%d)", rc);
        lk.unlock();
        pthread_attr_destroy(&attr);
        return AC_ERROR_PTHCREATE;
    }
    job.release();  // the worker's now
    // At most five waits of one second, each expiry traced. With a worker that signals after 2.5
    // seconds, two waits expire and the third ends the loop. The wait releases the mutex, which
    // lets the worker set the flag.
    for (int i = 0; i < 5 && !hs->started; ++i) {
        if (!hs->cv.wait_for(lk, std::chrono::seconds(1), [&] { return hs->started; }))
            ACL_TRL(8, call.label(), "pthread_cond_timedwait failed(ret:%d,errno:%d)", ETIMEDOUT,
                    0);
    }
    lk.unlock();
    pthread_attr_destroy(&attr);
    return 0;
}

// Run first by each function of the family, so that without an initialised library nothing is
// allocated and no worker is started.
int check_init(const AclCall& call) {
    if (acl_usecount() == 0 || get_info() == nullptr) {
        ACL_TRL(1, call.label(), "not initialized");
        return AC_ERROR_NOTINIT;
    }
    return 0;
}

// Refuses a null host with a trace of its own before the text is copied. The array reference fixes
// the field at 256 bytes, so a shorter field does not compile.
bool copy_host(const AclCall& call, char (&field)[256], const char* host) {
    if (host == nullptr) {
        ACL_TRL(1, call.label(), "Invalid parameter.(host)");
        return false;
    }
    return ACL_TEXT(call, field, host);
}

}  // namespace

// ---------------------------------------------------------------- the family

#define ACL_ASYNC_NAMEOPT(fn, Rec, wname, apifn)                                           \
    MOX_API int apiclw_##fn(const char* host, const char* name, uint32_t opt) {            \
        AclCall call("w_" #fn, 8);                                                         \
        if (int rc = check_init(call); rc != 0) return rc;                                 \
        auto job = std::make_unique<Job<Rec>>();                                           \
        if (!copy_host(call, job->rec.host, host) || !ACL_TEXT(call, job->rec.name, name)) \
            return AC_ERROR_PARAM;                                                         \
        job->rec.opt = opt;                                                                \
        job->worker = wname;                                                               \
        job->op = [](void* h, const Rec& r) { return apifn(h, r.name, r.opt); };           \
        return start_async(call, std::move(job));                                          \
    }

// As above with a destination. Note the order: the operation takes dst before name, both are plain
// text, and the compiler would not notice them swapped.
#define ACL_ASYNC_DSTNAMEOPT(fn, Rec, wname, apifn)                                              \
    MOX_API int apiclw_##fn(const char* host, const char* dst, const char* name, uint32_t opt) { \
        AclCall call("w_" #fn, 8);                                                               \
        if (int rc = check_init(call); rc != 0) return rc;                                       \
        auto job = std::make_unique<Job<Rec>>();                                                 \
        if (!copy_host(call, job->rec.host, host) || !ACL_TEXT(call, job->rec.dst, dst) ||       \
            !ACL_TEXT(call, job->rec.name, name))                                                \
            return AC_ERROR_PARAM;                                                               \
        job->rec.opt = opt;                                                                      \
        job->worker = wname;                                                                     \
        job->op = [](void* h, const Rec& r) { return apifn(h, r.dst, r.name, r.opt); };          \
        return start_async(call, std::move(job));                                                \
    }

// name is required and is checked before the job is allocated; type and grpname may be left empty
// and then reach the operation as null.
#define ACL_ASYNC_RSC(fn, Rec, wname, apifn)                                                    \
    MOX_API int apiclw_##fn(const char* host, const char* name, const char* type,               \
                            const char* grpname, uint32_t opt) {                                \
        AclCall call("w_" #fn, 8);                                                              \
        if (int rc = check_init(call); rc != 0) return rc;                                      \
        if (name == nullptr) {                                                                  \
            ACL_TRL(1, call.label(), "Invalid parameter.(name)");                               \
            return AC_ERROR_PARAM;                                                              \
        }                                                                                       \
        auto job = std::make_unique<Job<Rec>>();                                                \
        if (!copy_host(call, job->rec.host, host) || !ACL_TEXT(call, job->rec.name, name) ||    \
            !ACL_TEXT(call, job->rec.type, type) || !ACL_TEXT(call, job->rec.grpname, grpname)) \
            return AC_ERROR_PARAM;                                                              \
        job->rec.opt = opt;                                                                     \
        job->worker = wname;                                                                    \
        job->op = [](void* h, const Rec& r) {                                                   \
            return apifn(h, r.name, r.type[0] != '\0' ? r.type : nullptr,                       \
                         r.grpname[0] != '\0' ? r.grpname : nullptr, r.opt);                    \
        };                                                                                      \
        return start_async(call, std::move(job));                                               \
    }

#define ACL_ASYNC_OPT(fn, Rec, wname, apifn)                              \
    MOX_API int apiclw_##fn(const char* host, uint32_t opt) {             \
        AclCall call("w_" #fn, 8);                                        \
        if (int rc = check_init(call); rc != 0) return rc;                \
        auto job = std::make_unique<Job<Rec>>();                          \
        if (!copy_host(call, job->rec.host, host)) return AC_ERROR_PARAM; \
        job->rec.opt = opt;                                               \
        job->worker = wname;                                              \
        job->op = [](void* h, const Rec& r) { return apifn(h, r.opt); };  \
        return start_async(call, std::move(job));                         \
    }

// The first argument gives both the function and its trace label: grp_start_async becomes
// apiclw_grp_start_async, labelled w_grp_start_async.
ACL_ASYNC_NAMEOPT(grp_start_async, MOXAC_GRP_START_ASYNC, "grp_start_thread", apicl_grp_start)
ACL_ASYNC_NAMEOPT(grp_stop_async, MOXAC_GRP_STOP_ASYNC, "grp_stop_thread", apicl_grp_stop)
ACL_ASYNC_DSTNAMEOPT(grp_move_async, MOXAC_GRP_MOVE_ASYNC, "grp_move_thread", apicl_grp_move)
ACL_ASYNC_DSTNAMEOPT(grp_migrate_async, MOXAC_GRP_MIGRATE_ASYNC, "grp_migrate_thread",
                     apicl_grp_migrate)
ACL_ASYNC_RSC(rsc_start_async, MOXAC_RSC_START_ASYNC, "rsc_start_thread", apicl_rsc_start)
ACL_ASYNC_RSC(rsc_stop_async, MOXAC_RSC_STOP_ASYNC, "rsc_stop_thread", apicl_rsc_stop)
ACL_ASYNC_OPT(srv_stop_async, MOXAC_SRV_STOP_ASYNC, "srv_stop_thread", apicl_srv_stop)
ACL_ASYNC_OPT(timeinfo_delivery, MOXAC_TIMEINFO_DELIVERY_ASYNC, "timeinfo_delivery_thread",
              apicl_timeinfo_delivery)

MOX_API int apicl_wait_async(int seconds) {
    // The steady clock keeps the limit right when the system time is changed. With 0 seconds the
    // workers are looked at once, without sleeping.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (workers().running()) {
        if (std::chrono::steady_clock::now() >= until) {
            ACL_TR(1, "%d asynchronous worker(s) still running", running_workers.load());
            // Workers that have ended are joined on a time-out too; the others stay with the set
            // for a later call.
            workers().join_ended();
            return AC_ERROR_TIMEOUT;
        }
        // Polls every 50 ms, about 20 times a second, so the return can come that much after the
        // last worker's end or after the limit.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    workers().join_ended();
    return 0;
}
