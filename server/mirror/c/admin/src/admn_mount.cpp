// Mounting a mirror's file system: its mount point made when missing, and the mount
// critical section the cluster's disk resources share, so that mount and unmount commands
// of all resources on a server run one at a time.
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "admn_log.h"
#include "admn_mount.h"
#include "admn_runner.h"
#include "mdadmn.h"
#include "mdfunc_ioctl.h"
#include "moxipc.h"

namespace mdadmn {
namespace {

// Per process: how often the cluster set is attached and the section entered.
int g_sem_attached = 0;
// Rises only after sem_entercrit_mount() has returned 0 and falls only after a successful leave,
// so disk_leavecrit_mount() does not leave a section this process did not enter.
int g_mount_entered = 0;

// stat() follows symbolic links, so a link to a directory passes. A failing stat() gives false,
// whether the path is missing or merely unreadable.
bool is_directory(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Works from the leaf upwards by recursion, then creates on the way back. For "/mnt/a/b" it calls
// itself with "/mnt/a" and then "/mnt", and stops climbing at the first level that exists. Parents
// already made stay in place when a deeper level fails.
bool make_dir(const std::string& path) {
    ADMN_LOG(MOXLOG_LEVEL_INFO, "directory to create: %s", path.c_str());
    if (is_directory(path)) {
        ADMN_LOG(MOXLOG_LEVEL_INFO, "directory exist,not need to create!");
        return true;
    }
    const size_t slash = path.rfind('/');
    // A path without a parent to create ends the recursion: "/mnt" has its last slash at 0, a
    // relative "mnt" has none.
    const bool top = slash == 0 || slash == std::string::npos;
    if (!top && !make_dir(path.substr(0, slash))) return false;
    const int r = mkdir(path.c_str(), 0755);
    if (r == 0) {
        ADMN_LOG(MOXLOG_LEVEL_INFO, "mkdir: %s", path.c_str());
        return true;
    }
    // Saved at once, because the stat() inside is_directory() and the logging may overwrite errno
    // before it is reported.
    const int err = errno;
    // A directory made meanwhile by another process is as good as ours.
    if (err == EEXIST && is_directory(path)) return true;
    if (top) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "mkdir(%s, %d) failed. (ret:%d,errno<%d>, msg <%s>)",
                 path.c_str(), 0755, r, err, strerror(err));
    } else {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "mkdir(%s, %d) failed. (ret:%d,errno<%d>, msg<%s>)",
                 path.c_str(), 0755, r, err, strerror(err));
    }
    return false;
}

// The mounts since the last check (restarted at 0 for another alias); failures are
// logged and leave `count` as it was.
void get_fsck_count(const char* alias, int* count) {
    int code = 0;
    if (!TarvosGetRegFsckInterval(alias, count, &code)) {
        ADMN_LOG(MOXLOG_LEVEL_WARNING, "get fsck interval error,ignore: %0x", code);
    }
}

void set_fsck_count(const char* alias, int count) {
    int code = 0;
    if (!TarvosSetRegFsckInterval(alias, &count, &code)) {
        ADMN_LOG(MOXLOG_LEVEL_WARNING, "set fsck interval error,ignore.(ret=%d)", code);
    }
}

// The result and the holder count are both dropped, so this check cannot change the outcome of a
// mount. A failed read of the settings is only logged, and the check still runs.
void log_holders(const PG_NMPINFO& nmp, const char* timing) {
    PG_NMP_HOLDERS_CONF conf{1, 3, 1, 2, 1, 10, 1, 1};
    int code = 0, holders = -1;
    if (!TarvosGetConfCheckNmpHolders(nmp.mdalias, &conf, &code)) {
        ADMN_LOG(MOXLOG_LEVEL_WARNING, "Get CheckNmpHolders config information error(ret: %x)",
                 code);
    }
    TarvosCheckNmpHolders(nmp.mdname, timing, 0, &conf, -1, &holders, &code);
}

// Whether mount commands are serialised; on when the setting cannot be read.
bool mount_lock() {
    int lock = 1, code = 0;
    if (!TarvosGetMoutLock(&lock, &code)) {
        ADMN_LOG(MOXLOG_LEVEL_WARNING,
                 "Get mountlock  config information error(ret: %x), and then default value is "
                 "used!",
                 code);
        // Returns true outright instead of testing `lock`, so the default holds whatever the
        // failed call may have stored there.
        return true;
    }
    return lock != 0;
}

