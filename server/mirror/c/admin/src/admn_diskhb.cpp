// The disk heartbeat of the hybrid disks defined here, run inside the mirror agent. The
// servers of a group share their hybrid disk's CP: each owns one slot there, with its status
// word in the first part and a counter in the second. Per healthy local hybrid disk a write
// thread moves the own counter every interval and a read thread reads the whole area every
// interval; from the counters it judges which members live (admn_diskhb_rules.cpp) and
// publishes their status words, or DISKHB_OFFLINE for the dead, into segment 4957.
//
// Each transfer runs on a short-lived worker thread that the cycle waits for with a
// time-out, so that a hung device is noticed (the worker is then left to the process's exit,
// touching only what it owns); a transfer that fails to seek, read or write restarts the
// server, since a member that cannot reach the shared disk must not go on acting for its
// group. All transfers use O_DIRECT: the servers
// see the disk through devices of their own, and a page cache would hide the others' beats.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "admn_diskhb_io.h"
#include "admn_log.h"
#include "cs_fd.h"
#include "mdadmn.h"

namespace mdadmn::hb {
namespace {

constexpr int kEventWriteFailed = 40;
constexpr int kEventWriteTimeout = 41;
constexpr int kEventReadFailed = 42;
constexpr int kEventReadTimeout = 43;

// The first two codes reach the log alone; the caller of DiskHBInitialize gets the code of the
// whole stage instead. kCleanupFailed does reach the caller, in place of the stage's code, when
// the clean-up after a failed start fails too.
constexpr int kListUnreadable = 0x230012;
constexpr int kSemCreate = 0x24000a;
constexpr int kCleanupFailed = 0x270076;

// One local hybrid disk, shared by its write thread, its read thread and the code that starts and
// stops them. Index, geometry, descriptor and semaphore key are set before the threads start and
// are not changed while they run; what does change across threads is atomic.
struct HdInfo {
    int index = -1;
    cs::UniqueFd fd;
    std::atomic<int> error{MDADMN_OK};
    int sector_size = 0;
    MDADMN_HB_GEOMETRY geometry{};
    // Set by start_owned before the thread exists and cleared by the thread as it ends.
    // DiskHbTerminal polls both.
    std::atomic<bool> iswriteactive{false}, isreadactive{false};
    // Joined by DiskHbTerminal before the record goes: they use it to their last step.
    pthread_t writer{}, reader{};
    // Tell DiskHbTerminal whether writer and reader hold real thread ids; joining an id that was
    // never created is undefined.
    bool writer_started = false, reader_started = false;
    // Set at the first complete judgement and not cleared afterwards, so it tells that the disk
    // has been judged once, not that the latest cycle went well.
    std::atomic<bool> isCorrect{false};
    int srvCnt = 0;
    // The local server's slot number on this disk, from 0 to srvCnt - 1 once the record is in the
    // list.
    int priority = -1;
    // Stays -1 until create_sems has the semaphore; DiskHbTerminal releases none for a record that
    // still says -1.
    key_t semkey = -1;
    char hdalias[32] = {};
};

// Filled before the first thread starts and only read from then on, which is why the threads use
// it without a lock.
PG_HD_CONFIG g_Hd_Conf{};
// Records live from DiskHBInitialize to DiskHbTerminal; threads only read the list.
std::vector<std::unique_ptr<HdInfo>> g_local_hd_list;
std::atomic<bool> g_agent_is_down{false};
std::mutex g_wake_mutex;
std::condition_variable g_wake;

// The acquire pairs with the release store in DiskHbTerminal. It is also the predicate of the wait
// in sleep_or_down, so a spurious wake-up does not cut a pause short.
bool agent_down() {
    return g_agent_is_down.load(std::memory_order_acquire);
}

// Sleeps `seconds` unless the heartbeat is stopped meanwhile; true when it is.
bool sleep_or_down(int seconds) {
    std::unique_lock<std::mutex> lock(g_wake_mutex);
    return g_wake.wait_for(lock, std::chrono::seconds(seconds), agent_down);
}

// A factor from shared memory that stretches the time limits, read anew each cycle so that a
// change takes effect without a restart. An unreadable value or one below 1 counts as 1, so the
// limits are never shortened: a wait of 10 s becomes 30 s at ratio 3 and stays 10 s at ratio 0.
int ratio() {
    int r = 1, code = 0;
    if (!TarvosGetShmRatio(&r, &code) || r < 1) r = 1;
    return r;
}

// The mask holds for the calling thread and is inherited by threads it creates. A stop signal sent
// to the process is thus handled by some other thread that leaves it unblocked, not in the middle
// of a heartbeat cycle.
void block_stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGABRT);
    sigaddset(&set, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// Separates the errors that restart the server from a mere time-out. A failed seek counts in both
// directions, a transfer error only in the thread's own direction.
bool io_failure(int error, bool write) {
    return error == MDADMN_ERR_HB_SEEK ||
           error == (write ? MDADMN_ERR_HB_WRITE : MDADMN_ERR_HB_READ);
}

// A failure is only logged: the callers have finished their transfer by then and go on either way.
void unlock(const HdInfo& hd) {
    int code = 0;
    if (!TarvosSemUnLock(hd.semkey, &code))
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "%s unlock cp sem error:%0x!", hd.hdalias, code);
}

// Events of a thread's failed cycles, each reported once in the thread's life.
struct OnceEvents {
    bool timeout_sent = false, failed_sent = false;
    // The caller passes one of the two flags above as `sent`, so a time-out already reported does
    // not hide a later failure, nor the other way round.
    void report(int event, bool& sent, const char* alias) {
        if (sent) return;
        sent = true;
        DmAlertOutput(event, alias);
    }
};

// What a cycle whose worker failed or timed out (without an I/O error) logs and reports,
// by the worker's last progress.
void report_failed_cycle(const HdInfo& hd, bool write, const Outcome& o, OnceEvents& events) {
    const int timeout_event = write ? kEventWriteTimeout : kEventReadTimeout;
    // The flag shows how far the worker came. Seeking (0) and transferring (1) mean that it was
    // still at work when the limit passed, and both share the time-out event. Finished (16)
    // without success gives the failure event. A worker still idle (-1) falls to the default,
    // which logs but reports no event.
    switch (o.flag) {
        case kSeeking:
            ADMN_LOG(MOXLOG_LEVEL_ERROR,
                     write ? "%s lseek time out!writeflag:%d." : "%s lseek time out!readflag:%d.",
                     hd.hdalias, o.flag);
            events.report(timeout_event, events.timeout_sent, hd.hdalias);
            break;
        case kTransferring:
            ADMN_LOG(MOXLOG_LEVEL_ERROR,
                     write ? "%s write time out!writeflag:%d." : "%s read time out!readflag:%d.",
                     hd.hdalias, o.flag);
            events.report(timeout_event, events.timeout_sent, hd.hdalias);
            break;
        case kFinished:
            ADMN_LOG(MOXLOG_LEVEL_ERROR,
                     write ? " %s write end or timeout, writeflag:%d  errcode:%0x ."
                           : "%s read end or timeout,readflag:%d, errcode:%0x",
                     hd.hdalias, o.flag, o.error);
            events.report(write ? kEventWriteFailed : kEventReadFailed, events.failed_sent,
                          hd.hdalias);
            break;
        default:
            if (write) {
                ADMN_LOG(MOXLOG_LEVEL_ERROR, "Other error,writeflag:%d  errcode:%0x .", o.flag,
                         o.error);
            } else {
                ADMN_LOG(MOXLOG_LEVEL_ERROR, "Other error,read flag:%d.", o.flag);
            }
            break;
    }
}

// ---- the write thread

void write_main(HdInfo* hd) {
    // Done first, so that no stop signal can land on this thread while it holds the semaphore.
    block_stop_signals();
    char reboot_message[128];
    std::snprintf(reboot_message, sizeof reboot_message, "%s write cp error,systerm will reboot.",
                  hd->hdalias);
    const MDADMN_HB_GEOMETRY& g = hd->geometry;
    AlignedBuffer buf;
    // Without a buffer there is no beat, and the other members would come to judge this server
    // dead. The thread therefore tries again every second until memory is found or the heartbeat
    // is stopped.
    for (;;) {
        buf = AlignedBuffer(static_cast<size_t>(g.alloc_size), static_cast<size_t>(g.align_size));
        if (buf) break;
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "%s malloc write buffer error", hd->hdalias);
        if (agent_down() || sleep_or_down(1)) {
            hd->iswriteactive = false;
            return;
        }
    }
    int32_t counter = 0;
    buf.put_word(0, counter);
    // The counter lies one part behind the status word of the same slot, so a beat never
    // overwrites the status. For example, with a struct_size of 8192 and an alloc_size of 4096,
    // priority 2 has its status at start_offset + 16384 and its counter at start_offset + 20480.
    const long target =
        g.start_offset + static_cast<long>(hd->priority) * g.struct_size + g.alloc_size;
    OnceEvents events;
    std::shared_ptr<Transfer> pending;
    while (!agent_down()) {
        const int r = ratio();
        int code = 0;
        // Without the lock nothing is written and the counter stays as it is; the same value is
        // tried again after one interval.
        if (!TarvosSemLock(hd->semkey, &code)) {
            ADMN_LOG(MOXLOG_LEVEL_ERROR, "%s lock cp sem error:%0x!", hd->hdalias, code);
            sleep_or_down(g_Hd_Conf.interval);
            continue;
        }
        const TransferSpec spec{hd->fd.get(), buf.get(), target,
                                g.alloc_size, true,      static_cast<size_t>(g.align_size)};
        const Outcome o = run_worker(pending, spec, g_Hd_Conf.wait * r);
        // The lock covers the transfer alone: the pauses after a failed cycle are taken
        // without it, so that status writes of request handlers and commands go on.
        unlock(*hd);
        if (!o.started) {
            ADMN_LOG(MOXLOG_LEVEL_ERROR, "%s create write worker error", hd->hdalias);
            sleep_or_down(g_Hd_Conf.interval);
        } else if (!o.ok) {
            if (io_failure(o.error, true)) {
                // Leaving the loop ends the beats of this thread at once, and the code below the
                // loop still marks it inactive, so that a DiskHbTerminal running meanwhile does
                // not wait for it forever.
                JupRebootSystem(reboot_message);
                break;
            }
            report_failed_cycle(*hd, true, o, events);
            sleep_or_down(1);
        }
        // Moves on after a failed cycle as well. Changing the buffer here is possible even while a
        // late worker still runs, because that worker writes from its own copy.
        ++counter;
        buf.clear();
        buf.put_word(0, counter);
        sleep_or_down(g_Hd_Conf.interval);
    }
    ADMN_LOG(MOXLOG_LEVEL_INFO, "%s write thread is exit. ", hd->hdalias);
    hd->iswriteactive = false;
}

