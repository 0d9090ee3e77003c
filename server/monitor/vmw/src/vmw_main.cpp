// moxvmw: the resident VM monitor. The started process checks its start-up (settings, the
// status driver's init) and forks the daemon, ending at once with 0. The daemon registers
// its process id for the monitor, then a status thread reads the VM's state once per
// interval, each reading under the resource's request time-out, while the main thread
// writes the result and its message into the monitor's record whenever it changes, and
// reports a reading still running after the polling time-out (less the margin) as 13.
// SIGUSR1 ends both loops; the status thread is joined before the driver and the record
// go, which its reading (bounded by the request time-out) and its interval wait allow.
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/times.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "cs_daemon.h"
#include "cs_signals.h"
#include "moxlog.h"
#include "moxlog_event.h"
#include "moxxml.h"
#include "shmrm.h"
#include "vm_call.h"
#include "vmw.h"
#include "vmw_event_ids.h"

#include "cs_text.h"
VMW_PARAM stParam;

namespace {

constexpr const char* kType = "vmw";
const char gpVmname[VMW_TYPE_COUNT][16] = {"esx", "kvm", "xenserver"};

using PFUNC = int (*)();
struct DriverRow {
    PFUNC init, status, term;
    // For a reading that ends its own work at the request time-out and then gives 13: the
    // seconds it may take past that time-out. Its worker's deadline lies beyond them, so
    // the 13 comes from the reading, after what it ran has gone, and the deadline only
    // catches a reading that fails to end. 0: the reading may hang in its library, and
    // the deadline is the request time-out.
    int own_end;
};
const DriverRow gFunc[VMW_TYPE_COUNT] = {
    {esx_vmw_init, esx_vmw_getstatus, esx_vmw_term, VMW_ESX_END_SECONDS},
    {kvm_vmw_init, kvm_vmw_getstatus, kvm_vmw_term, 0},
    {xensrv_vmw_init, xensrv_vmw_getstatus, xensrv_vmw_term, 0},
};

struct VMW_CONFIG {
    char inspath[1024];
    int32_t interval;
    int32_t timeout;
    int32_t margin;
    int32_t delayrate;
    int32_t stacksize;
    int32_t startway;
    std::atomic<bool> running{false};  // the status thread has not ended
    std::mutex mutex;
    int result = 0;
    clock_t starttick = 0;
};
VMW_CONFIG gvmwconfig;

std::atomic<bool> gTermFlag{false};
long gClockTick = 100;
int giLoadPolicyFlag = 0;
bool gConfigLoaded = false;
LOGLIB_OBJ* gLogHandle = nullptr;
bool gShmrmFlag = false;

clock_t now_ticks() {
    return xmllib_times(nullptr);
}

void vmw_set_shmmsg(int result, const char* text) {
    char buf[128] = {};
    cs::copy_field(buf, text);
    if (int r = shmrm_setdescript(nullptr, kType, stParam.pmonname, buf, sizeof buf); r != 0)
        VMWTRACE(1, "shmrm_setdescript() failed. (ret=%d %s/%s/%s/%d)", r, kType, stParam.pmonname,
                 buf, static_cast<int>(sizeof buf));
    if (result == -1) return;
    if (int r = shmrm_setmonret(kType, stParam.pmonname, result); r != 0)
        VMWTRACE(1, "shmrm_setmonret() failed. (ret=%d %s/%s/%d)", r, kType, stParam.pmonname,
                 result);
}

void init_failed() {
    if (gShmrmFlag && stParam.pmonname != nullptr)
        vmw_set_shmmsg(VMW_INIT_ERROR, "initialize error occured.");
}

int xmlinit() {
    if (xmllib_init(kType) != 0) return 1;
    const std::pair<const char*, int> policies[] = {{"all", 8}, {"rm", 4}, {"vmw", 2}, {"vm", 1}};
    for (const auto& [name, flag] : policies) {
        if (xmllib_load_policy(name) != 0) return 1;
        giLoadPolicyFlag |= flag;
    }
    if (xmllib_load_config() != 0) return 1;
    gConfigLoaded = true;
    return 0;
}

void vmw_unload_policy() {
    const std::pair<const char*, int> policies[] = {{"vm", 1}, {"vmw", 2}, {"rm", 4}, {"all", 8}};
    for (const auto& [name, flag] : policies) {
        if (!(giLoadPolicyFlag & flag)) continue;
        if (int r = xmllib_unload_policy(name); r != 0)
            VMWTRACE(2, "fail to unload %s.pol policy .ret:%d", name, r);
        giLoadPolicyFlag &= ~flag;
    }
    if (gConfigLoaded) {
        if (int r = xmllib_unload_config(); r != 0)
            VMWTRACE(2, "fail to unload mox.conf .ret:%d", r);
        gConfigLoaded = false;
    }
}

int get_int(const std::string& path, int32_t* v) {
    int size = sizeof *v;
    const int r = xmllib_get_value(path.c_str(), MOXXML_VALUE_INT, v, &size);
    if (r != 0) VMWTRACE(1, "xmllib_get_value(%s, %d)failed.", path.c_str(), r);
    return r;
}

int get_str(const std::string& path, char* buf, int cap) {
    int size = cap;
    const int r = xmllib_get_value(path.c_str(), MOXXML_VALUE_STRING, buf, &size);
    if (r != 0) VMWTRACE(1, "xmllib_get_value(%s, %d)failed.", path.c_str(), r);
    return r;
}

void loginit() {
    int32_t level = 4, size = 1000000;
    int sz = sizeof level;
    if (xmllib_get_value("/root/vmw/log/level", MOXXML_VALUE_INT, &level, &sz) != 0) level = 4;
    sz = sizeof size;
    if (xmllib_get_value("/root/vmw/log/size", MOXXML_VALUE_INT, &size, &sz) != 0) size = 1000000;
    if (log_init(kType, &gLogHandle, level, size, nullptr) != 0) gLogHandle = nullptr;
}

bool CheckParam(int argc, char** argv) {
    std::memset(&stParam, 0, sizeof stParam);
    stParam.action = -1;
    stParam.vmtype = -1;
    if (argc != 4) {
        VMWTRACE(1, "invalid parameter, %d", argc);
        return false;
    }
    bool monitor = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--monitor") == 0 && !monitor) {
            monitor = true;
        } else if (std::strcmp(argv[i], "-n") == 0 && stParam.pmonname == nullptr && i + 1 < argc) {
            const char* name = argv[++i];
            if (name[0] == '-' || std::strlen(name) > 32) {
                VMWTRACE(1, "invalid parameter. monname=[%s],[%s] ", argv[i - 1], name);
                return false;
            }
            stParam.pmonname = name;
        } else {
            VMWTRACE(1, "invalid parameter");
            return false;
        }
    }
    if (!monitor || stParam.pmonname == nullptr) {
        VMWTRACE(1, "invalid parameter");
        return false;
    }
    return true;
}

