// One worker per server of a collection: connect to the server's transaction server, have
// it build its log archive ("Compressing"), transfer the archive into the target directory
// ("Transmitting"), disconnect. The transaction client's status and raw percentage become
// the phase, progress and result of the caller's record; a raised cancel flag is obeyed at
// the next poll.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "logc_int.h"

namespace {

// Worker outcomes (traced only).
enum : int {
    // The value run() tests before it goes on to the next phase; any other outcome skips straight
    // to the disconnect.
    OUT_DONE = 0,
    OUT_NOTINIT = 2,
    OUT_CONNECT = 6,
    OUT_NOCONN = 7,
    OUT_DISCONNECT = 8,
    OUT_GETSIZE = 9,
    OUT_COLLECT = 10,
    OUT_PROGRESS = 11,
    // The cancel request itself failed. It is kept in can.ret only, while OUT_CANCELED is the
    // outcome of a worker that stopped for a cancel, whether or not that request succeeded.
    OUT_CANCEL = 12,
    OUT_CANCELED = 21,
};

struct StatusRow {
    const char* name;
    int result;
};
// Indexed by the transaction status, so the order of the rows is part of the protocol: status 9 is
// "BUSY" and 16 is "NOFREESPACE". The first two rows, 0 and 1, count as success. The names are
// used for tracing alone.
constexpr StatusRow kStatus[] = {
    {"SUCCESS", LOGC_RES_NORMAL},
    {"SUCCESS NOTDATA", LOGC_RES_NORMAL},
    {"INSTRUCTMSG", LOGC_RES_INVALIDPARAM},
    {"UNKOWN REQUEST", LOGC_RES_INVALIDPARAM},
    {"NOTINITIALIZED", LOGC_RES_UNKNOWN},
    {"INITIALIZED", LOGC_RES_UNKNOWN},
    {"INVALIDCONF", LOGC_RES_UNKNOWN},
    {"COMUNICATION", LOGC_RES_COMMUNICATION},
    {"CMDTIMEOUT", LOGC_RES_TIMEOUT},
    {"BUSY", LOGC_RES_BUSY},
    {"MEMALLOC", LOGC_RES_UNKNOWN},
    {"IO", LOGC_RES_FILEIO},
    {"FCTRL", LOGC_RES_FILEIO},
    {"NOEXISTCMD", LOGC_RES_UNKNOWN},
    {"NODATA", LOGC_RES_FILEIO},
    {"NOTEXISTFILE", LOGC_RES_FILEIO},
    {"NOFREESPACE", LOGC_RES_NOFREESPACE},
    {"ARCHIVE", LOGC_RES_COMPRESSION},
    {"UNKOWN", LOGC_RES_UNKNOWN},
    {"SHMATTACH", LOGC_RES_UNKNOWN},
    {"SHMGET", LOGC_RES_UNKNOWN},
};

const StatusRow& status_row(int status) {
    static constexpr StatusRow other{"??", LOGC_RES_UNKNOWN};
    return status >= 0 && status < static_cast<int>(std::size(kStatus)) ? kStatus[status] : other;
}

// Drives one server through connect(), getsize(), transfer() and disconnect(), called in this
// order by run(). A step returns an OUT_ value for the trace and leaves the result meant for the
// record in step. rec and sv refer to the caller's record itself, so what is written here is
// visible to the caller at once.
struct Worker {
    LOGC_CONNECT_INFO& w;
    LOGC_COLNODE_INFO& rec;
    const char* sv;
    int step = 0;  // server result of the last transaction step

    // Null until connect() has succeeded. connect() fails when it gets no handle, so getsize(),
    // transfer() and the polling can use the pointer without testing it.
    PTRNCL_CONNECTION_INFO conn() const { return static_cast<PTRNCL_CONNECTION_INFO>(w.ptrncon); }
    void progress(int value) { logc_set(rec.progress, value); }
    int progress() { return logc_get(rec.progress); }
    void phase(int value) { logc_set(rec.procstatus, value); }
    bool canceled() { return logc_get(w.can.fcan) != 0; }

    // Maps a transaction status into the step result; true when it failed.
    bool check(const char* what, int status, int okay_level) {
        const StatusRow& row = status_row(status);
        step = row.result;
        // Success is traced at the level the caller chose, which is 16 for the status read in each
        // polling round and 4 for single steps; statuses above 1 go to level 2.
        const int level = status > 1 ? 2 : okay_level;
        char text[128];
        std::snprintf(text, sizeof text, "%s:%#x(%s)", what, static_cast<unsigned>(status),
                      row.name);
        LOGC_TRACESV2(sv, level, "%s", text);
        return step != 0;
    }