// ---- the read thread

void log_invalid_words(const HdInfo& hd, const AlignedBuffer& reading, int count) {
    for (int i = 0; i < count; ++i) {
        // Each slot begins with its status word, so member i's word is at i * struct_size: with
        // 8192-byte slots, member 3's is at byte 24576. This only logs; the judgement goes ahead
        // whatever is found.
        const int32_t w = reading.word(static_cast<size_t>(i) * hd.geometry.struct_size);
        if (!DiskHBIsValidSatus(w))
            ADMN_LOG(MOXLOG_LEVEL_ERROR, "%s: server index:%d  , invalid  status:0x%0x.",
                     hd.hdalias, i, w);
    }
}

// Publishes a judgement; FALSE when a result is no status word (nothing is published).
bool publish(const HdInfo& hd, const PG_HD_SVG_STATUS& members, const char* host,
             const std::vector<int32_t>& result, std::vector<int32_t>& previous) {
    const int n = static_cast<int>(result.size());
    if (result != previous) {
        // All results are checked before the first one is published, so one invalid word holds
        // back the whole set and the segment never gets half a judgement. One change is enough to
        // log every member, the unchanged ones included.
        bool valid = true;
        for (int i = 0; i < n; ++i) {
            ADMN_LOG(MOXLOG_LEVEL_INFO,
                     "hd:%s servers status changed: old( status:%0x, priority:%d ),new(status:%0x, "
                     "priority:%d)",
                     hd.hdalias, previous[i], i, result[i], i);
            if (!DiskHBIsValidSatus(result[i])) {
                ADMN_LOG(MOXLOG_LEVEL_ERROR, "%s: server index:%d  , invalid  status:0x%0x.",
                         hd.hdalias, i, result[i]);
                valid = false;
            }
        }
        if (!valid) return false;
        for (int i = 0; i < n; ++i) {
            const char* name = members.srvStatList[i].srvName;
            // The local server's own status is left out: it is set by the server itself, as in
            // init_local_info, and must not be replaced by what was read back from the disk.
            if (result[i] == previous[i] || std::strncmp(name, host, 256) == 0) continue;
            int code = 0;
            if (!TarvosSetShmSrvStatByIndex(hd.index, name, result[i], &code))
                ADMN_LOG(MOXLOG_LEVEL_ERROR, "TarvosSetShmSrvStatByIndex(%d, %s, %x) error<%x>",
                         hd.index, name, result[i], code);
        }
    }
    // Reached only with valid results. After an invalid set the old values stay, so the next cycle
    // finds the difference again and tries once more.
    previous = result;
    return true;
}