// Runs the check, storing its duration in the CP when it passed.
bool timed_check(PG_NMPINFO* nmp, int* code) {
    // The steady clock is used because a change of the system time during a long check would
    // distort the duration.
    const auto start = std::chrono::steady_clock::now();
    if (!JupStartFsck(nmp, code)) return false;
    // The cast cuts off fractions: a check of 2.9 seconds is stored as 2, one of less than a
    // second as 0.
    const auto took =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    // Kept apart from `code`, so that a failure to store the duration does not reach the caller as
    // an error of a check that passed.
    int r = 0;
    if (!TarvosSetFsckTimeToCP(nmp->nmp_sever_info.cppath, static_cast<int>(took.count()), &r)) {
        ADMN_LOG(MOXLOG_LEVEL_WARNING, "TarvosSetFsckTimeToCP() failed, but ignore.(error: %x)", r);
    }
    return true;
}

}  // namespace

// One call of the cluster set, logged; a failure is only a warning.
static bool sem_call(int (*call)(), const char* name) {
    // Only 0 counts as success. The callers change their counters on a true result alone, which
    // keeps the counters in step with the calls that really took effect.
    if (const int r = call(); r != 0) {
        ADMN_LOG(MOXLOG_LEVEL_WARNING, "%s() failed. (ret=%d)", name, r);
        return false;
    }
    ADMN_LOG(MOXLOG_LEVEL_TRACE, "%s() succeeded.", name);
    return true;
}

// The return value says nothing about success. Whoever needs to know has to look at
// g_sem_attached, as MountSection does.
int disk_sem_attach() {
    ADMN_LOG(MOXLOG_LEVEL_TRACE, "disk_sem_attach()  ENTRY...");
    if (sem_call(sem_attach, "sem_attach")) ++g_sem_attached;
    return 0;
}

int disk_sem_detach() {
    // The counter is tested first, so nothing is detached that was not attached. A failed detach
    // leaves the counter as it was.
    if (g_sem_attached > 0 && sem_call(sem_detach, "sem_detach")) --g_sem_attached;
    return 0;
}

int disk_entercrit_mount() {
    // Without an attached set this does nothing, and the caller's command goes ahead unserialised.
    if (g_sem_attached > 0 && sem_call(sem_entercrit_mount, "sem_entercrit_mount")) {
        ++g_mount_entered;
    }
    return 0;
}

int disk_leavecrit_mount() {
    if (g_sem_attached > 0 && g_mount_entered > 0 &&
        sem_call(sem_leavecrit_mount, "sem_leavecrit_mount")) {
        --g_mount_entered;
    }
    return 0;
}

// Example: a time-out of 60 with `retry` 3 and `wait` 2 leaves 60 - 4 * 2 = 52. With a
// `check_interval` of 10 that makes 5 whole rounds, so `retry` becomes 4 and `wait` 10. The
// remaining 2 seconds are dropped.
PG_NMP_HOLDERS_CONF umount_wait_settings(const PG_NMP_HOLDERS_CONF& conf, int umountTimeout) {
    PG_NMP_HOLDERS_CONF waits = conf;
    waits.log = conf.check_log;
    const int remain = umountTimeout - (conf.retry + 1) * conf.wait;
    // The interval is tested before the division, which would otherwise divide by zero. When less
    // than one interval is left, a single round takes the remainder, but at least 1 second even if
    // `remain` is negative; JupWaitAccessStop() rejects a `wait` of 0 or less.
    if (conf.check_interval <= 0 || remain / conf.check_interval < 1) {
        waits.retry = 0;
        waits.wait = remain > 1 ? remain : 1;
    } else {
        // One less than the number of rounds, because a `retry` of n means n + 1 rounds in
        // JupWaitAccessStop().
        waits.retry = remain / conf.check_interval - 1;
        waits.wait = conf.check_interval;
    }
    return waits;
}

// The disk_ functions return 0 either way, so success is read from the counters. Comparing
// g_mount_entered before and after tells whether this very object entered, even when an outer one
// already had.
MountSection::MountSection(bool on) {
    if (!on) return;
    disk_sem_attach();
    attached_ = g_sem_attached > 0;
    const int before = g_mount_entered;
    disk_entercrit_mount();
    entered_ = g_mount_entered > before;
}

