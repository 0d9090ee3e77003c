// The monitor process's life: its state, the start-up sequence, the exit path and the
// terminating signals. The handlers only raise flags (a trace from inside one could wait
// forever on a lock the interrupted code holds); the code that sees a flag, in CheckSignal,
// writes the trace line and the description and, in the application variant, ends the run.
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common_internal.h"
#include "cs_text.h"
#include "moxcommon.h"
#include "moxxml.h"
#include "shmrm.h"
#ifdef MOXCOMMON_DB
#include "moxcommon_db.h"
#include "moxipc.h"
#endif

extern "C" {
char gmoxmodtype[MOXCOMMON_NAME_LEN];
char gmonname[MOXCOMMON_NAME_LEN];
char gshmbuf[MOXCOMMON_SHMBUF_LEN];
int gcommandflag;
char glogdir[MOXCOMMON_PATH_LEN];
char gmonpid[MOXCOMMON_NAME_LEN];
char ginstallpath[MOXCOMMON_PATH_LEN];
char glibpath[MOXCOMMON_PATH_LEN];
void* gplib;
int gloadlibflag;
LOGLIB_OBJ* ghtrace;
int gxmlinitflag;
volatile sig_atomic_t gsignalflag;
int gwaittime;
const char* gendmark;
int glogdetail;
LogQueue glogqueue;
#ifdef MOXCOMMON_DB
DB_MON_CFG gconfig;
int gratio = 1;
volatile sig_atomic_t gsigterm_flg;
pthread_mutex_t gmut_log = PTHREAD_MUTEX_INITIALIZER;
int gmut_start;
int gmonstatus;
#endif
}

namespace moxcommon {

volatile sig_atomic_t accepted_signal;
int signal_pipe[2] = {-1, -1};
#ifdef MOXCOMMON_DB
bool attached;
bool exited;
#endif

}  // namespace moxcommon

using moxcommon::accepted_signal;

