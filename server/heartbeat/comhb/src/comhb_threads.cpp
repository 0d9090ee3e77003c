// The managers and their workers, the frame check, the time-out check with its re-open
// trigger, the resource status, durations and delay warnings.
#include <poll.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "comhb.h"
#include "comhb_frame.h"
#include "cs_fd.h"
#include "cs_worker.h"
#include "hbcore.h"
#include "moxipc.h"
#include "shmnm.h"

namespace {

// The re-open trigger. No second one starts before comhb_open_com has joined the first:
// reopencomflag stays set from its start until then.
cs::Worker g_reopen;

}  // namespace

// Called after the managers are joined. The trigger is started from their time-out check, so no
// new one can appear once this join returns.
void comhb_join_reopen() {
    g_reopen.join();
}

namespace {

constexpr char TYPE[] = "comhb";

// The workers of one kind, each doing one frame's I/O on a line, and the wake-up that ends
// a worker waiting on its line: made readable when the kind's manager ends, drained once they
// are all joined, before the next round starts any.
struct Workers {
    cs::WorkerSet set;
    // Non-blocking, so that draining it can never hang.
    cs::UniqueFd wake{eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
};
// Kept apart so that the end of one manager does not wake the other's workers.
Workers g_writers, g_readers;

// Waits until the line is ready for `events`; false when the workers are woken to end first.
bool line_ready(int fd, short events, const Workers& w) {
    for (;;) {
        pollfd p[2] = {{fd, events, 0}, {w.wake.get(), POLLIN, 0}};
        // There is no time-out: a line held back by flow control may never become writable, and
        // then only the wake-up ends the wait.
        const int n = poll(p, 2, -1);
        if (n < 0 && errno == EINTR) continue;
        // A poll failure counts as ready. The caller then tries its I/O, and that call's own error
        // handling deals with the line.
        return n < 0 || p[1].revents == 0;
    }
}

// Wakes the workers of a kind and joins them; a worker woken in its line's I/O leaves
// without further lines.
void end_workers(Workers& w) {
    // An eventfd counter far from its limit: the write cannot fail.
    const uint64_t one = 1;
    // The wake-up must come before the join, because a worker waiting in poll() would otherwise
    // never return to be joined.
    while (write(w.wake.get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
    w.set.stop_and_join();
    uint64_t drained = 0;
    // One read takes the whole counter. Left readable, the eventfd would end the next round's
    // workers at once; drained before the join, it could be missed by a worker that had not polled
    // yet.
    while (read(w.wake.get(), &drained, sizeof drained) < 0 && errno == EINTR) {
    }
}

// Turns the time-out into ticks with the ratio currently in shared memory. If the ratio cannot be
// read, 1 is used. ratio_out gets at least 1, while timeout_limit receives the value as it was
// read.
hb::Limit current_limit(int hbto, int* ratio_out = nullptr) {
    int ratio = 1, period = 0;
    if (int rc = shmcm_getratio(&ratio, &period); rc != 0) {
        CHLOG(1, "shmcm_getratio() failed(ret:%d)", rc);
        ratio = 1;
    }
    if (ratio_out) *ratio_out = ratio < 1 ? 1 : ratio;
    return hb::timeout_limit(hbto, ratio, tckconf);
}

// Call it after the new status is written, so that a process woken by it finds the change.
void post_statchange() {
    if (int rc = sem_set_statchange(); rc != 0) CHLOG(1, "sem_set_statchange() failed(ret:%d)", rc);
}

// The local status is set even when the shared memory write fails. The managers go by n.stat, so
// they carry on with the new status either way.
void set_svstat(COMHB_LIST_RSC& r, COMHB_LIST_NODE& n, int st) {
    if (int rc = shmnm_setrscsvstat(TYPE, r.name, n.priority, st); rc != 0)
        CHLOG(1, "shmnm_setrscsvstat(rsc:%s,svid:%d) failed(ret:%d)", r.name, n.priority, rc);
    n.stat = st;
}

// The worker's return value is dropped, so results such as 6 or 7 show only in the log. arg is
// passed as a bare pointer and must outlive the worker; here it points into the resource list.
bool start_worker(Workers& w, void* (*body)(void*), void* arg, const char* name) {
    const int rc = w.set.start([body, arg](cs::Worker&) { body(arg); });
    if (rc != 0) CHLOG(1, "pthread_create(%s) failed. (ret=%d)", name, rc);
    return rc == 0;
}

// The entry of this server itself is set to UNUSED on each resource, as it has no peer to listen
// to. Entries already UNUSED are only logged, so a later round, after a re-open, posts no further
// change for them.
void mark_own_unused(comhb_list* plist) {
    const COMHB_LIST_HEAD& h = plist->head;
    for (int ri = 0; ri < h.currsc; ++ri) {
        COMHB_LIST_RSC& r = plist->rsc[ri];
        COMHB_LIST_NODE* nodes = plist->nodes(ri);
        for (int i = 0; i < h.curnode; ++i) {
            COMHB_LIST_NODE& n = nodes[i];
            if (n.stat == HB_SV_UNUSED) {
                CHLOG(16, "Unused resource(rsc:%s,sv:%s)", r.name, n.name);
            } else if (n.priority == h.mypri) {
                set_svstat(r, n, HB_SV_UNUSED);
                CHLOG(1, "rsc(%s)/node(%s(%d)) -> UNUSED", r.name, n.name, n.priority);
                // Must follow set_svstat, because the resource status is worked out from the
                // nodes' stat values.
                comhb_setrscstat(plist, &r);
                post_statchange();
            }
        }
    }
}

// Tests bsigrecv only; a request through comhb_stop is tested separately by the callers.
bool end_requested() {
    if (!bsigrecv) return false;
    CHLOG(2, bdown ? "END(DOWNNOTIFY): comhb_write_com" : "SIGUSR1 already received");
    CHLOG(4, "return(%d)", 0);
    return true;
}

// Run by the scope guard whichever way comhb_write_com returns.
void comhb_write_exit(void* arg) {
    auto* plist = static_cast<comhb_list*>(arg);
    // Half a second for workers still writing to finish their frame before the rest are woken.
    usleep(500000);
    end_workers(g_writers);
    pthread_mutex_lock(&g_workmtx);
    // A worker woken while waiting leaves without clearing its mark. Unless it is cleared here,
    // the line would look busy after a re-open and get no writer again.
    for (int ri = 0; ri < plist->head.currsc; ++ri) plist->rsc[ri].bwth = 0;
    pthread_mutex_unlock(&g_workmtx);
    CHLOG(4, "comhb_write_com() exit");
}

void comhb_read_exit(void* arg) {
    auto* plist = static_cast<comhb_list*>(arg);
    usleep(500000);
    // Most readers are waiting for a frame at this point, so without the wake-up the join could
    // last as long as the peer is silent.
    end_workers(g_readers);
    pthread_mutex_lock(&g_workmtx);
    for (int ri = 0; ri < plist->head.currsc; ++ri) {
        COMHB_LIST_NODE* nodes = plist->nodes(ri);
        for (int i = 0; i < plist->head.curnode; ++i) {
            COMHB_LIST_NODE& n = nodes[i];
            // No reader is started for these nodes, so they have no mark to clear.
            if (n.stat == HB_SV_UNUSED || n.priority == plist->head.mypri) continue;
            n.brth = 0;
        }
    }
    pthread_mutex_unlock(&g_workmtx);
    CHLOG(4, "comhb_read_com() exit");
}

void comhb_watch_exit(void*) {
    CHLOG(4, "comhb_watch_com() exit");
}

// Clears a worker's mark as its last act, so that the manager starts the line's next one.
void clear_mark(int* mark) {
    // The managers test and set the marks under the same lock.
    pthread_mutex_lock(&g_workmtx);
    *mark = 0;
    pthread_mutex_unlock(&g_workmtx);
}

// Looks up to 100 times, 10 ms apart, so it gives up after about 1 s and the caller goes on even
// if a line is still blocked.
void wait_writers(comhb_list* plist) {
    for (int i = 0; i < 100; ++i) {
        bool busy = false;
        pthread_mutex_lock(&g_workmtx);
        for (int ri = 0; ri < plist->head.currsc; ++ri) busy = busy || plist->rsc[ri].bwth;
        pthread_mutex_unlock(&g_workmtx);
        if (!busy) return;
        usleep(10000);
    }
}

}  // namespace

// Waits at the gate until bcomwrite is set, then starts one worker per open line in each cycle.
// The workers do the writing, so a blocked line does not hold up the others.
void* comhb_write_com(void* arg) {
    auto* plist = static_cast<comhb_list*>(arg);
    COMHB_LIST_HEAD& h = plist->head;
    // Read once for the whole run; the shared pointer keeps these settings alive while the manager
    // uses them.
    const std::shared_ptr<const comhb_conf> conf = comhb_settings();
    CHLOG(4, "comhb_write_com()  ENTRY...");
    // Ended by a stop, it leaves where a cancellation would have: without further lines.
    const cs::ScopeExit exit_line([plist] { comhb_write_exit(plist); });
    bool started = false;
    for (;;) {
        if (bcomwrite) {
            started = true;
            break;
        }
        // started stays false, and end_requested then ends the cycle loop below before a frame is
        // sent.
        if (bsigrecv) {
            CHLOG(2, "SIGUSR1 already received");
            break;
        }
        // sleep_ms returns true when the stop cuts it short, so the gate is looked at once a
        // second and the end is still prompt.
        if (comhb_stop.requested() || comhb_stop.sleep_ms(1000)) return nullptr;
    }
    if (started) {
        if (bdown) {
            CHLOG(1, "START(DOWNNOTFY): comhb_write_com");
        } else {
            if (comhb_stop.sleep_ms(1000)) return nullptr;
            CHLOG(1, "START: comhb_write_com");
            mark_own_unused(plist);
        }
    }
    int cycle = 0;
    for (;;) {
        if (bdown) {
            // Down frames go out in downretry + 1 rounds. With downretry 2, the rounds that begin
            // with cycle at 0, 1 and 2 send; the next finds 2 < 3 and sets bsigrecv, which ends
            // the manager just below.
            if (cycle > 0 && conf->downretry < cycle) {
                CHLOG(4, "down notice completed. (try=%d retry=%d)", cycle, conf->downretry);
                bsigrecv = 1;
            }
            ++cycle;
            if (!bsigrecv) {
                // Waited before every down round, the first included. This sleep does not watch
                // comhb_stop.
                if (conf->downintv > 0) hb::sleep_ms(conf->downintv);
                CHLOG(4, "DOWNNOTIFY(%d)", cycle);
            }
        }
        if (end_requested()) break;
        for (int ri = 0; ri < h.currsc; ++ri) {
            COMHB_LIST_RSC& r = plist->rsc[ri];
            pthread_mutex_lock(&g_workmtx);
            // A frame still on its way from the last cycle is not doubled: the line skips this
            // cycle, so at most one worker writes to it.
            if (r.bwth) {
                CHLOG(16, "Writing thread is already created. (rsc:%s)", r.name);
            } else if (r.fd < 0) {
                CHLOG(16, "open() is not executed. (rsc:%s)", r.name);
                r.bwth = 0;
            } else {
                // Taken before the thread is created, so the measured time includes its start-up.
                r.swclock = comhb_now();
                // Set before the start, while the lock is held. Were it set afterwards, a quick
                // worker could clear the mark first and leave the line marked busy for good.
                r.bwth = 1;
                // On failure the mark is taken back, so the next cycle tries again.
                if (!start_worker(g_writers, comhb_write_thread, &r, "cwrite")) r.bwth = 0;
            }
            pthread_mutex_unlock(&g_workmtx);
        }
        if (comhb_stop.requested()) return nullptr;
        if (end_requested()) break;
        if (!bdown) {
            if (comhb_stop.sleep_ms(conf->hbint)) return nullptr;
        } else {
            // The frame must have left before the queues are flushed: a flush of the output
            // would drop a down frame still waiting to be transmitted.
            wait_writers(plist);
            // No read manager runs in the down round, so received bytes would just pile up. Only
            // the input queue is emptied here.
            for (int ri = 0; ri < h.currsc; ++ri)
                if (plist->rsc[ri].fd >= 0) tcflush(plist->rsc[ri].fd, TCIFLUSH);
        }
    }
    return nullptr;
}

// Sends one frame on the line r, alive or down depending on bdown at this moment.
void* comhb_write_thread(void* arg) {
    auto* r = static_cast<COMHB_LIST_RSC*>(arg);
    const COMHB_LIST_HEAD& h = *r->phead;
    const std::shared_ptr<const comhb_conf> conf = comhb_settings();
    int result = 0;
    CHLOG(32, "comhb_write_thread()  ENTRY...");
    const comhb_frame f = comhb_make_frame(conf->password, bdown != 0);
    CHLOG(16, "size: %d", 7);
    // Drops what is left of an earlier frame, so that old bytes do not go out ahead of this one.
    tcflush(r->fd, TCOFLUSH);
    size_t done = 0;
    // write() may take only part of the frame; done marks where the next call goes on.
    while (done < f.size()) {
        CHLOG(16, "write()...");
        // The mark is left set on this path; comhb_write_exit clears it after the join.
        if (!line_ready(r->fd, POLLOUT, g_writers)) return nullptr;
        const ssize_t n = write(r->fd, f.data() + done, f.size() - done);
        // Copied before logging, which may change errno.
        const int err = errno;
        if (n >= 0) {
            CHLOG(16, "write() successed. (size=%d)", static_cast<int>(n));
            if (n == 0) break;
            done += static_cast<size_t>(n);
        } else if (err == EINTR) {
            tcflush(r->fd, TCOFLUSH);
        } else {
            CHLOG(1, "write() failed. (errno=%d)", err);
            tcflush(r->fd, TCOFLUSH);
            result = 7;
            break;
        }
    }
    // The last argument is a status that counts only for readers.
    comhb_threadtime("write", r->name, h.myname, h.mypri, r->device, r->swclock, &r->maxwclock,
                     conf->hbto, conf->hbint, 0);
    CHLOG(32, "return(%d)", result);
    // Comes after the time check, because once the mark is gone the manager may overwrite swclock
    // and start another worker for this line.
    clear_mark(&r->bwth);
    return reinterpret_cast<void*>(static_cast<intptr_t>(result));
}

// In each interval, starts a reader for every peer node that has none. A reader stays until its
// frame is complete, so on a silent line the same one is kept over many cycles.
void* comhb_read_com(void* arg) {
    auto* plist = static_cast<comhb_list*>(arg);
    COMHB_LIST_HEAD& h = plist->head;
    const std::shared_ptr<const comhb_conf> conf = comhb_settings();
    CHLOG(4, "comhb_read_com()  ENTRY...");
    const cs::ScopeExit exit_line([plist] { comhb_read_exit(plist); });
    for (;;) {
        for (int ri = 0; ri < h.currsc; ++ri) {
            COMHB_LIST_RSC& r = plist->rsc[ri];
            COMHB_LIST_NODE* nodes = plist->nodes(ri);
            for (int i = 0; i < h.curnode; ++i) {
                COMHB_LIST_NODE& n = nodes[i];
                if (n.stat == HB_SV_UNUSED) {
                    CHLOG(16, "Unused resource(rsc:%s,sv:%s)", r.name, n.name);
                    continue;
                }
                // The own node may not be UNUSED yet, as the write manager sets that only after
                // its gate, so it is recognised here by its priority.
                if (n.priority == h.mypri) continue;
                // The test, the mark and the start form one step under the lock, as in
                // comhb_write_com.
                pthread_mutex_lock(&g_workmtx);
                if (n.brth) {
                    CHLOG(16, "Reading thread is already created(rsc:%s,sv:%s)", r.name, n.name);
                } else if (r.fd < 0) {
                    CHLOG(16, "open() is not execute. (rsc:%s)", r.name);
                    n.brth = 0;
                } else {
                    n.srclock = comhb_now();
                    n.brth = 1;
                    if (!start_worker(g_readers, comhb_read_thread, &n, "cread")) n.brth = 0;
                }
                pthread_mutex_unlock(&g_workmtx);
            }
        }
        // Exactly one manager does the time-out check: this one, or the watch manager when
        // bwatchth is set.
        if (!conf->bwatchth) comhb_chk_time(plist);
        if (comhb_stop.requested()) return nullptr;
        if (bsigrecv) {
            CHLOG(2, "SIGUSR1 already received");
            CHLOG(4, "return(%d)", 0);
            break;
        }
        if (comhb_stop.sleep_ms(conf->hbint)) return nullptr;
    }
    return nullptr;
}

// Waits for one frame on the node's line, hands it to comhb_chk_data and ends; the read manager
// starts the next reader.
void* comhb_read_thread(void* arg) {
    auto* n = static_cast<COMHB_LIST_NODE*>(arg);
    COMHB_LIST_RSC* r = n->prsc;
    const std::shared_ptr<const comhb_conf> conf = comhb_settings();
    int result = 0;
    CHLOG(32, "comhb_read_thread()  ENTRY...");
    int stat = HB_SV_OFFLINE;
    // Bytes received before this point are discarded, so only a frame collected from here on can
    // count as a sign of life.
    tcflush(r->fd, TCIFLUSH);
    // Read now as well as after the wait, so that comhb_threadtime has a status even when the read
    // fails.
    if (int rc = shmnm_getrscsvstat(TYPE, r->name, n->priority, &stat); rc != 0)
        CHLOG(1, "shmnm_getrscsvstat(rsc:%s,svid:%d) failed(ret:%d)", r->name, n->priority, rc);
    ComhbReadHooks hooks;
    hooks.zero_read = [] {
        CHLOG(8, "read() returned 0.");
        // A hung-up line reads 0 bytes at once; wait the line's VTIME before trying again.
        hb::sleep_ms(100);
    };
    hooks.invalid = [](int index, int ch) { CHLOG(8, "invalid data. (inx=%d ch=%#x)", index, ch); };
    hooks.byte_read = [](int pos, int ch) {
        CHLOG(16, pos == 0 ? "reading text is %x." : "reading text2 is %x.", ch);
    };
    comhb_frame f{};
    const int err = comhb_collect_frame(r->fd, conf->bvalchk != 0, conf->password, hooks, &f,
                                        g_readers.wake.get());
    // The mark stays set, and comhb_read_exit clears it after the join.
    if (err == ECANCELED) return nullptr;  // woken at the manager's end
    if (err == 0) {
        // The wait may have been long, so the status is read again. This must happen before
        // comhb_chk_data changes it: comhb_threadtime needs to know whether the peer was OFFLINE
        // while the reader waited.
        if (int rc = shmnm_getrscsvstat(TYPE, r->name, n->priority, &stat); rc != 0)
            CHLOG(1, "shmnm_getrscsvstat(rsc:%s,svid:%d) failed(ret:%d)", r->name, n->priority, rc);
        // A rejected frame is only logged; the read itself still counts as done and the result
        // stays 0.
        comhb_chk_data(g_plist, r, n, f.data());
    } else {
        CHLOG(1, "read() failed. (errno=%d)", err);
        // The mark is cleared below, so the read manager tries the line again in its next cycle.
        tcflush(r->fd, TCIFLUSH);
        result = 6;
    }
    comhb_threadtime("read", r->name, n->name, n->priority, r->device, n->srclock, &n->maxrclock,
                     conf->hbto, conf->hbint, stat);
    CHLOG(32, "return(%d)", result);
    clear_mark(&n->brth);
    return reinterpret_cast<void*>(static_cast<intptr_t>(result));
}

// Does the time-out check once per interval. It sleeps first, so the lines have one interval to
// receive something before the first check.
void* comhb_watch_com(void* arg) {
    auto* plist = static_cast<comhb_list*>(arg);
    const int hbint = comhb_settings()->hbint;
    CHLOG(4, "comhb_watch_com()  ENTRY...");
    const cs::ScopeExit exit_line([plist] { comhb_watch_exit(plist); });
    for (;;) {
        if (comhb_stop.requested()) return nullptr;
        if (bsigrecv) {
            CHLOG(2, "SIGUSR1 already received");
            CHLOG(4, "return(%d)", 0);
            break;
        }
        if (comhb_stop.sleep_ms(hbint)) return nullptr;
        comhb_chk_time(plist);
    }
    return nullptr;
}

// Returns 8 for a frame that fails the check, leaving the node untouched, and 0 otherwise. data
// must hold a whole frame.
int comhb_chk_data(comhb_list* plist, COMHB_LIST_RSC* prsc, COMHB_LIST_NODE* pnode,
                   const uint8_t* data) {
    comhb_frame f;
    std::memcpy(f.data(), data, f.size());
    const std::shared_ptr<const comhb_conf> conf = comhb_settings();
    const ComhbFrameCheck check = comhb_check_frame(f, conf->password);
    if (check != ComhbFrameCheck::ok) {
        CHLOG(1, "%s", comhb_check_message(check));
        return 8;
    }
    // Kept before it is overwritten, as the delay warning needs the gap between the last two
    // frames.
    const uint32_t prev = pnode->lastrecv;
    const uint32_t now = comhb_now();
    // Must be renewed before the node can become ONLINE. comhb_chk_time looks at ONLINE nodes
    // only, and with the old time it could set a returning peer OFFLINE again at once.
    pnode->lastrecv = now;
    int cur = HB_SV_UNKNOWN;
    if (int rc = shmnm_getrscsvstat(TYPE, prsc->name, pnode->priority, &cur); rc != 0) {
        CHLOG(1, "shmnm_getrscsvstat(rsc:%s,svid:%d) failed. (ret=%d)", prsc->name, pnode->priority,
              rc);
        // With an unknown status neither early return below applies, so the status is written
        // anew.
        cur = HB_SV_UNKNOWN;
    }
    if (f[4] == COMHB_DOWN && cur != HB_SV_UNUSED) {
        // Down frames are sent several times. The repeats end here without another status write or
        // notification.
        if (cur == HB_SV_OFFLINE) {
            CHLOG(4, "recv down notice(already OFFLINE). (rsc:%s,sv:%s,svid:%d)", prsc->name,
                  pnode->name, pnode->priority);
            return 0;
        }
        CHLOG(1, "recv down notice, changed to OFFLINE. (rsc:%s,sv:%s,svid:%d)", prsc->name,
              pnode->name, pnode->priority);
        set_svstat(*prsc, *pnode, HB_SV_OFFLINE);
        CHLOG(1, "rsc(%s)/node(%s(%d)) -> OFFLINE", prsc->name, pnode->name, pnode->priority);
    } else {
        // The steady case: the status is already right, so nothing is written or posted and only
        // the gap since the last frame is judged.
        if (cur == HB_SV_ONLINE) {
            comhb_delaywarn(prsc->name, pnode->name, prev, now, conf->hbto, HB_EVT_INTERVAL);
            return 0;
        }
        set_svstat(*prsc, *pnode, HB_SV_ONLINE);
        CHLOG(1, "rsc(%s)/node(%s(%d)) -> ONLINE", prsc->name, pnode->name, pnode->priority);
    }
    // The order counts: node status first, then the resource status derived from it, and the
    // notification last.
    comhb_setrscstat(plist, prsc);
    post_statchange();
    return 0;
}

// Works out a resource's status from its nodes, the own one flagged as such, then stores it
// locally and in shared memory. A failed shared memory write is only logged.
int comhb_setrscstat(comhb_list* plist, COMHB_LIST_RSC* prsc) {
    // prsc must be an element of plist->rsc, since its index comes from the pointer difference.
    const int ri = static_cast<int>(prsc - plist->rsc.get());
    const COMHB_LIST_NODE* nodes = plist->nodes(ri);
    hb::RscStatus st;
    for (int i = 0; i < plist->head.curnode; ++i)
        st.add(nodes[i].stat, nodes[i].priority == plist->head.mypri);
    prsc->stat = st.status();
    CHLOG(1, "rsc(%s) status change to %s", prsc->name, hb::rsc_status_name(prsc->stat));
    if (int rc = shmnm_setrscstat(TYPE, prsc->name, prsc->stat); rc != 0)
        CHLOG(1, "shmnm_setrscstat(COMHB,%s,%d) failed(ret:%d)", prsc->name, prsc->stat.load(), rc);
    return 0;
}

// Compares the silence of each ONLINE peer with two limits: past the lower one it can ask for a
// re-open of the lines, past the upper one the peer becomes OFFLINE.
int comhb_chk_time(comhb_list* plist) {
    COMHB_LIST_HEAD& h = plist->head;
    const std::shared_ptr<const comhb_conf> conf = comhb_settings();
    int ratio = 1;
    // Worked out on each pass, because the ratio in shared memory may have changed since the last
    // one.
    const hb::Limit lim = current_limit(conf->hbto, &ratio);
    CHLOG(16, "HBTO(sec):%d,RATIO:%d,HBCL(clock):%d", lim.sec, ratio, lim.ticks);
    hb::Reopen ro{};
    if (conf->reopenflag) {
        ro = hb::reopen_limits(lim.ticks, conf->reopenrate, conf->hbint, tckconf);
        h.breopengen = 0;
        CHLOG(16, "reopencl:%d, reopenstartc:%d", static_cast<int>(ro.threshold), ro.repeat);
    }
    bool changed = false;
    for (int ri = 0; ri < h.currsc; ++ri) {
        COMHB_LIST_RSC& r = plist->rsc[ri];
        COMHB_LIST_NODE* nodes = plist->nodes(ri);
        for (int i = 0; i < h.curnode; ++i) {
            COMHB_LIST_NODE& n = nodes[i];
            // A peer that has timed out is no longer ONLINE, so its time-out is reported once and
            // not on every pass.
            if (n.priority == h.mypri || n.stat != HB_SV_ONLINE) continue;
            const uint32_t now = comhb_now();
            const uint32_t last = n.lastrecv;
            const uint32_t silence = hb::elapsed(last, now);
            if (conf->reopenflag && !reopencomflag && !bsigrecv) {
                // With a threshold of 200 and a limit of 300 ticks, a silence of 250 lies in the
                // window and one of 300 does not; by then a re-open comes too late to prevent the
                // time-out.
                if (silence >= ro.threshold && silence < static_cast<uint32_t>(lim.ticks)) {
                    // breopenexp marks that this silence has already asked, and reopenint counts
                    // the passes since. With repeat 3, pass 1 asks, passes 2 to 4 count to 3, pass
                    // 5 clears the mark, and pass 6 asks again if the peer is still silent.
                    if (n.breopenexp == 0) {
                        n.breopenexp = 1;
                        n.reopenint = 0;
                        CHLOG(1, "rsc(%s)/node(%s(%d)) can't read... Try ReOpen", r.name, n.name,
                              n.priority);
                        h.breopengen = 1;
                    } else if (n.reopenint >= ro.repeat) {
                        n.breopenexp = 0;
                    } else {
                        ++n.reopenint;
                    }
                } else {
                    // Outside the window both are cleared, so the next silence starts afresh.
                    n.breopenexp = 0;
                    n.reopenint = 0;
                }
            }
            if (hb::timed_out(now, last, lim.ticks)) {
                CHLOG(1, "timeout occured(cur:0x%08x,last:0x%08x,diff:%d,hbto:%d,tck:%d/sec)", now,
                      last, static_cast<int>(silence), lim.sec, tckconf);
                set_svstat(r, n, HB_SV_OFFLINE);
                CHLOG(1, "rsc(%s)/node(%s(%d)) -> OFFLINE", r.name, n.name, n.priority);
                comhb_setrscstat(plist, &r);
                // Several peers may time out in one pass; they share the single notification after
                // the loops.
                changed = true;
            }
        }
    }
    // The flags are tested again because a SIGUSR1 may have arrived during the loops.
    if (h.breopengen && !reopencomflag && !bsigrecv) {
        h.breopengen = 0;
        // breopenexp is kept while the count restarts, so the managers started after the re-open
        // do not ask again on their first pass.
        for (int ri = 0; ri < h.currsc; ++ri)
            for (int i = 0; i < h.curnode; ++i) plist->nodes(ri)[i].reopenint = 0;
        // The trigger has its own thread, which comhb_open_com joins after the managers.
        // comhb_reopen_com makes no use of the argument.
        int rc = g_reopen.start([plist](cs::Worker&) { comhb_reopen_com(plist); });
        if (rc != 0) CHLOG(1, "pthread_create(preopen) failed. (ret=%d)", rc);
        // Without the thread the flags are set here directly. The managers then end at their next
        // look at bsigrecv, and comhb_open_com still finds both flags set and opens the lines
        // again.
        if (rc != 0) {
            reopencomflag = 1;
            bsigrecv = 1;
        }
    }
    if (changed) post_statchange();
    return 0;
}

// Measures how long a worker took, keeps the longest time in *pmax and passes the duration on for
// a delay warning.
int comhb_threadtime(const char* kind, const char* rsc, const char* sv, int pri, const char* dev,
                     uint32_t start, uint32_t* pmax, int hbto, int hbint, int stat) {
    const uint32_t now = comhb_now();
    const uint32_t d = hb::elapsed(start, now);
    if (d > *pmax) {
        // A reader whose peer was OFFLINE has waited for the whole outage, so its time is no
        // measure of delay. The maximum goes back to one interval, for example 1000 ms * 100 ticks
        // / 1000 = 100 ticks, and no warning is given.
        if (std::strcmp(kind, "read") == 0 && stat == HB_SV_OFFLINE) {
            CHLOG(1, "reset max thread time(maxrtime=%d)[1sec=%d]", static_cast<int>(d), tckconf);
            *pmax = static_cast<uint32_t>(static_cast<int64_t>(hbint) * tckconf / 1000);
            CHLOG(1, "type:%s, pri:%d, dev:%s maxrtime=%d", kind, pri, dev,
                  static_cast<int>(*pmax));
            return 0;
        }
        CHLOG(1, "renew max thread time(from %d to %d)[1sec=%d]", static_cast<int>(*pmax),
              static_cast<int>(d), tckconf);
        CHLOG(1, "type:%s, pri:%d, dev:%s", kind, pri, dev);
        *pmax = d;
    }
    // start and now are the worker's own times, so this judges a single send or receive, unlike
    // the call in comhb_chk_data, which judges the gap between frames.
    comhb_delaywarn(rsc, sv, start, now, hbto,
                    std::strcmp(kind, "write") == 0 ? HB_EVT_SEND : HB_EVT_RECV);
    return 0;
}

// The delay warnings carry the resource, the server and four numbers, whatever the id.
static_assert(
    moxlog::id_of<comhb_ev::interval_delay, const char*, const char*, int, int, int, int> ==
    HB_EVT_INTERVAL);
static_assert(moxlog::id_of<comhb_ev::send_delay, const char*, const char*, int, int, int, int> ==
              HB_EVT_SEND);
static_assert(
    moxlog::id_of<comhb_ev::receive_delay, const char*, const char*, int, int, int, int> ==
    HB_EVT_RECV);

// msgid serves directly as the event id, which is why the assertions above tie the three ids to
// their argument types.
int comhb_delaywarn(const char* rsc, const char* sv, uint32_t start, uint32_t end, int hbto,
                    int msgid) {
    const uint32_t d = hb::elapsed(start, end);
    const hb::Limit lim = current_limit(hbto);
    const int warnrate = comhb_settings()->warnrate;
    // Sends are flagged because hb::warn_due takes that as a separate argument.
    if (hb::warn_due(d, lim.ticks, warnrate, msgid == HB_EVT_SEND)) {
        // The delay is given in ticks, together with the ticks per second needed to convert it:
        // 250 ticks at 100 per second are 2.5 s.
        comhb_event(msgid, rsc, sv, lim.sec, tckconf, static_cast<int>(d), warnrate);
        CHLOG(8, "DELAY(rate=%d,id=%d,time=%d) : rsc=%s sv=%s", warnrate, msgid,
              static_cast<int>(d), rsc, sv);
    }
    return 0;
}