// The order matters: disk_leavecrit_mount() does nothing once g_sem_attached is down to 0, so
// detaching first could leave the section entered.
MountSection::~MountSection() {
    if (entered_) disk_leavecrit_mount();
    if (attached_) disk_sem_detach();
}

}  // namespace mdadmn

extern "C" {

// Trailing slashes are cut in the caller's own buffer: "/mnt/a//" becomes "/mnt/a", while "/"
// stays. JupMountAction() passes the field of its record, so its later mount command and table
// lookups use the shortened path.
BOOL createMountDir(char* lpMountDir) {
    if (lpMountDir == nullptr || lpMountDir[0] == '\0') return FALSE;
    size_t n = std::strlen(lpMountDir);
    while (n > 1 && lpMountDir[n - 1] == '/') lpMountDir[--n] = '\0';
    return mdadmn::make_dir(lpMountDir) ? TRUE : FALSE;
}

// Runs in a fixed order: refuse a point already mounted, make the directory, read the settings,
// check the file system if due, then mount with retries inside the section. After a failed command
// the mount table has the last word, so a mount that took effect anyway counts as success.
BOOL JupMountAction(PG_NMPINFO* lpPgNmpInfo, int* lpErrorno) {
    using namespace mdadmn;
    ADMN_LOG(MOXLOG_LEVEL_TRACE, "Enter");
    if (lpPgNmpInfo == nullptr) {
        set_code(lpErrorno, MDADMN_ERR_NULL);
        return FALSE;
    }
    PG_NMPINFO& nmp = *lpPgNmpInfo;
    char* mountPoint = nmp.nmp_sever_info.mountpoint;
    if (mountsinfo(mountPoint, 1)) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "mntpoint: %s already mounted.", mountPoint);
        set_code(lpErrorno, 0x270001);
        return FALSE;
    }
    if (!createMountDir(mountPoint)) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "mkdir error");
        set_code(lpErrorno, 0x270032);
        return FALSE;
    }
    int code = 0;
    const bool lock = mount_lock();
    ActiveSettings settings(nmp.mdalias, 0x240104, &code);
    if (!settings.ok()) {
        set_code(lpErrorno, code);
        return FALSE;
    }
    // A reference into the record held by `settings`, which therefore has to outlive every use of
    // `a`.
    const PG_ACTIVE_TIME& a = *settings.get();
    const bool xfs = std::strcmp(nmp.fstype, "xfs") == 0;
    bool checked = false;
    bool mounted = false;
    int error = MDADMN_OK;
    {
        // The check before the mount.
        const int timing = xfs ? 0 : a.fsckTiming;
        // Timing 0 means no check, 1 a check before each mount, 2 a check once enough mounts have
        // been counted. xfs is given 0 here and goes unchecked before the first mount attempt.
        bool run = false;
        if (timing == 1) {
            run = true;
        } else if (timing == 2) {
            // With an interval of 10, counting from 0, the first ten mounts see 0 to 9 and skip;
            // the eleventh sees 10 and checks. The count then goes to 0 and that mount makes it 1,
            // so the next check falls on the twenty-first. An unreadable count stays 0.
            int count = 0;
            get_fsck_count(nmp.mdalias, &count);
            run = count >= a.fsckInterval;
            ADMN_LOG(MOXLOG_LEVEL_INFO, "%s fsck! reginterval=%d, configed interval=%d",
                     run ? "Execute" : "Skip", count, a.fsckInterval);
        } else if (timing != 0) {
            ADMN_LOG(MOXLOG_LEVEL_WARNING, "fsck timing invaild: %0x", timing);
        }
        if (run) {
            if (!timed_check(&nmp, &code)) {
                ADMN_LOG(MOXLOG_LEVEL_ERROR, "fsck error: %0x", code);
                ADMN_EVENT(1, "", nmp.mdalias);
                set_code(lpErrorno, code);
                log_holders(nmp, "after  mount");
                ADMN_LOG(MOXLOG_LEVEL_TRACE, "Leave");
                return FALSE;
            }
            // Keeps the failure path below from checking a second time.
            checked = true;
            // Reset only after a passed check. A failed one has returned above with the count
            // untouched, so the next mount is still due for a check.
            if (timing == 2) set_fsck_count(nmp.mdalias, 0);
        }
    }
    log_holders(nmp, "before mount");

    PG_CMD_INFO cmd;
    // The configured program may carry its own arguments and is split into words; the type,
    // options, device and mount point are each added as one argument, unsplit.
    cmd.argv = words_of(a.mountPath);
    cmd.argv.insert(cmd.argv.end(), {"-t", nmp.fstype});
    if (nmp.option[0] != '\0') cmd.argv.insert(cmd.argv.end(), {"-o", nmp.option});
    cmd.argv.insert(cmd.argv.end(), {nmp.mdname, mountPoint});
    cmd.cmdid = CMD_KIND_MOUNT;
    cmd.timeout = a.mountTimeout;
    ADMN_LOG(MOXLOG_LEVEL_INFO, "command: %s", command_text(cmd).c_str());
    {
        // Held until the end of this block, across the retries, a check made after a failed mount
        // and the update of the count. The check before the mount has already run outside it.
        MountSection section(lock);
        // moxthread() reports through the `ret` of the record it is given, so each try works on a
        // fresh copy and `cmd` stays the untouched template.
        PG_CMD_INFO attempt = cmd;
        moxthread(&attempt);
        if (attempt.ret == MDADMN_OK) {
            ADMN_LOG(MOXLOG_LEVEL_INFO, "Mount success  <%s>", mountPoint);
            mounted = true;
        } else if (mountsinfo(mountPoint, 1)) {
            ADMN_LOG(MOXLOG_LEVEL_INFO, "actually mount success: %s", mountPoint);
            mounted = true;
        } else if (a.mountRetry == 0) {
            ADMN_LOG(MOXLOG_LEVEL_ERROR, "mount error: %s, configed retry: %d", mountPoint,
                     a.mountRetry);
            // With retries off there is no check either, and the command's own code is passed on
            // without the translation made after the retries.
            error = attempt.ret;
        } else {
            const int action = xfs ? a.xfsMountAction : a.mountaction;
            bool go_on = true;
            // A time-out leads straight to the retries without a check, as does a check that
            // already passed before the mount.
            if (action != 0 && !checked && attempt.ret != MDADMN_ERR_CMD_TIMEOUT) {
                ADMN_LOG(MOXLOG_LEVEL_INFO, "<%s> start fsck.", nmp.mdname);
                if (timed_check(&nmp, &code)) {
                    ADMN_LOG(MOXLOG_LEVEL_INFO, "<%s> fsck success.", nmp.mdname);
                } else if (mountsinfo(mountPoint, 1)) {
                    // The check can fail because the file system has become mounted in the
                    // meantime; that is the wanted result, so the retries are skipped.
                    ADMN_LOG(MOXLOG_LEVEL_INFO, "actually mount success: %s", mountPoint);
                    mounted = true;
                    go_on = false;
                } else {
                    ADMN_LOG(MOXLOG_LEVEL_ERROR, "fsck error: %0x", code);
                    ADMN_EVENT(1, "", nmp.mdalias);
                    error = code;
                    go_on = false;
                }
            }
            for (int retry = 1; go_on && retry <= a.mountRetry; ++retry) {
                ADMN_LOG(MOXLOG_LEVEL_INFO, "mount retry start: %d", retry);
                attempt = cmd;
                moxthread(&attempt);
                if (attempt.ret == MDADMN_OK) {
                    ADMN_LOG(MOXLOG_LEVEL_INFO, "mount success: %s, retry: %d", mountPoint, retry);
                    mounted = true;
                    break;
                }
                if (mountsinfo(mountPoint, 1)) {
                    ADMN_LOG(MOXLOG_LEVEL_INFO, "actually mount success: %s, retry: %d", mountPoint,
                             retry);
                    mounted = true;
                    break;
                }
                if (attempt.ret == MDADMN_ERR_CMD_TIMEOUT) {
                    ADMN_LOG(MOXLOG_LEVEL_ERROR, "mount %s timeout(retry: %d)", mountPoint, retry);
                }
            }
            // Reached with the outcome still open, so the last attempt alone decides the code;
            // earlier time-outs do not count here, unlike in JupUmountAction().
            if (go_on && !mounted) {
                if (attempt.ret == MDADMN_ERR_CMD_TIMEOUT) {
                    ADMN_LOG(MOXLOG_LEVEL_ERROR, "mount: %s timeout", mountPoint);
                    error = 0x240108;
                } else if (attempt.ret == MDADMN_ERR_CMD_FAILED) {
                    ADMN_LOG(MOXLOG_LEVEL_ERROR, "mount: %s command error", mountPoint);
                    error = 0x240111;
                } else {
                    ADMN_LOG(MOXLOG_LEVEL_ERROR, "mount %s error(ret: %x)", mountPoint,
                             attempt.ret);
                    error = attempt.ret;
                }
            }
        }
        // Tests the configured timing, not the one adjusted for xfs, so xfs mounts are counted
        // too.
        if (mounted && a.fsckTiming == 2) {
            int count = 0;
            get_fsck_count(nmp.mdalias, &count);
            set_fsck_count(nmp.mdalias, count + 1);
        }
        log_holders(nmp, "after  mount");
    }
    set_code(lpErrorno, mounted ? MDADMN_OK : error);
    ADMN_LOG(MOXLOG_LEVEL_TRACE, "Leave");
    return mounted ? TRUE : FALSE;
}