namespace {

void reset_state(const char* type) {
    gmoxmodtype[0] = gmonname[0] = gshmbuf[0] = glogdir[0] = gmonpid[0] = '\0';
    std::memset(gmoxmodtype, 0, sizeof gmoxmodtype);
    std::memset(gmonname, 0, sizeof gmonname);
    std::memset(gshmbuf, 0, sizeof gshmbuf);
    std::memset(glogdir, 0, sizeof glogdir);
    std::memset(gmonpid, 0, sizeof gmonpid);
    std::memset(ginstallpath, 0, sizeof ginstallpath);
    std::memset(glibpath, 0, sizeof glibpath);
    gcommandflag = 0;
    gplib = nullptr;
    gloadlibflag = 0;
    ghtrace = nullptr;
    gxmlinitflag = 0;
    gsignalflag = 0;
    accepted_signal = 0;
    glogdetail = 0;
    memlog_term(&glogqueue);
    cs::copy_field(gmoxmodtype, type);
#ifdef MOXCOMMON_DB
    gratio = 1;
    gsigterm_flg = 0;
    gmut_start = 0;
    std::memset(&gconfig, 0, sizeof gconfig);
    gconfig.way_start = -1;
    moxcommon::attached = false;
    moxcommon::exited = false;
#endif
}

void end_xmllib() {
    if (!gxmlinitflag) return;
    if (int r = xmllib_term(); r != 0) MONTRACE(1, "terminate xmllib error(ret=%d)", r);
    gxmlinitflag = 0;
}

// Steps 8 to 16 of the start-up: everything that needs the policy and the configuration.
int load_settings() {
    if (int r = xmllib_load_policy(gmoxmodtype); r != 0) {
        MONTRACE(1, "xmllib_load_policy(%s) failed. (ret=%d)", gmoxmodtype, r);
        std::snprintf(gshmbuf, sizeof gshmbuf, MSG_INTERNAL, r);
        return GET_CONFIG_INFO_ERR;
    }
    auto unload_policy = [] {
        if (int r = xmllib_unload_policy(gmoxmodtype); r != 0)
            MONTRACE(1, "unload policy file error(ret=%d)", r);
    };
    if (int r = GetInstallPath(); r != 0) {
        MONTRACE(1, "get default install path error(ret=%d)", r);
        unload_policy();
        return GET_CONFIG_INFO_ERR;
    }
    if (int r = xmllib_load_config(); r != 0) {
        MONTRACE(1, "load config file error(ret=%d)", r);
        std::snprintf(gshmbuf, sizeof gshmbuf, MSG_INTERNAL, r);
        unload_policy();
        return GET_CONFIG_INFO_ERR;
    }
    if (int r = ReadConfig(); r != 0) {
        MONTRACE(1, "read config information error(ret=%d)", r);
        if (r == PARAM_ERR) std::memset(gmonname, 0, sizeof gmonname);
        if (int u = xmllib_unload_config(); u != 0)
            MONTRACE(1, "unload config file error(ret=%d)", u);
        unload_policy();
        return r;
    }
#ifdef MOXCOMMON_DB
    if (gconfig.way_start == 1 && gcommandflag != CMDFLAG_CRTTBL &&
        gcommandflag != CMDFLAG_DELTBL) {
        MONTRACE(4, "share memory: attach");
        if (int r = shmrm_attach(); r != 0) {
            MONTRACE(1, "attach share memory error(%d)", r);
            return r;
        }
        if (int r = shmcm_attach(); r != 0) {
            MONTRACE(1, "shmcm_attach error(%d)", r);
            shmrm_detach();
            return r;
        }
        moxcommon::attached = true;
    }
#endif
    if (int r = xmllib_unload_config(); r != 0) MONTRACE(1, "unload config file error(ret=%d)", r);
    unload_policy();
    if (int r = SetEnv(); r != 0) {
        MONTRACE(1, "set enviroment variable error(%d)", r);
        return r;
    }
    if (int r = InitLib(); r != 0) {
        MONTRACE(1, "initialize library error(%d)", r);
        return INIT_ERR;
    }
#ifdef MOXCOMMON_DB
    GetRatio(&gratio);
#endif
    return SUCCESS;
}

}  // namespace

extern "C" int InitFunc(const char* type, int argc, char** argv) {
    reset_state(type != nullptr ? type : "");
    SetSignal();
    int ret = SUCCESS;
    if (int r = xmllib_init(gmoxmodtype); r != 0) {
        std::snprintf(gshmbuf, sizeof gshmbuf, MSG_INTERNAL, r);
        ret = INIT_ERR;
    } else {
        gxmlinitflag = 1;
        if (TorvinLogOpen(gmoxmodtype) != 0) {
            ret = INIT_ERR;
        } else {
            if (init_memlog_queue(&glogqueue) != 0) {
#ifdef MOXCOMMON_DB
                ret = INIT_ERR;
#endif
            }
            if (ret == SUCCESS && CheckArg(argc, argv) != 0) {
                MONTRACE(1, "parameter error");
                ret = PARAM_ERR;
            }
            if (ret == SUCCESS && CheckUser() != 0) {
                MONTRACE(1, "not root user");
                ret = NOT_ROOT_ERR;
            }
            if (ret == SUCCESS) ret = load_settings();
        }
    }
    end_xmllib();
#ifdef MOXCOMMON_DB
    if (ret != SUCCESS) {
        ret = INIT_ERR;
        if (moxcommon::attached) {
            set_monret(INIT_ERR);
            set_descript(gshmbuf);
        }
    }
#endif
    MONTRACE(32, "exit-func(%d)", ret);
    return ret;
}

