// moxpm: start-up checks, creation of the IPC objects, the mode decision from the state a
// previous instance left in the common segment, and the end of a run.
#include <fcntl.h>
#include <signal.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>

#include "cs_daemon.h"
#include "cs_launch.h"
#include "cs_procstr.h"
#include "cs_signals.h"
#include "moxipc.h"
#include "pm.h"
#include "pm_xml.h"

pm_globals g_pm;
std::atomic<int> bstart{0};
std::atomic<int> bmonend{0};

namespace {

bool started = false;        // event "started" raised: the end raises "ended"
bool shutting_down = false;  // a whole run ends: configuration, streams and lock file go too
bool detach_ipc = false;     // a suspend keeps the segments for the resume
std::size_t ipc_step = 0;
int launcher_status = 0;  // what the start command returns: 0, or a mistake it was told
// The start command waits for the daemon's word on the start of its slots.
cs::Launch launch;
// Long enough for every slot's readiness wait; a start still going on after it is left to
// go on, as the command always did.
constexpr std::chrono::seconds launch_bound{90};

void tell_why_not() {
    // Without the event daemon no daemon of the cluster can log, and the slots end on it.
    if (cs_getprocid("moxevent", nullptr) == 0)
        pm_tell(
            "the event daemon moxevent is not running: start it first "
            "(moxmonp --event)\n");
}

// The start command's side: the daemon's word, or the bound (the start goes on).
[[noreturn]] void wait_for_daemon() {
    bool ended = false;
    const std::optional<cs::LaunchWord> word = launch.wait(launch_bound, &ended);
    if (!word && !ended) _exit(0);
    if (word && (word->kind == 'R' || (word->kind == 'F' && word->code == 0))) _exit(0);
    if (word && word->kind == 'I') {
        pm_tell("mox%s did not start; see log/pm.log.cur and log/%s.log.cur\n", word->what,
                word->what);
        tell_why_not();
        _exit(12);
    }
    const int code = word ? word->code : 12;
    pm_tell(
        "the cluster was not started (moxpm ended with %d); see "
        "log/pm.log.cur\n",
        code);
    tell_why_not();
    _exit(code);
}

// The daemon's side, once its slots were started: ready, or the first that ended before
// it was ready (one still not ready after its wait runs on, and the start goes on).
void tell_slots_started() {
    cs::LaunchWord word;
    word.kind = 'R';
    for (const pm_typelist& slot : g_pm.slots) {
        if (!slot.used() || slot.binit != BINIT_INITERR) continue;
        word.kind = 'I';
        std::snprintf(word.what, sizeof word.what, "%s", slot.type);
        break;
    }
    launch.tell(word);
}

// The end every run shares; registered first, so it runs after every other step.
void end_of_process(int& code) {
    if (!launch.told()) {
        cs::LaunchWord word;
        word.kind = 'F';
        word.code = code;
        launch.tell(word);
    }
    if (started) pm_event(pm_ev::ended);
    if (shutting_down) PMLOG(4, "pm shutting down");
    pm_logterm();
    if (!shutting_down) return;
    xmllib_term();
    std::fclose(stdin);
    std::fclose(stdout);
    std::fclose(stderr);
    rmlockf();
}

void raise_started() {
    pm_event(pm_ev::started);
    started = true;
}

void start_threads() {
    cs::at_finish([](int&) { end_elog_collections(); });
    pm_moninfo& mon = g_pm.mon;
    if (mon.type[0] != '\0' && mon.use != 0) {
        int ret = g_pm.monitor.start([](cs::Worker&) { monproc(); }, pm_worker_options());
        if (ret != 0) PMLOG(1, "pthread_create(monproc) failed(ret:%d,errno:%d)", ret, errno);
    } else {
        PMLOG(4, "monproc : not start");
    }
    int ret = g_pm.action.start([](cs::Worker&) { checkact(); }, pm_worker_options());
    if (ret != 0) PMLOG(1, "pthread_create(checkact) failed(ret:%d,errno:%d)", ret, errno);
}

[[noreturn]] void end_of_run() {
    for (pm_typelist& slot : g_pm.slots) {
        if (slot.used()) shmcm_setpinfo(slot.type, 0, "", 0, 0);
    }
    shmcm_setpinfo("pm", 0, "", 0, 0);
    int code = PM_ACT_STOP;
    char type[32] = {};
    if (shmcm_getaction(&code, type, nullptr) != 0) code = PM_ACT_STOP;
    shmcm_setactstat(4);
    pm_shutdown(code);
}

// Leaves the terminal that started it (unless "--gdb" is given) and takes the readiness
// signal on one thread.
void daemonise(int argc, char** argv) {
    if (argc > 1) {
        for (int i = 0; i < argc; ++i) {
            if (strcasecmp(argv[i], "--gdb") == 0) g_pm.nodaemon = 1;
        }
    }
    if (g_pm.nodaemon == 0) {
        // A start the launcher found mistakes in was told already: it does not wait.
        const bool waits = launcher_status == 0 && launch.open();
        pid_t pid = fork();
        if (pid > 0) {
            if (!waits) _exit(launcher_status);
            wait_for_daemon();
        }
        launch.become_daemon();
        if (pid < 0) {
            int error = errno;
            xmllib_init("pm");
            pm_loginit();
            raise_started();
            PMLOG(1, "fork(own) failed(errno:%d)", error);
            pm_event(pm_ev::start_failed);
            cs::finish(6);
        }
    }
    setsid();
    cs::detach_standard_streams();
    // Readiness of the started daemons; after the fork, which keeps no thread.
    cs::take_signals_in_one_thread({SIGUSR1});
    // Stopped and joined before the exit destroys what its handler wakes.
    cs::at_finish([](int&) { cs::stop_signal_thread(); });
}

// Opens the configuration and the log; a dummy configuration ends the run.
void open_configuration() {
    if (xmllib_init("pm") != 0) {
        pm_loginit();
        raise_started();
        pm_event(pm_ev::xml_init_failed);
        cs::finish(1);
    }
    int ret = xmllib_load_config();
    if (ret != 0) {
        pm_loginit();
        raise_started();
        if (ret == 6)
            pm_event(pm_ev::config_invalid);
        else
            pm_event(pm_ev::config_read_failed);
        cs::finish(15);
    }
    pm_loginit();
    PMLOG(4, "pm starting");

    int dummyconf = 0;
    ret = pm_get_int("/root/dummyconf", &dummyconf);
    if (ret != 0) {
        PMLOG(8, "xmllib_get_value(%s) failed(%d): ignore", "/root/dummyconf", ret);
        dummyconf = 0;
    }
    if (dummyconf != 0) {
        PMLOG(4, "dummyconf detected. pm exiting gracefully.");
        cs::finish(0);
    }
}

// Creates the cluster IPC objects, removed (or detached) at the end, and reads the
// settings into them.
void make_ipc_objects() {
    loadocwuse();
    int ret = createipc();
    if (ret != 0) {
        PMLOG(1, "createipc() failed(ret:%d)", ret);
        pm_event(pm_ev::start_failed);
        cs::finish(12);
    }
    ipc_step = cs::at_finish([](int&) {
        if (detach_ipc) {
            detachipc();
        } else {
            deleteipc();
        }
    });

    ret = loadinfo();
    if (ret != 0) {
        PMLOG(1, "loadinfo() failed(ret:%d)", ret);
        pm_event(pm_ev::config_read_failed);
        cs::finish(16);
    }
    ret = xmllib_unload_config();
    if (ret != 0) PMLOG(2, "xmllib_unload_config() failed(ret:%d)", ret);

    ret = reattachshm();
    if (ret != 0) {
        PMLOG(1, "reattachshm() failed(ret:%d)", ret);
        deleteipc();
        cs::cancel_finish(ipc_step);
        pm_event(pm_ev::start_failed);
        cs::finish(12);
    }
}

// What the launcher found wrong in the configuration was told on its standard error
// (pm_precheck.cpp). A server that ran it anyway would join as a standby that fails every
// group it should take over: this one ends before any daemon of the cluster starts, so
// the other servers never see it.
void refuse_mistaken_configuration() {
    if (launcher_status == 0) return;
    PMLOG(1, "configuration refused(ret:%d)", launcher_status);
    pm_event(pm_ev::start_failed);
    cs::finish(launcher_status);
}

// The mode of this run from the state a previous instance left: restart (re-adoption),
// resume or normal; an interrupted action is completed first.
void decide_mode() {
    int actstat = 1;
    if (shmcm_getactstat(&actstat) != 0) actstat = 1;
    if (actstat == 2) {
        PMLOG(4, "pm recovery(START_END)");
        g_pm.brestart = 1;
    } else if (actstat == 3) {
        // Ends the process unless there was nothing to complete while daemons still run.
        complete_interrupted_action();
    } else {
        shmcm_setactstat(0);
    }

    int code = 0;
    char type[32] = {};
    if (shmcm_getaction(&code, type, nullptr) != 0) {
        PMLOG(1, "shmcm_getaction() failed");
        // The objects stay as the failure found them.
        cs::cancel_finish(ipc_step);
        pm_event(pm_ev::start_failed);
        cs::finish(12);
    }
    if (g_pm.brestart != 0) {
        PMLOG(4, "MODE: restart (abnormal exit)");
    } else if (pm_suspend_code(code)) {
        PMLOG(1, "invalid action(SUSPEND)");
        detachipc();
        cs::cancel_finish(ipc_step);
        pm_event(pm_ev::start_failed);
        cs::finish(12);
    } else if (pm_resume_code(code)) {
        pm_event_str(pm_ev::cluster_resumed, code == 0x1000005 ? "command" : "internal");
        sem_set_cmdnotice();
        PMLOG(4, "MODE: resume (set cmdnotice)");
    } else {
        PMLOG(4, "MODE: normal (initialize ratio(1))");
        shmcm_setratio(1, 0);
    }
}

}  // namespace