    int conn_status() { return logc_get(conn()->status); }

    void cancel_step() {
        LOGC_TRACESV(sv, 4, "[%d%%] cancel start!", progress());
        // Sent over the connection of the running request. A failure is traced and kept in can.ret
        // but does not keep the worker from stopping.
        const int rc = trncl_cancel(conn());
        int cret = 0;
        if (rc != 0)
            cret = rc == TRNCL_RET_FAIL_NOTINITIALIZED ? OUT_NOTINIT : OUT_CANCEL;
        else if (check("cancel status", conn_status(), 4))
            cret = OUT_CANCEL;
        else
            LOGC_TRACESV(sv, 4, "[%d%%] cancel OK!", progress());
        w.can.ret = cret;
        if (cret != 0)
            LOGC_TRACESV(sv, 1, "exe_cancel() failed(%#x).", cret);
        else
            LOGC_TRACESV(sv, 4, "exe_cancel() success(%#x).", cret);
    }

    // Polls the running request until 100 percent, a failure or a cancel; returns the
    // outcome (0 when the server reached 100). transfer selects the progress rule.
    int poll(bool transfer) {
        const LOGC_LIMIT& lim = gloginfo.limit;
        for (bool first = true;; first = false) {
            // The first round asks at once, later ones wait for the configured interval. A setting
            // of 0 or less is taken as one second, which keeps the loop from spinning.
            if (!first) sleep(static_cast<unsigned>(gloginfo.interval > 0 ? gloginfo.interval : 1));
            // Tested ahead of the progress query, so a raised flag is seen after at most one
            // interval plus the query in progress.
            if (canceled()) {
                cancel_step();
                // Set after cancel_step(), because the status check in there writes step too.
                step = LOGC_RES_CANCELED;
                LOGC_TRACESV(sv, 2, "break because canceled!");
                return OUT_CANCELED;
            }
            double pct = 0;
            if (int rc = trncl_getprogress(conn(), &pct); rc != 0) {
                step = LOGC_RES_UNKNOWN;
                return rc == TRNCL_RET_FAIL_NOTINITIALIZED ? OUT_NOTINIT : OUT_PROGRESS;
            }
            // The call above tells whether the query worked, this status whether the request on
            // the server is still in order; both have to hold before the percentage is used.
            if (check("getprogress result", conn_status(), 16)) return OUT_PROGRESS;
            if (pct < 0) {
                LOGC_TRACESV(sv, 1, "get progress(-1) error.");
                step = LOGC_RES_UNKNOWN;
                return OUT_PROGRESS;
            }
            if (pct >= 100.0) {
                // The client's 100 ends this phase only. The record gets the phase's milestone, 30
                // or 95, even if the steps before had not come that far.
                progress(transfer ? lim.collect : lim.getsize);
                return OUT_DONE;
            }
            const int now = progress();
            if (!transfer) {
                // While the archive is built the client's percentage is not shown. The record
                // moves up by one per round from 5 and stops at 30, so a long build stays at 30
                // until it ends.
                if (now < lim.getsize) {
                    progress(now + 1);
                    LOGC_TRACESV2(sv, 16, "%d%% now increase.", now + 1);
                } else {
                    LOGC_TRACESV2(sv, 16, "%d%% now increase, but full.", now);
                }
            } else if (now < lim.collect) {
                // Maps the transfer onto the range from 30 to 95. The ratio is 65 / 95, about
                // 0.684: at 50 percent the record shows 34.2 + 30, cut to 64. At 99 percent the
                // sum is 97 and is held at 95.
                const double ratio = static_cast<double>(lim.collect - lim.getsize) / lim.collect;
                int next = static_cast<int>(pct * ratio + lim.getsize);
                if (next > lim.collect) {
                    next = lim.collect;
                    LOGC_TRACESV2(sv, 16, "%d%% now increase, but full.", next);
                } else {
                    LOGC_TRACESV2(sv, 16, "%d%% now increase.", next);
                }
                progress(next);
            }
        }
    }

    int connect() {
        void* hdl = nullptr;
        const int rc = trncl_connect(&w.trnode, 0, &hdl);
        // Stored before the return code is looked at, so that disconnect() also closes a handle
        // that came with a failure.
        w.ptrncon = hdl;
        // TRNCL_RET_FAIL_SERVER is let through, as the status in trnode then gives a more exact
        // result than a plain communication error.
        if (rc != 0 && rc != TRNCL_RET_FAIL_SERVER) {
            step = LOGC_RES_COMMUNICATION;
            LOGC_TRACESV(sv, 1, "trncl_connect() failed(%#x).", rc);
            return rc == TRNCL_RET_FAIL_NOTINITIALIZED ? OUT_NOTINIT : OUT_CONNECT;
        }
        if (check("connect status", w.trnode.nstatus, 4) || hdl == nullptr) {
            // The status was normal but no handle came back. Without a value here the failure
            // would carry the result for success.
            if (step == 0) step = LOGC_RES_COMMUNICATION;
            return OUT_CONNECT;
        }
        return OUT_DONE;
    }