void read_main(HdInfo* hd) {
    block_stop_signals();
    // Clears the active flag on every return path below; a path that missed it would leave
    // DiskHbTerminal polling forever. Being declared first, it is destroyed last, after the
    // buffers and the member list.
    struct Done {
        HdInfo* hd;
        ~Done() {
            ADMN_LOG(MOXLOG_LEVEL_INFO, "%s read thread is exit. ", hd->hdalias);
            hd->isreadactive = false;
        }
    } done{hd};
    char reboot_message[128];
    std::snprintf(reboot_message, sizeof reboot_message, "%s read cp error,systerm will reboot.",
                  hd->hdalias);
    int code = 0;
    PG_HD_SVG_STATUS* raw = nullptr;
    if (!HdGetSvgInfo(hd->index, LOCAL_GROUP, &raw, &code)) {
        hd->error = MDADMN_ERR_HD_INTERNAL;
        return;
    }
    const std::unique_ptr<PG_HD_SVG_STATUS, FreeDeleter> members(raw);
    char host[256] = {};
    if (!JupGetHostName(host, &code)) {
        hd->error = MDADMN_ERR_HOSTNAME;
        return;
    }
    const MDADMN_HB_GEOMETRY& g = hd->geometry;
    // The smaller of the two counts, because i indexes both the slots on the disk and
    // members->srvStatList.
    const int n = std::min(hd->srvCnt, members->srvNum);
    // One transfer covers the slots of all members: three slots of 8192 bytes make 24576 bytes.
    const int area = n * g.struct_size;
    // `previous` starts as zeros while `result` is filled from shared memory below. In the first
    // publishing, any judged status other than 0 therefore counts as a change, even if the segment
    // already holds it.
    std::vector<int32_t> result(static_cast<size_t>(n), 0), previous(result);
    AlignedBuffer reference, current;
    for (;;) {
        reference = AlignedBuffer(static_cast<size_t>(area), static_cast<size_t>(g.align_size));
        current = AlignedBuffer(static_cast<size_t>(area), static_cast<size_t>(g.align_size));
        if (reference && current) break;
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "%s malloc read buffer error", hd->hdalias);
        hd->error = MDADMN_ERR_NOMEM;
        if (agent_down() || sleep_or_down(1)) return;
    }
    if (!TarvosGetShmSvgStatByLength(hd->index, reinterpret_cast<char*>(result.data()),
                                     n * static_cast<int>(sizeof(int32_t)), &code)) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "TarvosGetShmSvgStatByLength(%d) error<%x>", hd->index, code);
        return;
    }
    if (!TarvosSemLock(hd->semkey, &code)) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "Lock cp sem error:%0x!", code);
        sleep_or_down(g_Hd_Conf.interval);
        return;
    }
    for (;;) {
        const int rc = transfer(hd->fd.get(), false, reference.get(), g.start_offset, area);
        if (rc == MDADMN_OK) break;
        hd->error = rc;
        if (agent_down()) {
            unlock(*hd);
            return;
        }
        if (io_failure(rc, false)) {
            unlock(*hd);
            JupRebootSystem(reboot_message);
            return;
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    if (!TarvosSemUnLock(hd->semkey, &code)) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "%s unlock cp sem error:%0x!", hd->hdalias, code);
        return;
    }
    for (int i = 0; i < n; ++i)
        ADMN_LOG(MOXLOG_LEVEL_INFO, "hd:%s server index:%d status:%0x", hd->hdalias, i,
                 reference.word(static_cast<size_t>(i) * g.struct_size));
    // The age of the reference reading counts from here. It goes on growing until a complete
    // judgement has been published, not merely until the next reading.
    time_t reference_time = time(nullptr);
    OnceEvents events;
    std::shared_ptr<Transfer> pending;
    // The pause comes before the reading: the first comparison is then a full interval away from
    // the reference, which gives the other members time to move their counters. It also spaces out
    // the retries of the `continue` paths below.
    while (!sleep_or_down(g_Hd_Conf.interval)) {
        const int r = ratio();
        if (!TarvosSemLock(hd->semkey, &code)) {
            ADMN_LOG(MOXLOG_LEVEL_ERROR, "Lock cp sem error:%0x!", code);
            continue;
        }
        const TransferSpec spec{hd->fd.get(), current.get(), g.start_offset,
                                area,         false,         static_cast<size_t>(g.align_size)};
        const Outcome o = run_worker(pending, spec, g_Hd_Conf.wait * r);
        // Judging and publishing touch only this thread's buffers and segment 4957, which
        // has its own lock.
        unlock(*hd);
        if (!o.started) {
            ADMN_LOG(MOXLOG_LEVEL_ERROR, "%s create read worker error", hd->hdalias);
            continue;
        }
        if (o.ok) {
            const time_t now = time(nullptr);
            log_invalid_words(*hd, current, n);
            // Tells the judge whether the reference is still younger than the time-out. With a
            // timeout of 30 and ratio 2, a reference 59 s old is within it and one 60 s old is
            // not.
            const int within = now - reference_time < static_cast<time_t>(g_Hd_Conf.timeout) * r;
            const bool complete =
                mdadmn_hb_judge(hd->hdalias, &g, n, reference.get(), current.get(), result.data(),
                                previous.data(), within) == TRUE;
            if (complete) hd->isCorrect = true;
            // publish runs for incomplete judgements too, but only a complete and valid one moves
            // the reference. Otherwise the old reading stays, and the next one is compared over a
            // longer span. The swap copies nothing: the old reference becomes the buffer of the
            // next reading.
            if (publish(*hd, *members, host, result, previous) && complete) {
                reference.swap(current);
                reference_time = now;
            }
        } else if (io_failure(o.error, false)) {
            JupRebootSystem(reboot_message);
            return;
        } else {
            report_failed_cycle(*hd, false, o, events);
        }
    }
}