int ReadConfig() {
    const std::string mon = std::string("/root/monitor/vmw@") + stParam.pmonname + "/";
    if (get_str(mon + "parameters/object", stParam.prscname, sizeof stParam.prscname) != 0)
        return 1;
    const std::string rsc = std::string("/root/resource/vm@") + stParam.prscname + "/parameters/";
    if (get_int(rsc + "vmtype", &stParam.vmtype) != 0) {
        stParam.vmtype = -1;
        return 1;
    }
    if (stParam.vmtype < 0 || stParam.vmtype >= VMW_TYPE_COUNT) {
        VMWTRACE(1, "vmtype(%d) is invalid", stParam.vmtype);
        stParam.vmtype = -1;
        return 1;
    }
    if (get_int(rsc + "reqtimeout", &stParam.reqtimeout) != 0) return 1;
    if (get_int(rsc + "execretry", &stParam.execretry) != 0) stParam.execretry = 5;
    if (get_str("/root/all/path", gvmwconfig.inspath, sizeof gvmwconfig.inspath) != 0 ||
        get_int(mon + "polling/interval", &gvmwconfig.interval) != 0 ||
        get_int(mon + "polling/timeout", &gvmwconfig.timeout) != 0 ||
        get_int(mon + "margin", &gvmwconfig.margin) != 0 ||
        get_int("/root/cluster/delaywarn/monitor", &gvmwconfig.delayrate) != 0 ||
        get_int("/root/rm/thread/stacksize", &gvmwconfig.stacksize) != 0 ||
        get_int(mon + "way/start", &gvmwconfig.startway) != 0)
        return 1;
    std::snprintf(stParam.monhost, sizeof stParam.monhost, "127.0.0.1");
    return 0;
}