    int getsize() {
        PTRNCL_CONNECTION_INFO cn = conn();
        std::memset(&cn->datainfo, 0, sizeof cn->datainfo);
        TRNCL_ARSIZE_INFO& a = cn->datainfo.arsize;
        a.logcflg = TRANS_FLAG_ON;
        // With the path "/var/tmp/logs", the host "sv1" and the configured name "a.tgz" this gives
        // "/var/tmp/logs/sv1-a.tgz". The host in the name keeps the archives of parallel workers
        // apart.
        const std::string dpath = std::string(w.path) + "/" + rec.host + "-" + gloginfo.fname;
        // Refused before the copy, which would cut the name silently and could make two servers
        // share one file.
        if (dpath.size() >= sizeof a.dpath) {
            LOGC_TRACESV(sv, 1, "archive path too long. (len=%zu)", dpath.size());
            step = LOGC_RES_INVALIDPARAM;
            return OUT_GETSIZE;
        }
        logc_copy(a.dpath, sizeof a.dpath, dpath.c_str());
        logc_copy(a.req.scrid, sizeof a.req.scrid, "log");
        logc_copy(a.req.coltype, sizeof a.req.coltype, rec.opt.pattern);
        a.req.syslogrotatenum = rec.opt.rotatenum;
        if (int rc = trncl_getcollectsize(cn); rc != 0) {
            step = LOGC_RES_COMPRESSION;
            return rc == TRNCL_RET_FAIL_NOTINITIALIZED ? OUT_NOTINIT : OUT_GETSIZE;
        }
        // Looks at the status of the start alone, so a request that was turned down is not polled.
        if (check("compress start status", conn_status(), 4)) return OUT_GETSIZE;
        return poll(false);
    }

    int transfer() {
        PTRNCL_CONNECTION_INFO cn = conn();
        char dpath[1024];
        // The archive path set by getsize() lives in the area that the next line clears, so it is
        // saved first and put back as the source of the transfer.
        std::memcpy(dpath, cn->datainfo.arsize.dpath, sizeof dpath);
        std::memset(&cn->datainfo, 0, sizeof cn->datainfo);
        TRNCL_COLLECT_INFO& c = cn->datainfo.collect;
        logc_copy(c.req.id, sizeof c.req.id, "log");
        std::memcpy(c.fpath, dpath, sizeof c.fpath);
        c.unzipflg = 0;
        if (int rc = trncl_collectfile(cn); rc != 0) {
            step = LOGC_RES_COMMUNICATION;
            return rc == TRNCL_RET_FAIL_NOTINITIALIZED ? OUT_NOTINIT : OUT_COLLECT;
        }
        if (check("transmit start status", conn_status(), 4)) return OUT_COLLECT;
        const LOGC_LIMIT& lim = gloginfo.limit;
        LOGC_TRACESV2(sv, 8, "progress ratio:%f",
                      static_cast<double>(lim.collect - lim.getsize) / lim.collect);
        LOGC_TRACESV2(sv, 8, "sleep time    :%d", gloginfo.interval);
        return poll(true);
    }

    void disconnect() {
        // Reached after a failed connect too, since run() calls this in every case; without a
        // handle there is nothing to close.
        if (w.ptrncon == nullptr) {
            LOGC_TRACESV(sv, 2, "already disconnected!");
            return;
        }
        const int rc = trncl_disconnect(w.ptrncon, &w.trnode);
        // Cleared whatever the call returned, so the handle is not used or closed a second time.
        w.ptrncon = nullptr;
        if (rc != 0 || check("disconnect status", w.trnode.nstatus, 4))
            LOGC_TRACESV(sv, 1, "exe_disconnect() failed(%#x).", rc);
    }

