// Log collection driven from the management client. A request starts a task: a record
// in the main thread's queue and one collection thread, which lets libmoxlogc fetch each
// chosen server's archive into the task's directory, polls the library once a second,
// packs the archives with tar and keeps the result downloadable for a while. The handlers
// (main thread only) meet the thread in the record, under its mutex; the queue itself is
// touched by the main thread alone. A record is freed only after its thread has ended and
// the library has let go of its server list.
#include "log_collect.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "answer.h"
#include "cs.h"
#include "cs_child.h"
#include "cs_run.h"
#include "cs_text.h"
#include "moxlogc.h"
#include "tool_parse.h"

namespace {

using Clock = std::chrono::system_clock;

// One collection as seen by both sides. The thread keeps a plain pointer to the record, so it
// lives behind a unique_ptr in the queue and its address stays the same while it is queued.
struct LOG_COLLECT_STATUS_QUEUE {
    std::vector<LOGC_COLNODE_INFO> pcn;  // linked through next, fixed once built
    // Runs 0 to 4: 0 not started, 1 collect call made or failed, 2 progress known and being
    // polled, 3 every server finished and archives being packed, 4 packing over. The meaning of 4
    // depends on errcode: 0 means the archive can be downloaded, -4 that there is none.
    int status = 0;
    // 0 while all is well. -1 is a general failure, -2 is set by a start request that gave up
    // waiting, -3 by a progress request that gave up, -4 means no archive came out; a failed
    // collect call or thread creation leaves its own code here.
    int errcode = 0;
    int ref_count = 1;
    std::thread thread_id;
    // Zero lets cleanup_logc_queue remove the record. It may drop to zero while the thread is
    // still winding down, which is why removal joins the thread first.
    int valid_flg = 1;
    // Set once the task's library reference has already been given back, so that remove_task does
    // not give it back twice.
    int term_flg = 0;
    bool started = false;  // the library holds pcn from its collect call on
    bool stop = false;     // shutdown: every wait ends
    bool held = false;     // a start the library gave up on may still hold pcn: never freed
    // In clock ticks. Atomic because the progress handler renews it before it takes the mutex,
    // while the thread may be reading it.
    std::atomic<clock_t> last_refresh{0};
    char task_id[324] = {};
    std::mutex mutex;
    std::condition_variable cond;