void vmw_signal_handler(int sig) {
    if (sig == SIGUSR1) {
        gTermFlag = true;
        VMWTRACE(4, "end daemon.(%d).", static_cast<int>(getpid()));
    } else {
        VMWTRACE(2, "ignore signal.(%d)", sig);
    }
}

// Sleeps a second at a time until more than n seconds of ticks have passed since the
// wait began, counting each step's whole length.
void vmw_monitor_interval(int n) {
    if (n < 0) return;
    VMWTRACE(8, "wait=%d", n);
    const clock_t limit = static_cast<clock_t>(n) * gClockTick;
    clock_t sum = 0;
    clock_t prev = now_ticks();
    for (;;) {
        const clock_t now = now_ticks();
        sum += now - prev;
        prev = now;
        if (sum > limit || gTermFlag) return;
        sleep(1);
    }
}

intptr_t run_status(void* fn) {
    return reinterpret_cast<PFUNC>(fn)();
}

// A reading past its deadline is left running, not cancelled. While this many of them
// still hang no further one is started, so that a hypervisor that never answers does not
// pile up a thread (and its connection) per request time-out; the result stays 13.
constexpr int kMaxLeftRunning = 3;

bool too_many_left_running() {
    static bool traced = false;
    const int limit = stParam.reqtimeout > 1 ? stParam.reqtimeout : 1;
    for (int waited = 0; vmcmn::workers_left_running() >= kMaxLeftRunning; ++waited) {
        if (waited >= limit || gTermFlag) {
            if (!traced)
                VMWTRACE(2, "%d readings still running; no further one is started.",
                         vmcmn::workers_left_running());
            traced = true;
            return true;
        }
        sleep(1);
    }
    traced = false;
    return false;
}

int timed_status() {
    if (too_many_left_running()) return VMW_TIMEOUT;
    const DriverRow& row = gFunc[stParam.vmtype];
    const vmcmn::CallResult r = vmcmn::call_with_deadline(
        run_status, nullptr, reinterpret_cast<void*>(row.status), stParam.reqtimeout + row.own_end);
    if (r.end == vmcmn::CallEnd::timed_out) {
        VMWTRACE(1, "pthread_cond_timedwait() timeout");
        return VMW_TIMEOUT;
    }
    if (r.end != vmcmn::CallEnd::done) {
        VMWTRACE(1, "pthread_create() err %d", r.error);
        return VMW_STATUS_ERROR;
    }
    return static_cast<int>(r.value);
}

clock_t timeout_ticks() {
    return static_cast<clock_t>(gvmwconfig.timeout - gvmwconfig.margin) * gClockTick;
}