    void run() {
        const LOGC_LIMIT& lim = gloginfo.limit;
        LOGC_TRACESV(sv, 8, "<<< ENTER >>>");
        progress(lim.prepare);
        LOGC_TRACESV(sv, 4, "[%d%%] connect start!", progress());
        int out = connect();
        if (out == OUT_DONE) {
            LOGC_TRACESV(sv, 4, "[%d%%] connect OK!", progress());
            // Copied only now because it is read through the connection handle. A record whose
            // connect failed keeps the connstr it had.
            logc_copy(rec.connstr, sizeof rec.connstr, conn()->connstr);
            progress(lim.connect);
            LOGC_TRACESV(sv, 4, "[%d%%] compress start!", progress());
            phase(LOGC_PROC_COMPRESSING);
            out = getsize();
        }
        if (out == OUT_DONE) {
            LOGC_TRACESV(sv, 4, "[%d%%] compress OK!", progress());
            LOGC_TRACESV(sv, 4, "[%d%%] transmit start!", progress());
            phase(LOGC_PROC_TRANSMITTING);
            out = transfer();
        }
        w.ret = out;
        // Published before the disconnect, which may take time: logc_cancel leaves a worker with a
        // non-zero value here alone.
        logc_set(w.result, step);
        LOGC_TRACESV(sv, 4, "[%d%%] disconnect start!", progress());
        // A failed or cancelled worker keeps the phase it stopped in, so the caller can see how
        // far the server got.
        if (out == OUT_DONE) phase(LOGC_PROC_DISCONNECTING);
        disconnect();
        // Catches a cancel raised after the last poll. It wins over a finished transfer as well,
        // so the record ends as cancelled and not as complete.
        if (canceled()) out = OUT_CANCELED;
        w.ret = out;
        const int ph = logc_get(rec.procstatus);
        if (out == OUT_DONE) {
            progress(100);
            LOGC_TRACESV(sv, 4, "[%d%%] COMPLETE!", progress());
            LOGC_TRACESV(sv, 4, "# process:%s(%d)", logc_procname(LOGC_PROC_COMPLETION),
                         LOGC_PROC_COMPLETION);
            LOGC_TRACESV(sv, 4, "# result :%s(%d)", logc_resultname(0), 0);
            // The result stays 0 on this path, so this phase is the only sign for the caller that
            // the record is finished.
            phase(LOGC_PROC_COMPLETION);
        } else if (out == OUT_CANCELED) {
            LOGC_TRACESV(sv, 2, "[%d%%] CANCELED!", progress());
            LOGC_TRACESV(sv, 2, "# process:%s(%d)", logc_procname(ph), ph);
            LOGC_TRACESV(sv, 2, "# result :%s(%d)", logc_resultname(LOGC_RES_CANCELED),
                         LOGC_RES_CANCELED);
            // Ends the record for the caller and is what the wait in logc_cancel counts; the phase
            // is left as it was.
            logc_set(rec.result, LOGC_RES_CANCELED);
            logc_set(w.can.fcan, 0);
        } else {
            const int result = step != 0 ? step : LOGC_RES_UNKNOWN;
            LOGC_TRACESV(sv, 1, "[%d%%] FAILED! (ret=%d)", progress(), out);
            LOGC_TRACESV(sv, 1, "# process:%s(%d)", logc_procname(ph), ph);
            if (step == 0)
                LOGC_TRACESV(sv, 1, "# result :%d->%d", step, result);
            else
                LOGC_TRACESV(sv, 1, "# result :%s(%d)", logc_resultname(result), result);
            logc_set(rec.result, result);
        }
        LOGC_TRACESV(sv, 8, "<<< EXIT >>> : 0x%08lx", static_cast<unsigned long>(out));
    }
};

}  // namespace

const char* logc_procname(int procstatus) {
    // Indexed by the LOGC_PROC_ values 0 to 5; a new phase needs its name here and a wider range
    // check below.
    static constexpr const char* names[] = {"Preparing",    "Connecting",    "Compressing",
                                            "Transmitting", "Disconnecting", "Completion"};
    return procstatus >= 0 && procstatus <= 5 ? names[procstatus] : "??";
}

const char* logc_resultname(int result) {
    // In the order of the LOGC_RES_ values, 0 to 9, with the same rule for additions.
    static constexpr const char* names[] = {
        "Normal",         "Canceled",     "Invalid Parameters", "Communication Error",
        "Timeout",        "Busy",         "Compression Error",  "No Free Space",
        "File I/O Error", "Unknown Error"};
    return result >= 0 && result <= 9 ? names[result] : "??";
}

void* logc_worker(void* arg) {
    auto* w = static_cast<LOGC_CONNECT_INFO*>(arg);
    // Needs w->pcn to be set, which session_main does before it creates the thread. The worker
    // object lives on this thread's stack and ends with it; the outcome remains in the connect
    // info and the record.
    Worker worker{*w, *w->pcn, w->pcn->host};
    worker.run();
    return w;
}