    LOGC_COLNODE_INFO* head() { return pcn.empty() ? nullptr : pcn.data(); }
};
using Task = LOG_COLLECT_STATUS_QUEUE;

std::list<std::unique_ptr<Task>> logc_queue_list;
// Count of users of the library: one for each task that still holds its reference, plus one during
// a server list request. With one task running, such a request moves it 1, 2, 1 and the library
// stays up.
int g_logc_init_flg = 0;
// Server lists the library never let go of (a session that did not end): kept, never
// freed under its threads. Moved in whole, so the buffer the library points into stays.
std::list<std::vector<LOGC_COLNODE_INFO>> g_held_lists;

// The library's threads store these fields whole while a collection runs.
int field(const int& v) {
    // Relaxed is enough for a whole value of one field; it gives no ordering between fields, so a
    // caller must not infer one field's state from another's.
    return __atomic_load_n(&v, __ATOMIC_RELAXED);
}

// A non-zero result ends a server too, whatever its procstatus, so a failed server does not keep
// the task polling.
bool finished(const LOGC_COLNODE_INFO& n) {
    return field(n.procstatus) == LOGC_PROC_COMPLETION || field(n.result) != 0;
}

bool all_finished(const Task& t) {
    // True for an empty list as well.
    return std::all_of(t.pcn.begin(), t.pcn.end(), finished);
}

// The session clears its marks on the records last of all.
bool library_released(const Task& t) {
    return std::all_of(t.pcn.begin(), t.pcn.end(),
                       [](const LOGC_COLNODE_INFO& n) { return field(n.admin.sesno) == 0; });
}

int logc_api_init() {
    if (g_logc_init_flg == 0) {
        int rc = logc_init("vuvadi");
        // A library that is already initialized counts as success; the counter still goes up, so
        // the matching logc_api_term call balances it.
        if (rc != 0 && rc != LOGC_ERR_INITIALIZED) {
            WLOG(1, "logc_init() failed. ret = %d", rc);
            return -1;
        }
    }
    ++g_logc_init_flg;
    return 0;
}

int logc_api_term() {
    if (g_logc_init_flg <= 0) return 0;
    if (--g_logc_init_flg == 0) {
        int rc = logc_term("vuvadi");
        if (rc != 0) {
            WLOG(1, "logc_term() failed. ret = %d", rc);
            return -1;
        }
    }
    return 0;
}

// The collection root below the install path, or empty when the policy's directory or
// archive name cannot be used safely (collection is then refused).
const std::string& collection_root() {
    // Worked out once, at the first call, and kept: later changes to g_conf do not move the root.
    // For example sysroot "/opt/x" and path "/var/log/" give "/opt/x/var/log/vuvadi/".
    static const std::string root = [] {
        std::string path = g_conf.logc_file_path;
        while (!path.empty() && path.front() == '/') path.erase(0, 1);
        while (!path.empty() && path.back() == '/') path.pop_back();
        const std::string& name = g_conf.logc_file_name;
        // The cast keeps bytes from 0x80 up from counting as negative, so only real control
        // characters are refused here.
        bool name_ok = cs::plain_file_name(name) &&
                       std::none_of(name.begin(), name.end(),
                                    [](char c) { return static_cast<unsigned char>(c) < 0x20; });
        // A path made of slashes alone has become empty by now and is refused too.
        if (path.empty() || cs::has_parent_step(path) || !name_ok) {
            WLOG(1, "log collection path(%s) or archive name(%s) is invalid.",
                 g_conf.logc_file_path.c_str(), name.c_str());
            return std::string();
        }
        return g_conf.sysroot + "/" + path + "/vuvadi/";
    }();
    return root;
}

// The result ends in a slash, and callers append file names to it directly. An empty root would
// make it a relative path, so start_logc_process checks the root before it queues a task.
std::string task_dir(const Task& t) {
    return collection_root() + t.task_id + "/";
}

int read_node_list(std::vector<LOGC_COLNODE_INFO>* list) {
    int num = 0;
    // The first call passes no buffer and yields only the count; the second fills a list of that
    // size. A count of zero is a success with an empty list.
    int rc = logc_getnodelist(nullptr, &num);
    if (rc != 0 || num < 0) {
        WLOG(1, "logc_getnodelist() failed. <ret=%d>", rc);
        return -1;
    }
    list->assign(static_cast<size_t>(num), LOGC_COLNODE_INFO{});
    if (num == 0) return 0;
    rc = logc_getnodelist(list->data(), &num);
    if (rc != 0) {
        WLOG(1, "logc_getnodelist() failed. <ret=%d>", rc);
        return -1;
    }
    return 0;
}

// 128 random bits: the identity is the download's only key.
bool make_task_id(char* id, size_t size) {
    char host[256];
    if (get_hostname(host, sizeof host) < 0) {
        WLOG(1, "get_hostname() failed.");
        return false;
    }
    unsigned char bits[16];
    size_t got = 0;
    // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop goes
    // on until all 16 are there.
    while (got < sizeof bits) {
        ssize_t n = getrandom(bits + got, sizeof bits - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            WLOG(1, "getrandom() failed. errno=%d", errno);
            return false;
        }
        got += static_cast<size_t>(n);
    }
    char hex[33];
    // Each round writes two digits and a terminator that the next round overwrites; the last
    // terminator lands at index 32, the end of hex.
    for (size_t i = 0; i < sizeof bits; ++i) std::snprintf(hex + 2 * i, 3, "%02x", bits[i]);
    // At the longest this is 255 host characters, a 20 character number, 32 digits and two dashes:
    // 309 and the terminator, which fits the 324 bytes of task_id. A cut identity is reported as
    // failure.
    int n = std::snprintf(id, size, "%s-%ld-%s", host, static_cast<long>(mox_times()), hex);
    return n > 0 && static_cast<size_t>(n) < size;
}

// Called with the task's mutex held, so the lines agree with the status the caller has just
// judged. The precision bounds each string by its array, so a name filling the whole field needs
// no terminator.
void progress_lines(Answer& a, const Task& t) {
    a.add_count("ProgressData.Length", static_cast<int>(t.pcn.size()));
    int i = 0;
    for (const LOGC_COLNODE_INFO& n : t.pcn) {
        a.add("ProgressData[%d]=\"%.*s\",\"%.*s\",%d,%d,%d\n", i++,
              static_cast<int>(strnlen(n.host, sizeof n.host)), n.host,
              static_cast<int>(strnlen(n.connstr, sizeof n.connstr)), n.connstr,
              field(n.procstatus), field(n.progress), field(n.result));
    }
}

// The pointer stays good after the lock is dropped, because only the main thread, which also runs
// the callers, erases records. Tasks with valid_flg 0 are found as well until they are cleaned up;
// callers check the state themselves.
Task* search_node_from_logcqueue(const char* id) {
    for (auto& t : logc_queue_list) {
        std::lock_guard lock(t->mutex);
        if (std::strcmp(t->task_id, id) == 0) return t.get();
    }
    return nullptr;
}

// The per-server archives of the task directory, sorted by name as a glob lists them.
std::vector<std::string> server_archives(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (!d) return names;
    static constexpr std::string_view suffix = "-log.tar.gz";
    while (const dirent* e = readdir(d)) {
        std::string_view name = e->d_name;
        // The combined archive may itself end in the suffix, say "all-log.tar.gz", and must not be
        // packed into itself.
        if (name.size() < suffix.size() || name.substr(name.size() - suffix.size()) != suffix ||
            name == g_conf.logc_file_name)
            continue;
        struct stat st {};
        std::string path = dir + e->d_name;
        // lstat does not follow links, so a symbolic link with a fitting name is left out. The
        // view points into the directory entry, hence the copy before the next readdir.
        if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) names.emplace_back(name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

// Packs the server archives into the combined one; true when it exists afterwards.
bool build_archive(Task* t) {
    // Runs without the mutex, since packing may take up to an hour and the handlers must go on
    // answering meanwhile.
    const std::string dir = task_dir(*t);
    std::vector<std::string> files = server_archives(dir);
    if (files.empty()) return false;
    auto tar = cs::find_program("tar");
    if (!tar) {
        WLOG(1, "tar is not found.");
        return false;
    }
    cs::ChildSpec spec;
    spec.path = *tar;
    // The names go to tar as separate arguments with no shell between, and "--" keeps a server
    // name that starts with a dash from being read as an option. They are relative to the task
    // directory, which becomes tar's working directory.
    spec.argv = {"tar", "czf", g_conf.logc_file_name, "--"};
    spec.argv.insert(spec.argv.end(), files.begin(), files.end());
    spec.cwd = dir;
    spec.own_process_group = true;
    // Only the text for the log; the child gets the list above.
    const std::string cmd = "tar czf " + g_conf.logc_file_name + " *-log.tar.gz";
    cs::ChildResult res = cs::run_child(spec, std::chrono::hours(1));
    if (res.ok()) {
        WLOG(4, "system(%s) : success.", cmd.c_str());
        std::lock_guard lock(t->mutex);
        t->cond.notify_all();
        return true;
    }
    if (res.end == cs::ChildEnd::exited) {
        WLOG(1, "system(%s) : failed(%#x)", cmd.c_str(), res.wait_status);
        std::string archive = dir + g_conf.logc_file_name;
        struct stat st {};
        // tar can exit with an error and still leave an archive behind; a regular file of that
        // name is accepted as the result.
        if (lstat(archive.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            WLOG(4, "tar file(%s) has been created.", archive.c_str());
            return true;
        }
        return false;
    }
    WLOG(1, "system(%s) error.. (ret=%#x, errno=%d)", cmd.c_str(), res.wait_status, res.value);
    std::lock_guard lock(t->mutex);
    t->errcode = -1;
    t->cond.notify_all();
    return false;
}

long silence_limit_ticks() {
    int ratio = 1, period = 0;
    if (vuvadi_shmcm_getratio(&ratio, &period) != 0) {
        WLOG(2, "get timeout ratio  failed");
        ratio = 1;
    }
    // One minute is added on top of the scaled heartbeat and the connect timeout. With 30000,
    // ratio 2 and 15000 this is 135000 ms, so 13500 ticks at 100 a second; a fraction of a second
    // is dropped.
    long ms = static_cast<long>(g_hb_timeout) * ratio + g_max_connect_timeout_ms + 60000;
    return ms / 1000 * 100;
}

// Cancels a collection the library still runs for the task; called without the mutex.
void cancel_running(Task* t) {
    int rc = logc_cancel(t->head());
    if (rc != 0) WLOG(1, "logc_cancel() failed. <ret=%d>", rc);
}

// Body of the collection thread. It moves status from 0 up to 4 and, on every way out, removes the
// task directory and leaves valid_flg at 0, after which the main thread may join it and drop the
// record.
void web_collect_log(Task* t) {
    t->last_refresh = mox_times();
    const std::string dir = task_dir(*t);
    // Starts unlocked; the two lambdas below share this lock with the main flow.
    std::unique_lock lock(t->mutex, std::defer_lock);
    bool archive = false;
    auto end_task = [&] {
        // Callable with or without the mutex. It is dropped first so that handlers are not held up
        // while the directory is deleted. A download that has already opened the archive keeps
        // reading through its descriptor.
        if (lock.owns_lock()) lock.unlock();
        if (cs_rmdir(dir.c_str(), nullptr) == 0)
            WLOG(4, "system(rm -rf %s) : success.", t->task_id);
        else
            WLOG(1, "system(rm -rf %s) : failed(%#x)", t->task_id, 1);
        lock.lock();
        t->valid_flg = 0;
        lock.unlock();
    };
    // A collection given up early still runs in the library: stop it first.
    auto abandon = [&] {
        // Must be entered with the mutex held. The cancel call is skipped when every server has
        // already finished.
        t->valid_flg = 0;
        lock.unlock();
        if (!all_finished(*t)) cancel_running(t);
        end_task();
    };

    if (mkdir_path(dir.c_str()) != 0) {
        WLOG(1, "create directory [%s] fail.", dir.c_str());
        lock.lock();
        t->status = 1;
        t->errcode = -1;
        t->valid_flg = 0;
        t->cond.notify_all();
        lock.unlock();
        end_task();
        return;
    }
    lock.lock();
    // Made with the mutex held, so no handler sees a half started task: started and status change
    // together before the lock is released.
    int rc = logc_collect(t->head(), dir.c_str());
    if (rc != 0) {
        WLOG(1, "logc_collect() failed. <ret=%d>", rc);
        t->held = rc == LOGC_ERR_THREADTIMEOUT;
        t->status = 1;
        // The library's own code is kept, since the start handler tells a busy session apart from
        // other failures by it.
        t->errcode = rc;
        t->valid_flg = 0;
        t->cond.notify_all();
        end_task();
        return;
    }
    t->started = true;
    t->status = 1;
    // The start request timed out before this thread got the mutex. The client was told of a
    // failure and never got the identity, so nobody could follow or fetch this collection.
    if (t->errcode == -2) return abandon();
    t->cond.notify_all();
    // Letting go of the mutex between the two library calls gives the waiting start handler a
    // chance to answer.
    lock.unlock();
    lock.lock();
    if ((rc = logc_getprogress(t->head())) != 0) {
        WLOG(1, "logc_getprogress() failed. <ret=%d>", rc);
        t->status = 2;
        t->errcode = -1;
        return abandon();
    }
    t->status = 2;
    // A progress request gave up waiting and has already marked the record invalid.
    if (t->errcode == -3) return abandon();
    lock.unlock();

    for (;;) {
        // Read anew each round, so a changed timeout ratio takes effect during a collection.
        long limit = silence_limit_ticks();
        lock.lock();
        // Progress requests renew last_refresh; a client that stops asking has its collection
        // cancelled instead of leaving it running.
        long silent = static_cast<long>(mox_times() - t->last_refresh.load());
        if (silent > limit) {
            WLOG(1,
                 "client maybe abnormal because it didn't send logcollect progress request in "
                 "time interval:%ld",
                 limit);
            t->status = 2;
            t->errcode = -1;
            return abandon();
        }
        // Wakes on whole seconds: from 5.3 s the next wake is at 6.0 s, not 6.3 s. The mutex is
        // free during the wait, which is when handlers get in.
        auto next_second = std::chrono::time_point_cast<std::chrono::seconds>(Clock::now()) +
                           std::chrono::seconds(1);
        t->cond.wait_until(lock, next_second, [t] { return t->stop; });
        if (t->stop) {
            t->errcode = -1;
            return abandon();
        }
        if ((rc = logc_getprogress(t->head())) != 0) {
            WLOG(1, "logc_getprogress() failed. <ret=%d>", rc);
            t->status = 2;
            t->errcode = -1;
            return abandon();
        }
        // Leaves with the mutex still held, so the step to status 3 follows without a gap.
        if (all_finished(*t)) break;
        lock.unlock();
    }

    t->status = 3;
    // One complete server is enough. With one at progress 100 and result 0 and another failed, the
    // archive is still built; if none qualifies, tar is not run and the task ends with -4.
    bool some_complete = std::any_of(t->pcn.begin(), t->pcn.end(), [](const auto& n) {
        return field(n.progress) == 100 && field(n.result) == 0;
    });
    lock.unlock();
    if (some_complete) archive = build_archive(t);

    lock.lock();
    t->status = 4;
    if (archive) {
        // The download window. valid_flg stays 1 and the directory stays in place until it closes
        // or shutdown sets stop.
        auto until = Clock::now() + std::chrono::seconds(g_conf.logc_timeout_getfile);
        t->cond.wait_until(lock, until, [t] { return t->stop; });
    } else {
        // The record lingers for six refresh intervals, 30 seconds at an interval of 5, so that
        // the client's next progress request can still learn that there is nothing to fetch.
        t->errcode = -4;
        auto until = Clock::now() + std::chrono::seconds(6L * g_conf.refresh_interval);
        t->cond.wait_until(lock, until, [t] { return t->stop; });
        t->valid_flg = 0;
        t->cond.notify_all();
    }
    end_task();
}

// Ends the record: its thread joined, the library reference given back, and its server
// list kept aside when the library has not let go of it.
void remove_task(std::list<std::unique_ptr<Task>>::iterator it) {
    Task* t = it->get();
    // Comes first: once the thread is gone, started, held and pcn can be read without the mutex.
    // The thread object must also not be destroyed while joinable, which would end the program.
    if (t->thread_id.joinable()) t->thread_id.join();
    if (t->held) {
        WLOG(1, "log collect session of %s may still run; its list is kept.", t->task_id);
        g_held_lists.push_back(std::move(t->pcn));
    } else if (t->started) {
        // The session clears the marks right after its workers end; give it a moment.
        for (int i = 0; i < 50 && !library_released(*t); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (!library_released(*t)) {
            WLOG(1, "log collect session of %s did not end; its list is kept.", t->task_id);
            g_held_lists.push_back(std::move(t->pcn));
        }
    }
    // Comes after the wait above, so a reference still held by the task covers the time its
    // session needs to end.
    if (t->term_flg == 0 && logc_api_term() != 0) WLOG(1, "logc_api_term() failed. <ret=%d>", -1);
    logc_queue_list.erase(it);
}

}  // namespace

int get_logc_svrlist(request* r, char*, int, char* out, int room) {
    if (logc_api_init() != 0) {
        WLOG(1, "logc_api_init() failed. <ret=%d>", -1);
        return answer_text(r, out, room, "ErrorCode=-1\n");
    }
    std::vector<LOGC_COLNODE_INFO> list;
    int rv;
    if (read_node_list(&list) != 0) {
        rv = answer_text(r, out, room, "ErrorCode=-1\n");
    } else {
        Answer a(r, out, room);
        a.add("ErrorCode=0\n");
        a.add_count("Servers.Length", static_cast<int>(list.size()));
        for (size_t i = 0; i < list.size(); ++i)
            a.add("Servers[%zu]=\"%.*s\"\n", i,
                  static_cast<int>(strnlen(list[i].host, sizeof list[i].host)), list[i].host);
        rv = a.finish();
    }
    // Reached on success and on failure of the list alike, to balance the logc_api_init call
    // above.
    if (logc_api_term() != 0) WLOG(1, "logc_api_term() failed. <ret=%d>", -1);
    return rv;
}

int start_logc_process(request* r, char* args, int len, char* out, int room) {
    std::vector<std::pair<std::string, std::string>> pairs;
    // Returned without an answer having been written, unlike the failures below.
    if (logc_request_pairs(args, len, &pairs) != 0) return -2;
    auto task = std::make_unique<Task>();
    // Checked before the library reference is taken, so there is nothing to undo here.
    if (collection_root().empty() || !make_task_id(task->task_id, sizeof task->task_id))
        return answer_text(r, out, room, "ErrorCode=-1\n");
    if (logc_api_init() != 0) {
        WLOG(1, "logc_api_init() failed. <ret=%d>", -1);
        return answer_text(r, out, room, "ErrorCode=-1\n");
    }
    std::vector<LOGC_COLNODE_INFO> all;
    if (read_node_list(&all) != 0) {
        logc_api_term();
        return answer_text(r, out, room, "ErrorCode=-1\n");
    }
    // Keeps the library's order, not the request's, and ignores names the library does not know.
    // With pairs for web2 and web1 and nodes web1, db1, web2, the task gets web1 and web2. If a
    // server is named twice, its first pattern wins.
    for (const LOGC_COLNODE_INFO& n : all) {
        if (task->pcn.size() >= pairs.size()) break;
        for (const auto& [svr, pat] : pairs) {
            if (svr != n.host) continue;
            LOGC_COLNODE_INFO copy = n;
            cs::copy_field(copy.opt.pattern, pat);
            task->pcn.push_back(copy);
            break;
        }
    }
    // Linked only after the last push_back, because growing the vector can move its elements and
    // would leave earlier next pointers dangling.
    for (size_t i = 0; i < task->pcn.size(); ++i)
        task->pcn[i].next = i + 1 < task->pcn.size() ? &task->pcn[i + 1] : nullptr;

    Task* t = task.get();
    // Queued before the thread starts, so from here on the ordinary cleanup disposes of the
    // record, even if no thread can be created.
    logc_queue_list.push_back(std::move(task));
    try {
        t->thread_id = std::thread(web_collect_log, t);
    } catch (const std::system_error& e) {
        WLOG(1, "pthread_create() failed. ret=%d  errno=%d", e.code().value(), errno);
        t->errcode = e.code().value();
        t->status = 1;
        t->valid_flg = 0;
        // The mutex is not needed here: no thread was created that could share the record.
        t->term_flg = logc_api_term() == 0 ? 1 : 0;
        return answer_text(r, out, room, "ErrorCode=-1\n");
    }
    std::unique_lock lock(t->mutex);
    if (!t->cond.wait_until(lock, Clock::now() + std::chrono::seconds(10),
                            [t] { return t->status >= 1; })) {
        WLOG(1, "start log collect timeout ");
        t->valid_flg = 0;
        t->status = 1;
        // Tells the thread, which may still be about to call the library, to abandon the
        // collection. term_flg stays 0, so the reference is given back only after the join in
        // remove_task.
        t->errcode = -2;
        return answer_text(r, out, room, "ErrorCode=-1\n");
    }
    if (t->errcode == 0) {
        Answer a(r, out, room);
        a.add("ErrorCode=0\nTaskID=\"%s\"\n", t->task_id);
        return a.finish();
    }
    WLOG(1, "start log collecting failed<errcode:%d>", t->errcode);
    t->valid_flg = 0;
    // Taken while the mutex is still held, since errcode belongs to both threads. A busy session
    // is answered with -2, any other failure with -1.
    int busy = t->errcode == LOGC_ERR_SESSIONBUSY;
    lock.unlock();
    if (logc_api_term() == 0)
        t->term_flg = 1;
    else
        WLOG(1, "logc_api_term() failed. <ret=%d>", -1);
    return answer_text(r, out, room, busy ? "ErrorCode=-2\n" : "ErrorCode=-1\n");
}

int get_logc_progress(request* r, char* args, int len, char* out, int room) {
    const char* id = getparameter(args, len, "TaskID");
    if (!id) {
        WLOG(1, "not find TaskID parameter!");
        return -2;
    }
    Task* t = search_node_from_logcqueue(id);
    if (!t) {
        WLOG(1, "can not find corresponding log collect queue.");
        return answer_text(r, out, room, "ErrorCode=-1\n");
    }
    // Renewed before the wait below, so the time spent waiting counts from the request's arrival.
    t->last_refresh = mox_times();
    std::unique_lock lock(t->mutex);
    // A task that already failed is not waited for: its answer would not change.
    if (!t->cond.wait_until(lock, Clock::now() + std::chrono::seconds(g_conf.logc_timeout_process),
                            [t] { return t->status >= 2 || t->valid_flg == 0; })) {
        WLOG(1, "get log collect progress and status timeout ");
        t->valid_flg = 0;
        // Read by the thread right after its first progress call.
        t->errcode = -3;
        return answer_text(r, out, room, "ErrorCode=-1\n");
    }
    int code;
    // The client sees 0 while collecting or packing, 1 when the archive is ready, -2 when the task
    // ended without one, and -1 for any other state.
    if ((t->status == 2 || t->status == 3) && t->errcode == 0)
        code = 0;
    else if (t->status == 4 && t->errcode == 0)
        code = 1;
    else if (t->status == 4 && t->errcode == -4)
        code = -2;
    else
        return answer_text(r, out, room, "ErrorCode=-1\n");
    Answer a(r, out, room);
    a.add("ErrorCode=%d\n", code);
    progress_lines(a, *t);
    return a.finish();
}

int cancel_logc_process(request* r, char* args, int len, char* out, int room) {
    const char* id = getparameter(args, len, "TaskID");
    if (!id) {
        WLOG(1, "not find TaskID parameter!");
        return -2;
    }
    Task* t = search_node_from_logcqueue(id);
    if (!t) {
        WLOG(1, "can not find corresponding log collect queue.");
        return answer_text(r, out, room, "ErrorCode=-1\n");
    }
    int code = 0;
    std::unique_lock lock(t->mutex);
    // The library may be done before the thread's next poll notices; such a task is treated as
    // finished and not cancelled in the library.
    if (all_finished(*t) && t->status < 3) t->status = 3;
    if (t->status < 3) {
        bool started = t->started;
        // The mutex is dropped around the library's cancel call so that the collection thread is
        // not blocked by it.
        lock.unlock();
        int rc = started ? logc_cancel(t->head()) : LOGC_ERR_NOTCONNECT;
        if (rc != 0) {
            WLOG(1, "logc_cancel() failed. <ret=%d>", rc);
            code = -2;
        }
        lock.lock();
        if (t->ref_count > 0) --t->ref_count;
        // Refreshes the records so that the answer shows the state after the cancel. The thread is
        // not signalled; it leaves its loop when its own poll finds every server finished.
        if ((rc = logc_getprogress(t->head())) != 0) {
            WLOG(1, "logc_getprogress() failed. <ret=%d>", rc);
            t->status = 2;
            t->errcode = -1;
            t->valid_flg = 0;
            return answer_text(r, out, room, "ErrorCode=-1\n");
        }
    } else {
        // Marks complete servers as cancelled. If this comes before the thread looks for complete
        // servers, no archive is built; later it changes only the reported results.
        for (LOGC_COLNODE_INFO& n : t->pcn)
            if (field(n.progress) == 100) __atomic_store_n(&n.result, 1, __ATOMIC_RELAXED);
    }
    Answer a(r, out, room);
    a.add("ErrorCode=%d\n", code);
    progress_lines(a, *t);
    return a.finish();
}

int get_logc_logfile(request* r, char* args, int len, char*, int) {
    const char* id = getparameter(args, len, "TaskID");
    if (!id) {
        WLOG(1, "not find TaskID parameter!");
        return -2;
    }
    // Set in advance, so each early return of 0 below answers with 404.
    r->status = 404;
    Task* t = search_node_from_logcqueue(id);
    if (!t) {
        WLOG(1, "calling search_node_from_logcqueue() failed");
        return 0;
    }
    {
        // Status 4 with errcode 0 is the one state in which the archive is whole; during status 3
        // tar may still be writing it.
        std::lock_guard lock(t->mutex);
        if (!t->valid_flg || t->errcode != 0 || t->status != 4) {
            WLOG(1, "log collecting queue is invalid!");
            return 0;
        }
    }
    std::string path = task_dir(*t) + g_conf.logc_file_name;
    // O_NOFOLLOW makes the open fail if the archive name is a symbolic link. The later fstat asks
    // about the opened file itself, so size and date belong to the bytes that are sent.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    struct stat st {};
    if (fd < 0) {
        WLOG(1, "Open Log file(%s) error. (errno = %d)", path.c_str(), errno);
        return 0;
    }
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        WLOG(1, "Get Log file(%s) info error. errno=%d", path.c_str(), errno);
        close(fd);
        return 0;
    }
    // A HEAD request learns the size and date; the bytes go to a GET only.
    if (r->method == M_HEAD)
        close(fd);
    else
        r->cn->rfd = fd;
    r->content_length = st.st_size;
    r->last_modified = st.st_mtime;
    r->content_type = g_conf.download_content.c_str();
    r->cn->logc_flg = 1;
    r->status = 200;
    return 0;
}

void cleanup_logc_queue() {
    for (auto it = logc_queue_list.begin(); it != logc_queue_list.end();) {
        // Taken before remove_task, which erases the current element and so invalidates its
        // iterator.
        auto next = std::next(it);
        bool done;
        {
            // Released before remove_task, which joins a thread that may need this mutex to finish
            // and then destroys the mutex with the record.
            std::lock_guard lock((*it)->mutex);
            done = (*it)->valid_flg == 0;
        }
        if (done) remove_task(it);
        it = next;
    }
}

void delete_tmp_logc_directory() {
    // All tasks are told first and joined afterwards, so their threads wind down side by side.
    // Setting stop under the mutex keeps a thread that is just about to wait from missing the
    // wake-up.
    for (auto& t : logc_queue_list) {
        std::lock_guard lock(t->mutex);
        t->stop = true;
        t->cond.notify_all();
    }
    while (!logc_queue_list.empty()) remove_task(logc_queue_list.begin());
    remove_tmp_vuvadi_directory();
}

void remove_tmp_vuvadi_directory() {
    const std::string& root = collection_root();
    // An empty root means the configured path was refused, and nothing may be deleted on its
    // account.
    if (!root.empty()) {
        if (cs_rmdir(root.c_str(), nullptr) == 0)
            WLOG(4, "system(rm -rf %s) : success.", root.c_str());
        else
            WLOG(1, "system(rm -rf %s) : failed(%#x)", root.c_str(), 1);
    }
    // rootdir is joined without a separator, so it has to end in a slash itself.
    std::string tmp = g_conf.rootdir + "tmp/";
    if (mkdir_path(tmp.c_str()) != 0) WLOG(1, "create directory [%s] fail.", tmp.c_str());
}