void* vmw_getstatus(void*) {
    const clock_t tout = timeout_ticks();
    const clock_t delay =
        static_cast<clock_t>(std::lround(static_cast<double>(tout) * gvmwconfig.delayrate / 100.0));
    {
        std::lock_guard lock(gvmwconfig.mutex);
        gvmwconfig.result = 0;
    }
    while (!gTermFlag) {
        clock_t begin = now_ticks();
        if (begin == 0) begin = 1;
        {
            std::lock_guard lock(gvmwconfig.mutex);
            gvmwconfig.starttick = begin;
        }
        const int r = timed_status();
        const clock_t took = now_ticks() - begin;
        {
            std::lock_guard lock(gvmwconfig.mutex);
            gvmwconfig.result = r;
        }
        if (r == VMW_TIMEOUT) continue;  // the next reading at once
        if (r != VMW_RUNNING && r != VMW_NOT_RUNNING && took >= delay && took < tout) {
            VMWTRACE(2, "delay.(%d/%d)", static_cast<int>(took), static_cast<int>(tout));
            moxlog::event(gLogHandle, vmw_ev::delay, __FILE__, __LINE__, __func__, stParam.pmonname,
                          gvmwconfig.timeout, static_cast<int>(gClockTick), static_cast<int>(took),
                          gvmwconfig.delayrate);
        }
        vmw_monitor_interval(gvmwconfig.interval);
    }
    VMWTRACE(4, "end daemon.(pid=%d)", static_cast<int>(getpid()));
    gvmwconfig.running = false;
    return nullptr;
}

const char* result_text(int r) {
    switch (r) {
        case VMW_RUNNING:
            return "monitor success, virtual machine is running.";
        case VMW_NOT_RUNNING:
            return "monitor success, virtual machine is not running.";
        case VMW_STATUS_ERROR:
            return "failed to get virtual machine status.";
        case VMW_TIMEOUT:
            return "timeout occured.";
        default:
            return nullptr;
    }
}

int vmw_function() {
    const clock_t tout = timeout_ticks();
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setscope(&attr, PTHREAD_SCOPE_SYSTEM);
    pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
    if (gvmwconfig.stacksize > 0) pthread_attr_setstacksize(&attr, gvmwconfig.stacksize);
    pthread_t tid;
    gvmwconfig.running = true;
    if (int e = pthread_create(&tid, &attr, vmw_getstatus, nullptr); e != 0) {
        pthread_attr_destroy(&attr);
        gvmwconfig.running = false;
        VMWTRACE(1, "pthread_create() err %d", e);
        vmw_set_shmmsg(-1, "initialize error occured.");
        return 1;
    }
    pthread_attr_destroy(&attr);
    int written = -1;
    while (!gTermFlag) {
        int r;
        clock_t start;
        {
            std::lock_guard lock(gvmwconfig.mutex);
            r = gvmwconfig.result;
            start = gvmwconfig.starttick;
        }
        if (r != VMW_RUNNING && r != VMW_NOT_RUNNING && start > 0 && now_ticks() - start >= tout) {
            VMWTRACE(2, "timeout.(%u/%d)", static_cast<unsigned>(now_ticks() - start),
                     static_cast<int>(tout));
            r = VMW_TIMEOUT;
        }
        if (r != written && r != 0) {
            VMWTRACE(4, "status changed: %#x->%#x", written < 0 ? 0 : written, r);
            if (const char* text = result_text(r))
                vmw_set_shmmsg(r, text);
            else
                VMWTRACE(1, "unkown error.(err=%d)", r);
            written = r;
        }
        vmw_monitor_interval(1);
    }
    const clock_t begin = now_ticks();
    while (gvmwconfig.running) {
        if (now_ticks() - begin >= tout) {
            VMWTRACE(2, "timeout.(%u/%d)", static_cast<unsigned>(now_ticks() - begin),
                     static_cast<int>(tout));
            // Still in a reading, which ends by its own time-out: it is waited for all the
            // same, since it uses the driver and the record that the end releases.
            pthread_join(tid, nullptr);
            return VMW_TIMEOUT;
        }
        sleep(1);
    }
    pthread_join(tid, nullptr);
    return written;
}