// ---- start and stop

bool create_local_list(int* step) {
    int code = 0;
    char host[256] = {};
    if (!JupGetHostName(host, &code)) {
        *step = MDADMN_ERR_HOSTNAME;
        return false;
    }
    int size = 0;
    // The first call, without a buffer, only asks for the size, so its result is not looked at; a
    // size of 0 or less is the failure. The second call fills the buffer.
    TarvosGetShmHDNmpList(nullptr, &size, &code);
    if (size <= 0) {
        *step = kListUnreadable;
        return false;
    }
    std::vector<unsigned char> bytes(static_cast<size_t>(size), 0);
    auto* list = reinterpret_cast<HDLIST_INFO*>(bytes.data());
    if (!TarvosGetShmHDNmpList(list, &size, &code) || list->hd_count <= 0) {
        *step = kListUnreadable;
        return false;
    }
    for (int i = 0; i < list->hd_count; ++i) {
        const HD_BOTH_SVG_SRVNAME_INFO& e = list->pg_hd_info[i];
        if (e.local_defined != 1) continue;
        // One byte longer than the field and zeroed, so that an alias filling the whole field is
        // still terminated.
        char alias[sizeof e.hdalias + 1] = {};
        std::memcpy(alias, e.hdalias, sizeof e.hdalias);
        int ok = 0;
        if (!TarvosGetShmTraceNmpOkStatusByAlias(alias, &ok, &code)) {
            *step = MDADMN_ERR_HB_OK_STATUS;
            return false;
        }
        // A disk that is not in order is left out and the others go on, whereas a status that
        // cannot be read at all, as above, fails the whole start.
        if (ok != 1) {
            ADMN_LOG(MOXLOG_LEVEL_ERROR, "hd<%s> is abnormal, no disk heartbeat for it", alias);
            continue;
        }
        auto hd = std::make_unique<HdInfo>();
        hd->index = e.nmp_index;
        hd->srvCnt = std::min(e.pg_group_info[LOCAL_GROUP].servercount, MDADMN_HB_MAX_SLOTS);
        // The priority decides where this server writes. One outside the slots would put its beats
        // beyond the area that is read, or before it: with 4 servers, 0 to 3 pass and 4 is
        // refused.
        if (!TarvosGetShmSrvPriority(e.nmp_index, host, &hd->priority, &code) || hd->priority < 0 ||
            hd->priority >= hd->srvCnt) {
            *step = MDADMN_ERR_HB_PRIORITY;
            return false;
        }
        std::memcpy(hd->hdalias, alias, sizeof hd->hdalias - 1);
        g_local_hd_list.push_back(std::move(hd));
    }
    return true;
}