extern "C" int ExitFunc(void) {
#ifdef MOXCOMMON_DB
    if (moxcommon::exited) return 0;
    moxcommon::exited = true;
    int ret = 0;
    if (gconfig.way_start == 0) {
        WriteShmrm();
        end_xmllib();
    } else if (gconfig.way_start == 1) {
        if (moxcommon::attached) {
            if (int r = shmcm_detach(); r != 0) MONTRACE(1, "shmcm_detach error(%d)", r);
            ret = shmrm_detach();
            if (ret != 0) MONTRACE(1, "detach share memory error(%d)", ret);
            moxcommon::attached = false;
        }
    }
    if (glogdetail != 0) memlog_write_file(&glogqueue);
    TermLib();
    TorvinLogClose();
    memlog_term(&glogqueue);
    if (gmut_start == 1) {
        pthread_mutex_destroy(&gmut_log);
        gmut_start = 0;
    }
    return ret;
#else
    MONTRACE(8, "entry-func");
    WriteShmrm();
    end_xmllib();
    if (glogdetail != 0) memlog_write_file(&glogqueue);
    TermLib();
    TorvinLogClose();
    memlog_term(&glogqueue);
    return 0;
#endif
}

extern "C" void sigterm(int sig) {
    if (sig != SIGTERM || gsignalflag) return;
    gsignalflag = 1;
    accepted_signal = sig;
#ifdef MOXCOMMON_DB
    glogdetail = 1;
    gsigterm_flg = 1;
#endif
    if (moxcommon::signal_pipe[1] >= 0) {
        const char byte = 1;
        [[maybe_unused]] ssize_t n = write(moxcommon::signal_pipe[1], &byte, 1);
    }
}

extern "C" void SetSignal(void) {
    if (moxcommon::signal_pipe[0] < 0 && pipe2(moxcommon::signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        moxcommon::signal_pipe[0] = moxcommon::signal_pipe[1] = -1;
    // Without SA_RESTART, so that a blocking connect, wait, read or TLS call comes back
    // and the run ends instead of waiting on a server that never answers.
    struct sigaction sa {};
    sigemptyset(&sa.sa_mask);
    sa.sa_handler = sigterm;
    sigaction(SIGTERM, &sa, nullptr);
    struct sigaction ign {};
    sigemptyset(&ign.sa_mask);
    ign.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ign, nullptr);
#ifdef MOXCOMMON_DB
    sa.sa_handler = sigusr1;
    sigaction(SIGUSR1, &sa, nullptr);
#else
    sigaction(SIGUSR1, &ign, nullptr);
#endif
}

extern "C" void CheckSignal(void) {
    // Only the main thread ends the run: a helper thread (the FTP data reader, the
    // resident engine's check) sees its wait end and returns to the thread that joins it.
    if (syscall(SYS_gettid) != getpid()) return;
    const int sig = accepted_signal;
    if (sig == 0) return;
    accepted_signal = 0;
#ifdef MOXCOMMON_DB
    if (sig == SIGUSR1) {
        MONTRACE(4, "accept SIGUSR1 signal(%d)", sig);
        std::snprintf(gshmbuf, sizeof gshmbuf, "Accept SIGUSR1 signal (%d). ", sig);
    } else {
        MONTRACE(4, "accept SIGTERM signal(%d)", sig);
        std::snprintf(gshmbuf, sizeof gshmbuf, MSG_SIGTERM, sig);
    }
    MONTRACE(4, "gsigterm_flg ON");
#else
    MONTRACE(4, "accept SIGTERM signal(%d)", sig);
    std::snprintf(gshmbuf, sizeof gshmbuf, MSG_SIGTERM, sig);
    ExitFunc();
    std::exit(OTHER_ERR);
#endif
}

extern "C" int CheckUser(void) {
    if (geteuid() == 0) return SUCCESS;
    std::snprintf(gshmbuf, sizeof gshmbuf, MSG_NOTROOT);
    return NOT_ROOT_ERR;
}

extern "C" int GetInstallPath(void) {
    if (int r = xmllib_load_policy("all"); r != 0) return GET_CONFIG_INFO_ERR;
    int size = sizeof ginstallpath;
    const int r = xmllib_get_value("/root/all/path", MOXXML_VALUE_STRING, ginstallpath, &size);
    xmllib_unload_policy("all");
    return r == 0 ? SUCCESS : GET_CONFIG_INFO_ERR;
}