void vmw_term() {
    if (stParam.vmtype >= 0 && stParam.vmtype < VMW_TYPE_COUNT && gFunc[stParam.vmtype].term) {
        if (int r = gFunc[stParam.vmtype].term(); r != 0)
            VMWTRACE(1, "vm(%s)'s termination is failed, ret:%d", gpVmname[stParam.vmtype], r);
    }
    if (gShmrmFlag) shmrm_detach();
    gShmrmFlag = false;
    vmw_unload_policy();
    if (int r = xmllib_term(); r != 0) VMWTRACE(1, "xmllib term failed.ret:%d", r);
    if (gLogHandle != nullptr) log_term(gLogHandle);
    gLogHandle = nullptr;
}

// In the daemon: the starter's streams let go, signals, the working directory, and the
// registration of its process id.
bool become_daemon() {
    cs::detach_standard_streams();
    signal(SIGALRM, SIG_IGN);
    signal(SIGHUP, SIG_IGN);
    signal(SIGPIPE, SIG_IGN);
    signal(SIGCHLD, SIG_IGN);
    // SIGUSR1 is taken by a thread of its own, so its handler may log.
    cs::on_signal(SIGUSR1, vmw_signal_handler);
    if (int rc = cs::take_signals_in_one_thread({SIGUSR1}); rc != 0)
        VMWTRACE(1, "signal thread failed. (err=%d)", rc);
    umask(0);
    const std::string bin = std::string(gvmwconfig.inspath) + "/bin";
    if (chdir(bin.c_str()) != 0)
        VMWTRACE(1, "daemon() failed, (path=%s, err=%d, %s)", bin.c_str(), errno,
                 std::strerror(errno));
    const pid_t self = getpid();
    if (int r = shmrm_setmonpid(kType, stParam.pmonname, self); r != 0) {
        VMWTRACE(1, "shmrm_setmonpid() failed, (type=%s,mon=%s,pid=%d)", kType, stParam.pmonname,
                 static_cast<int>(self));
        return false;
    }
    const long tck = cs::tick_rate();
    gClockTick = tck > 0 ? tck : 100;
    return true;
}

}  // namespace

void VmwTrace(int level, const char* file, int line, const char* func, const char* format, ...) {
    if (gLogHandle == nullptr) return;
    char text[1024];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    if (stParam.pmonname != nullptr && stParam.pmonname[0] != '\0')
        log_trace(gLogHandle, level, file, line, func, "%-8s: %s", stParam.pmonname, text);
    else
        log_trace(gLogHandle, level, file, line, func, "%s", text);
}

int vmw_get_rsc_str(const char* key, char* buf, int size) {
    return get_str(std::string("/root/resource/vm@") + stParam.prscname + "/parameters/" + key, buf,
                   size);
}

int main(int argc, char** argv) {
    if (xmlinit() != 0) {
        vmw_unload_policy();
        xmllib_term();
        return 1;
    }
    loginit();
    VMWTRACE(4, "start-()");
    if (shmrm_attach() == 0)
        gShmrmFlag = true;
    else
        VMWTRACE(2, "shmrm_attach failed.");
    bool ok = true;
    if (getuid() != 0) {
        VMWTRACE(1, "not root user.(uid=%d)", static_cast<int>(getuid()));
        ok = false;
    }
    ok = ok && CheckParam(argc, argv) && ReadConfig() == 0;
    if (ok) {
        PFUNC init = gFunc[stParam.vmtype].init;
        const int r = init ? init() : 1;
        if (r != 0) {
            VMWTRACE(1, "vm(%s)'s initialization failed, ret:%d", gpVmname[stParam.vmtype], r);
            ok = false;
        }
    }
    if (ok) {
        const pid_t pid = fork();
        if (pid < 0) {
            VMWTRACE(1, "daemon() failed, (err=%d, %s)", errno, std::strerror(errno));
            ok = false;
        } else if (pid > 0) {
            _exit(0);  // the starter's part ends here; the daemon carries on
        }
    }
    if (ok) ok = become_daemon();
    if (!ok) {
        init_failed();
        vmw_term();
        return 1;
    }
    vmw_function();
    vmw_term();
    return 0;
}