BOOL JupMoxRelPath(const char* mountPoint, const char* relPath, int timeout, int* lpErrorno) {
    using namespace mdadmn;
    if (mountPoint == nullptr || relPath == nullptr) {
        set_code(lpErrorno, MDADMN_ERR_NULL);
        return FALSE;
    }
    PG_CMD_INFO cmd;
    cmd.argv = words_of(relPath);
    cmd.argv.push_back(mountPoint);
    cmd.cmdid = CMD_KIND_RELPATH;
    cmd.timeout = timeout;
    moxthread(&cmd);
    if (cmd.ret == MDADMN_OK) {
        ADMN_LOG(MOXLOG_LEVEL_INFO, "moxrelpath success: %s", mountPoint);
        set_code(lpErrorno, MDADMN_OK);
        return TRUE;
    }
    ADMN_LOG(MOXLOG_LEVEL_ERROR, "moxrelpath failed: %x", cmd.ret);
    // Only a time-out gets a code of its own; other failures pass through as the command returned
    // them.
    set_code(lpErrorno, cmd.ret == MDADMN_ERR_CMD_TIMEOUT ? 0x240110 : cmd.ret);
    return FALSE;
}

// Makes up to `retry` + 1 rounds and returns as soon as the access check gives 0. With `retry` 4
// and `wait` 10 it sleeps at most 50 seconds. The caller is not told whether access stopped.
// `conf` is a copy, so its caller's settings stay as they were.
void JupWaitAccessStop(const char* lpNmpPath, const char* timing, const char* mount_point,
                       PG_NMP_HOLDERS_CONF conf) {
    // A negative `wait` would turn into an enormous number of seconds in the cast to unsigned for
    // sleep().
    if (conf.wait <= 0 || conf.retry < 0) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "JupWaitAccessStop invalid argument. (wait=%d, retry=%d)",
                 conf.wait, conf.retry);
        return;
    }
    for (int round = 0; round <= conf.retry; ++round) {
        if (JupChkMntPntAccess(mount_point, conf.check_busy == 2, round, conf.retry) == 0) return;
        int holders = -1, code = 0;
        TarvosCheckNmpHolders(lpNmpPath, timing, 0, &conf, -1, &holders, &code);
        sleep(static_cast<unsigned>(conf.wait));
    }
}