void pm_shutdown(int action) {
    detach_ipc = pm_suspend_code(action);
    shutting_down = true;
    cs::finish(0);
}

int main(int argc, char** argv) {
    // The start command learns of the mistakes from the launcher; the daemon below ends on
    // them with log lines and events of its own.
    launcher_status = pm_precheck();
    g_pm.myppid = getpid();
    // SIGTERM ends the manager without clean-up: its daemons keep running for the next
    // instance.
    cs::ignore_daemon_signals(true);
    // The parent of the fork below leaves through _exit, which runs no step.
    cs::at_finish(end_of_process);

    daemonise(argc, argv);
    open_configuration();

    raise_started();
    if (!cs::running_as_root()) {
        PMLOG(1, "not super user(uid:%d)", static_cast<int>(getuid()));
        pm_event(pm_ev::start_failed);
        cs::finish(5);
    }

    int ret = checkexec();
    if (ret == 3) {
        PMLOG(1, "pm is already started");
        pm_event(pm_ev::already_running);
        cs::finish(3);
    }
    if (ret != 0) PMLOG(2, "checkexec() failed(ret:%d)", ret);

    if (int rc = pm_check_secret_files(); rc != 0) {
        pm_event(pm_ev::start_failed);
        cs::finish(rc);
    }
    pm_unkeyed_notice();

    ret = checkconf();
    if (ret != 0) {
        pm_event(pm_ev::server_not_named);
        cs::finish(ret);
    }
    refuse_mistaken_configuration();
    pm_split_guard_notice();

    make_ipc_objects();
    decide_mode();

    mklockf();
    clear_stop_failed_mark();
    if (g_pm.brestart != 0) {
        read_back_pinfo();
    } else {
        for (pm_typelist& slot : g_pm.slots) {
            if (slot.used()) shmcm_setpinfo(slot.type, 0, "", 0, 0);
        }
        shmcm_setactstat(1);
    }

    start_threads();
    start_slots();
    tell_slots_started();
    // An action taken meanwhile (or posted after an initialization error) owns the state;
    // overwriting its 3 would make a restarted manager re-adopt instead of complete it.
    int state = 1;
    if (shmcm_getactstat(&state) != 0 || state != 3) shmcm_setactstat(2);
    if (g_pm.brestart != 0) repost_pending_action();
    cs::release_start_up_pages();
    join_slots();
    end_of_run();
}