bool create_sems() {
    for (auto& hd : g_local_hd_list) {
        // The key follows from the disk's index, so each disk has its own semaphore: index 3 gives
        // MDADMN_HB_SEM_KEY + 3.
        const key_t key = MDADMN_HB_SEM_KEY + hd->index;
        int code = 0;
        if (!TarvosCreateCpSem(key, &code)) {
            // A semaphore that exists already is no error; it is taken over and used like a new
            // one.
            if (code != MDFUNC_ERR_CPSEM_EXISTS) {
                ADMN_LOG(MOXLOG_LEVEL_ERROR, "TarvosCreateCpSem(%d) error<%x>, code<%x>", key, code,
                         kSemCreate);
                return false;
            }
            ADMN_LOG(MOXLOG_LEVEL_INFO, "%s use exist sem, key:%d.", hd->hdalias, key);
        }
        // Set only once the semaphore is there, so that the clean-up does not release one this
        // disk never got.
        hd->semkey = key;
    }
    return true;
}

int init_local_info() {
    // Serves all disks in turn, so alloc_size may be at most 4096 bytes, and the alignment has to
    // suit O_DIRECT on each of them.
    AlignedBuffer buf(4096, 4096);
    if (!buf) return MDADMN_ERR_NOMEM;
    int result = MDADMN_OK;
    for (auto& hd : g_local_hd_list) {
        LocalSlot slot;
        if (const int rc = local_slot(hd->index, &slot); rc != MDADMN_OK) return rc;
        hd->sector_size = slot.sector_size;
        hd->geometry = slot.geometry;
        int code = 0;
        if (!TarvosSemLock(hd->semkey, &code)) return MDADMN_ERR_HB_LOCK;
        char host[256] = {};
        JupGetHostName(host, &code);
        // The segment and the disk both get DISKHB_UNKNOWN under one lock, before any thread of
        // this heartbeat runs.
        if (!TarvosSetShmSrvStatByIndex(hd->index, host, DISKHB_UNKNOWN, &code)) {
            result = MDADMN_ERR_HB_STORE;
        } else {
            // The descriptor stays open for the life of the record: both threads and the final
            // OFFLINE write use it, and it closes when the list is cleared.
            hd->fd.reset(open(slot.cppath, O_RDWR | O_DIRECT | O_CLOEXEC));
            if (!hd->fd) {
                ADMN_LOG(MOXLOG_LEVEL_ERROR, "open(%s) error<%d>", slot.cppath, errno);
                result = MDADMN_ERR_HB_DEVICE;
            } else {
                buf.clear();
                buf.put_word(0, DISKHB_UNKNOWN);
                // Only the first part of the slot is written here, alloc_size bytes; the counter
                // in the second part keeps its old value until the write thread's first beat.
                result = transfer(hd->fd.get(), true, buf.get(),
                                  hd->geometry.start_offset +
                                      static_cast<long>(hd->priority) * hd->geometry.struct_size,
                                  hd->geometry.alloc_size);
            }
        }
        if (result != MDADMN_OK)
            ADMN_LOG(MOXLOG_LEVEL_ERROR, "hd:%s initial status error<%x>", hd->hdalias, result);
        if (!TarvosSemUnLock(hd->semkey, &code)) return MDADMN_ERR_HB_UNLOCK;
    }
    return result;
}