// Tries the unmount once, then up to `umountRetry` times more, watching the mount table and the
// device's holders between tries. Success can come from the command itself or from finding the
// point gone and its holders released.
BOOL JupUmountAction(PG_NMPINFO* lpPgNmpInfo, int* lpErrorno) {
    using namespace mdadmn;
    ADMN_LOG(MOXLOG_LEVEL_TRACE, "Enter");
    if (lpPgNmpInfo == nullptr) {
        set_code(lpErrorno, MDADMN_ERR_NULL);
        return FALSE;
    }
    PG_NMPINFO& nmp = *lpPgNmpInfo;
    const char* mountPoint = nmp.nmp_sever_info.mountpoint;
    const char* device = nmp.mdname;
    if (mount_point_counts(mountPoint, 2) < 1) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "mntpoint: %s not mounted.", mountPoint);
        set_code(lpErrorno, 0x240106);
        return FALSE;
    }
    PG_NMP_HOLDERS_CONF conf{1, 3, 1, 2, 1, 10, 1, 1};
    int code = 0;
    if (!TarvosGetConfCheckNmpHolders(nmp.mdalias, &conf, &code)) {
        ADMN_LOG(MOXLOG_LEVEL_WARNING, "Get CheckNmpHolders config information error(ret: %x)",
                 code);
    }
    ADMN_LOG(MOXLOG_LEVEL_INFO, "mount_point_counts: %d", mount_point_counts(mountPoint, 2));
    int before = -1;
    if (!TarvosCheckNmpHolders(device, "before umount", 0, &conf, -1, &before, &code)) {
        ADMN_LOG(MOXLOG_LEVEL_WARNING,
                 "Get %s holder count error(ret: %x), and then it will be not used!", device, code);
        // -1 stands for an unknown count; `released` then goes by the mount table alone.
        before = -1;
    }
    const bool lock = mount_lock();
    // The first call passes no buffer and is there for the size; a failure with 0x31000D is let
    // through, and the second call then fetches the record.
    uint32_t size = 0;
    if (!TarvosGetDeactiveTimeoutValue(nmp.mdalias, nullptr, &size, &code) && code != 0x31000D) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "Get NMP deactive config information error(ret: %x)", code);
        set_code(lpErrorno, 0x240104);
        return FALSE;
    }
    // Never smaller than the structure itself, so its fields lie inside the buffer even if a
    // smaller size was reported. `d` points into it and must not outlive it.
    std::vector<char> buffer(std::max<size_t>(size, sizeof(PG_DEACTIVE_TIME)));
    auto* d = reinterpret_cast<LPPG_DEACTIVE_TIME>(buffer.data());
    if (!TarvosGetDeactiveTimeoutValue(nmp.mdalias, d, &size, &code)) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "Get NMP deactive config information error(ret: %x)", code);
        set_code(lpErrorno, 0x240104);
        return FALSE;
    }
    const bool kill_mode = d->umountAction != nullptr && std::strcmp(d->umountAction, "kill") == 0;
    PG_CMD_INFO cmd;
    cmd.argv = words_of(d->umountPath);
    cmd.argv.push_back(mountPoint);
    cmd.cmdid = CMD_KIND_UMOUNT;
    cmd.timeout = d->umountTimeout;

    // Held until the function returns, so other resources' serialised commands also wait through
    // the sleeps and retries below.
    MountSection section(lock);
    bool done = false, timed_out = false;
    PG_CMD_INFO attempt = cmd;
    moxthread(&attempt);
    if (attempt.ret == MDADMN_OK) {
        ADMN_LOG(MOXLOG_LEVEL_INFO, "Umount %s success", mountPoint);
        done = true;
    } else if (attempt.ret == MDADMN_ERR_CMD_TIMEOUT) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "umount %s timeout", mountPoint);
        ADMN_EVENT(46, nmp.mdalias);
        timed_out = true;
    } else if (attempt.ret == MDADMN_ERR_CMD_FAILED) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "umount %s command error", mountPoint);
    } else {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "umount %s error (ret: %x)", mountPoint, attempt.ret);
    }
    // Gone from the mount table, and its holders too as far as they are counted.
    auto released = [&](const char* timing) {
        int now = -1;
        if (!TarvosCheckNmpHolders(device, timing, 1, &conf, before, &now, &code)) now = -1;
        // With 3 holders before, a count of 2 passes and 3 does not. A disabled check, an unknown
        // or zero starting count and a failed recount all pass, leaving the decision to the mount
        // table.
        return conf.check == 0 || before < 1 || now < 1 || now < before;
    };
    const PG_NMP_HOLDERS_CONF waits = umount_wait_settings(conf, d->umountTimeout);
    for (int retry = 1; !done && retry <= d->umountRetry; ++retry) {
        if (d->umountInterval > 0) sleep(static_cast<unsigned>(d->umountInterval));
        ADMN_LOG(MOXLOG_LEVEL_INFO, "ummount retry start: %d", retry);
        // Looked at before another command is run, since the previous try may have taken effect
        // late. That is why the log names `retry` - 1.
        if (mount_point_counts(mountPoint, 2) == 0) {
            ADMN_LOG(MOXLOG_LEVEL_INFO, "mount_point_counts: %d", 0);
            if (released("checking")) {
                ADMN_LOG(MOXLOG_LEVEL_INFO, "unmount ok: %s, retry: %d", mountPoint, retry - 1);
                done = true;
                break;
            }
        }
        // Runs before each retry but not before the first unmount. Its failure is only logged, and
        // the unmount is tried regardless.
        if (kill_mode) {
            char* install = nullptr;
            int r = 0;
            TarvosGetMOXInstallPath(&install, &r);
            ADMN_LOG(MOXLOG_LEVEL_INFO, "TarvosGetMOXInstallPath ret: %x", r);
            const std::string rel = std::string(install != nullptr ? install : "") + "/" +
                                    (d->relPath ? d->relPath : "");
            std::free(install);
            JupMoxRelPath(mountPoint, rel.c_str(), d->relPathTimeout, &r);
            ADMN_LOG(MOXLOG_LEVEL_INFO, "moxrelpath ret: %x", r);
        }
        attempt = cmd;
        moxthread(&attempt);
        if (attempt.ret == MDADMN_OK) {
            ADMN_LOG(MOXLOG_LEVEL_INFO, "umount %s success (retry: %d)", mountPoint, retry);
            done = true;
            break;
        }
        if (attempt.ret == MDADMN_ERR_CMD_TIMEOUT) {
            ADMN_LOG(MOXLOG_LEVEL_ERROR, "umount %s timeout (retry: %d)", mountPoint, retry);
            ADMN_EVENT(46, nmp.mdalias);
            timed_out = true;
            // Skips the waits below; the next round starts with the configured interval.
            continue;
        }
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "umount %s error (retry: %d)", mountPoint, retry);
        // When the point has left the table, only the holders need time, or a plain sleep stands
        // in if their check is off. When it is still listed, the wait is for processes to stop
        // using it. Either way the next round judges the result.
        const int listed = mount_point_counts(mountPoint, 2);
        if (listed == 0) {
            if (conf.check == 0) {
                if (d->umountTimeout > 0) sleep(static_cast<unsigned>(d->umountTimeout));
            } else {
                int now = -1;
                TarvosCheckNmpHolders(device, "waiting for completion", 1, &waits, before, &now,
                                      &code);
            }
        } else if (listed > 0 && conf.check != 0 && conf.check_busy != 0) {
            PG_NMP_HOLDERS_CONF busy = waits;
            // Without kill mode the value 2, which makes JupWaitAccessStop() pass true to the
            // access check, is lowered to 1.
            if (!kill_mode) busy.check_busy = 1;
            JupWaitAccessStop(device, "some process accessing", mountPoint, busy);
        }
    }
    int error = MDADMN_OK;
    if (!done) {
        // A time-out in any attempt outranks the last result: a first try that timed out followed
        // by a command error gives 0x240109, not 0x240112.
        error = attempt.ret == MDADMN_ERR_CMD_TIMEOUT || timed_out ? 0x240109
                : attempt.ret == MDADMN_ERR_CMD_FAILED             ? 0x240112
                                                                   : attempt.ret;
        if (mount_point_counts(mountPoint, 2) == 0 && released("the last check")) {
            ADMN_LOG(MOXLOG_LEVEL_INFO, "unmount ok: %s, retry: %d", mountPoint, d->umountRetry);
            done = true;
        }
    }
    if (done) {
        // Mounts stacked on the same point go too.
        for (int n = mount_point_counts(mountPoint, 2); n > 0; --n) {
            // The number of extra runs is fixed by the count taken at the start, so the loop ends
            // even if a command fails. Their results do not change the reported success.
            PG_CMD_INFO more = cmd;
            moxthread(&more);
        }
    }
    int after = -1;
    TarvosCheckNmpHolders(device, "after  umount", 0, &conf, -1, &after, &code);
    set_code(lpErrorno, done ? MDADMN_OK : error);
    ADMN_LOG(MOXLOG_LEVEL_TRACE, "Leave");
    return done ? TRUE : FALSE;
}

}  // extern "C"
