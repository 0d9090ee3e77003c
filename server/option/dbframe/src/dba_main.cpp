// Start-up and mode dispatch of a database monitor, and the helpers its checks share.
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dbframe.h"

extern "C" {
const DB_MONITOR* gdbmon;
int gignoreerrorcode[DBA_IGNORE_CODES];
volatile int gignoreflag;
volatile int gwarningcount;
int gstate;
pid_t gfirstpid;
}

namespace {

void exit_handler() {
    ExitFunc();
}

bool is_daemon() {
    return gconfig.way_start == 1 && getpid() != gfirstpid;
}

void leave() {
    if (gdbmon->on_leave != nullptr) gdbmon->on_leave();
}

// The end of a run that did nothing to report, or of a daemon whose supervisor ended well.
[[noreturn]] void end_quietly(bool trace_success) {
    if (trace_success) MONTRACE(4, "Success. ");
    leave();
    if (gconfig.way_start == 0 || is_daemon()) {
        MONTRACE(4, "call ExitFunc");
        ExitFunc();
    }
    std::exit(SUCCESS);
}

[[noreturn]] void finish(int ret) {
    glogdetail = ret;
    leave();
    if (gconfig.way_start == 0 && !gdbmon->exit_handler) ExitFunc();
    if (gcommandflag == CMDFLAG_MON && gconfig.way_start == 1 && ret > 1) {
        MONTRACE(4, "To sleep and wait for the main signal.");
        dba_wait_for_end();
        ExitFunc();
        std::exit(SUCCESS);
    }
    std::exit(ret);
}

bool ident_char(char c, bool first) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$' || c == '#')
        return true;
    return !first && c >= '0' && c <= '9';
}

bool ident_part(const char* p, std::size_t n) {
    if (n == 0) return false;
    for (std::size_t i = 0; i < n; ++i)
        if (!ident_char(p[i], i == 0)) return false;
    return true;
}

}  // namespace

extern "C" int dba_main(const DB_MONITOR* mon, int argc, char** argv) {
    gdbmon = mon;
    gignoreflag = 0;
    gwarningcount = 0;
    gstate = 0;
    gdbstatus = STS_REQUESTED;
    gtimeoutflag = 0;
    gmonitor_proc_stop_flg = 0;
    gfirstpid = getpid();

    int ret = InitFunc(mon->type, argc, argv);
    if (ret != SUCCESS) {
        std::printf("%s\n", gshmbuf);
        std::fflush(stdout);
        MONTRACE(1, "initialize error(%d)", ret);
        finish(INIT_ERR);
    }
    MONTRACE(4, "initialize func ok");
    if (mon->after_init != nullptr) mon->after_init();
    if (setpriority(PRIO_PROCESS, 0, gconfig.priority) != 0)
        MONTRACE(1, "setpriority(%d) failed. (errno=%d)", gconfig.priority, errno);

    if (mon->exit_handler && gconfig.way_start == 0) {
        if (int r = std::atexit(exit_handler); r != 0) {
            MONTRACE(1, "atexit failed(%d)", r);
            std::snprintf(gshmbuf, sizeof gshmbuf, "Init error. [%s, ret=%d] ", "atexit()", r);
            finish(INIT_ERR);
        }
    }

    switch (gcommandflag) {
        case CMDFLAG_MON:
            if (gconfig.way_start == 0) {
                ret = mon->check();
                if (ret == SUCCESS) {
                    MONTRACE(4, "check database ok");
                    std::snprintf(gshmbuf, sizeof gshmbuf, MSG_SUCCESS);
                } else {
                    MONTRACE(1, "error occured in database(%d)", ret);
                }
                finish(ret);
            }
            if (gconfig.way_start != 1) end_quietly(false);
            if ((ret = dba_daemon()) != SUCCESS) {
                MONTRACE(1, "dba_daemon error(%d)", ret);
                finish(ret);
            }
            if ((ret = dba_monitor()) != SUCCESS) {
                MONTRACE(1, "dba_monitor error(%d)", ret);
                finish(ret);
            }
            if ((ret = timeout_check()) != SUCCESS) {
                MONTRACE(1, "timeout_check error(%d:%s)", ret, GetMsg(ret));
                finish(ret);
            }
            end_quietly(true);
        case CMDFLAG_CRTTBL:
            finish(mon->create_table());
        case CMDFLAG_DELTBL:
            finish(mon->delete_table());
        case CMDFLAG_COLLECT:
        case CMDFLAG_CHECKPOINT: {
            int (*op)(void) = gcommandflag == CMDFLAG_COLLECT ? mon->collect : mon->checkpoint;
            if (op == nullptr) end_quietly(false);
            ret = op();
            if (ret == SUCCESS) std::snprintf(gshmbuf, sizeof gshmbuf, MSG_SUCCESS);
            finish(ret);
        }
        default:
            end_quietly(false);
    }
}

extern "C" int dba_check_entry(int (*update)(void), int (*create)(void), int (*status)(void),
                               int (*select)(void)) {
    int (*method)(void) = nullptr;
    switch (gconfig.docreatedrop) {
        case 0:
            method = update;
            break;
        case 1:
            method = create;
            break;
        case 2:
            method = status;
            break;
        case 3:
            method = select;
            break;
        default:
            break;
    }
    const int ret = method != nullptr ? method() : SUCCESS;
    if (ret != SUCCESS)
        MONTRACE(1, "check database error(%d:%s)", ret, GetMsg(ret));
    else
        MONTRACE(8, "check database ok");
    return ret;
}

extern "C" int dba_is_identifier(const char* text, int with_schema) {
    if (text == nullptr) return 0;
    const std::size_t n = std::strlen(text);
    const char* dot = static_cast<const char*>(std::memchr(text, '.', n));
    if (dot == nullptr) return ident_part(text, n) ? 1 : 0;
    if (!with_schema) return 0;
    const std::size_t head = static_cast<std::size_t>(dot - text);
    return ident_part(text, head) && ident_part(dot + 1, n - head - 1) ? 1 : 0;
}

extern "C" void dba_parse_ignore_codes(const char* text, int* codes) {
    std::memset(codes, 0, sizeof(int) * DBA_IGNORE_CODES);
    if (text == nullptr) return;
    const char* p = text;
    for (int i = 0; i < DBA_IGNORE_CODES && *p != '\0'; ++i) {
        codes[i] = dba_number(p);
        const char* comma = std::strchr(p, ',');
        if (comma == nullptr) break;
        p = comma + 1;
    }
}

extern "C" int dba_number(const char* text) {
    if (text == nullptr) return 0;
    errno = 0;
    char* end = nullptr;
    const long v = std::strtol(text, &end, 10);
    if (end == text || errno != 0 || v > INT_MAX || v < INT_MIN) return 0;
    return static_cast<int>(v);
}

extern "C" void dba_wait_for_end(void) {
    while (!gsigterm_flg) sleep(1);
}