int start_owned(void (*body)(HdInfo*), HdInfo* hd, std::atomic<bool>& active, pthread_t& tid,
                bool& started) {
    struct Start {
        void (*body)(HdInfo*);
        HdInfo* hd;
    };
    auto start = std::make_unique<Start>(Start{body, hd});
    // Must come before pthread_create: a short-lived thread may clear the flag before the call
    // returns, and setting it afterwards would leave it true for good, with DiskHbTerminal waiting
    // on it.
    active = true;
    const int rc = pthread_create(
        &tid, nullptr,
        [](void* arg) -> void* {
            // The new thread owns the start record from here and frees it when its body returns.
            const std::unique_ptr<Start> s(static_cast<Start*>(arg));
            s->body(s->hd);
            return nullptr;
        },
        start.get());
    if (rc != 0) {
        active = false;
        return rc;
    }
    // Gives up ownership only after the thread was created; on failure the unique_ptr above still
    // frees the record. The thread may already have deleted it by now, which does not matter, as
    // release() does not touch the object.
    start.release();
    started = true;
    return 0;
}

// All writers start before the first reader. If one thread fails to start, those already running
// are left to DiskHbTerminal, which stops and joins them.
bool start_threads() {
    for (auto& hd : g_local_hd_list)
        if (start_owned(write_main, hd.get(), hd->iswriteactive, hd->writer, hd->writer_started) !=
            0)
            return false;
    for (auto& hd : g_local_hd_list)
        if (start_owned(read_main, hd.get(), hd->isreadactive, hd->reader, hd->reader_started) != 0)
            return false;
    return true;
}

void wait_first_judgement() {
    // Two intervals and a second, since a reader makes its first comparison only after one
    // interval. With an interval of 5 the limit is 11: twelve checks with eleven one-second sleeps
    // between them. An empty list passes the first check at once.
    const int limit = 2 * g_Hd_Conf.interval + 1;
    for (int waited = 0;; ++waited) {
        const bool all = std::all_of(g_local_hd_list.begin(), g_local_hd_list.end(),
                                     [](const auto& hd) { return hd->isCorrect.load(); });
        if (all) {
            ADMN_LOG(MOXLOG_LEVEL_INFO, "All hd server statuts is correct.");
            return;
        }
        if (waited >= limit) break;
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    ADMN_LOG(MOXLOG_LEVEL_INFO, "Wait all hd server status correct timeout.");
}

}  // namespace
}  // namespace mdadmn::hb

using namespace mdadmn;
using namespace mdadmn::hb;

extern "C" {

// Each stage needs the one before it: the semaphore key comes from the listed index, the first
// status write needs the semaphore, and the threads need the descriptor and geometry set there.
// The failed stage sets the code for the caller, while the detailed step only goes to the log.
BOOL DiskHBInitialize(int* lpErrCode) {
    int code = 0;
    if (!TarvosGetHdDiskHBConf(&g_Hd_Conf, &code)) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "TarvosGetHdDiskHBConf error<%x>", code);
        set_code(lpErrCode, MDADMN_ERR_HB_CONF);
        return FALSE;
    }
    mdadmn_hb_check_conf(&g_Hd_Conf);
    int step = MDADMN_OK, overall = MDADMN_OK;
    if (!create_local_list(&step)) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "DiskHbCreateLocalHdList error<%x>", step);
        overall = MDADMN_ERR_HB_LIST;
    } else if (!create_sems()) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "DiskHbCreateCPSem error<%x>", kSemCreate);
        overall = MDADMN_ERR_HB_SEM_CREATE;
    } else if ((step = init_local_info()) != MDADMN_OK) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "DiskHbInitLocalHdInfo error<%x>", step);
        overall = MDADMN_ERR_HB_INIT_STATUS;
    } else if (!start_threads()) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "DiskHbStartThreads error");
        overall = MDADMN_ERR_HB_THREAD;
    }
    if (overall != MDADMN_OK) {
        // Works after any stage, because DiskHbTerminal passes over what a record does not have
        // yet: threads not started, a descriptor not open, a key of -1.
        if (!DiskHbTerminal(&code)) overall = kCleanupFailed;
        set_code(lpErrCode, overall);
        return FALSE;
    }
    // Lets callers find judged statuses where possible. Running out of time is only logged, and
    // the start still counts as a success.
    wait_first_judgement();
    set_code(lpErrCode, MDADMN_OK);
    return TRUE;
}

// The order matters: stop and join all threads, write OFFLINE, release the semaphores, then drop
// the records. Threads use the records to their end, and the OFFLINE write still needs both the
// descriptor and the semaphore.
BOOL DiskHbTerminal(int* lpErrCode) {
    {
        // The flag is set under the mutex of the wait. Without it, a thread that had just found
        // the flag false but was not yet asleep would miss the notification and sleep out its
        // whole interval.
        std::lock_guard<std::mutex> lock(g_wake_mutex);
        g_agent_is_down.store(true, std::memory_order_release);
    }
    g_wake.notify_all();
    int rc = MDADMN_OK;
    // Has to hold a whole slot, so struct_size may be at most 8192 bytes.
    AlignedBuffer buf(8192, 4096);
    if (!buf) rc = MDADMN_ERR_NOMEM;
    for (auto& hd : g_local_hd_list) {
        while (hd->isreadactive || hd->iswriteactive) {
            ADMN_LOG(MOXLOG_LEVEL_INFO, "Read thread %d status:%d , Write thread %d status:%d",
                     hd->index, hd->isreadactive.load() ? 1 : 0, hd->index,
                     hd->iswriteactive.load() ? 1 : 0);
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
        if (hd->writer_started) pthread_join(hd->writer, nullptr);
        if (hd->reader_started) pthread_join(hd->reader, nullptr);
        hd->writer_started = hd->reader_started = false;
    }
    for (auto& hd : g_local_hd_list) {
        if (!buf) break;
        if (!hd->fd) {
            ADMN_LOG(MOXLOG_LEVEL_INFO, "hd:%s handle is closed(-1)", hd->hdalias);
            continue;
        }
        const MDADMN_HB_GEOMETRY& g = hd->geometry;
        buf.clear();
        buf.put_word(0, DISKHB_OFFLINE);
        // Status and counter go out in one transfer of the whole slot, so the counter is back at 0
        // as soon as the status says OFFLINE.
        buf.put_word(static_cast<size_t>(g.alloc_size), 0);
        int code = 0;
        const bool locked = TarvosSemLock(hd->semkey, &code) == TRUE;
        const int w = transfer(hd->fd.get(), true, buf.get(),
                               g.start_offset + static_cast<long>(hd->priority) * g.struct_size,
                               g.struct_size);
        if (locked) TarvosSemUnLock(hd->semkey, &code);
        if (w != MDADMN_OK) {
            ADMN_LOG(MOXLOG_LEVEL_ERROR, "hd:%s write server to OFFLINE status error<%x>",
                     hd->hdalias, w);
            rc = w;
            break;
        }
        ADMN_LOG(MOXLOG_LEVEL_INFO, "hd:%s write server to OFFLINE status success", hd->hdalias);
    }
    bool released = true;
    // Goes through all disks even after a failure, so that one semaphore that cannot be released
    // does not keep the others. Its error is returned only if no earlier one is waiting in rc.
    for (auto& hd : g_local_hd_list) {
        int code = 0;
        if (hd->semkey != -1 && !TarvosReleaseCpSem(hd->semkey, &code)) released = false;
    }
    if (!released && rc == MDADMN_OK) rc = MDADMN_ERR_HB_SEM_RELEASE;
    // Destroys the records and with them closes the descriptors; it has to follow the loop above,
    // which still reads the keys.
    g_local_hd_list.clear();
    set_code(lpErrCode, rc);
    return rc == MDADMN_OK ? TRUE : FALSE;
}

}  // extern "C"
