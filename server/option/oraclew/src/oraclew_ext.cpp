// The Oracle monitor's external commands: tnsping as the listener check, moxoracle.sh for
// "--collect" and moxdlog.sh for the resident supervisor's error-information collection.
// Each runs with an argument vector, never through a shell: the database setting and the
// directories are any text.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "cs_child.h"
#include "cs_run.h"
#include "dbframe.h"
#include "moxxml.h"
#include "oraclew.h"
#include "oraclew_internal.h"
#include "shmrm.h"

namespace {

using std::chrono::milliseconds;

// The wait for a child: up to a second, less when `deadline` (seconds after `start`)
// comes sooner, so that a limit is met on time.
milliseconds next_look(double start, double deadline) {
    const double left = deadline - (get_time() - start);
    const double ms = std::clamp(std::ceil(left * 1000.0) + 5.0, 1.0, 1000.0);
    return milliseconds(static_cast<long>(ms));
}

void alert_line(const char* key, const std::string& text) {
    if (IsOldError("oraclew", gmonname, key) == 0)
        AlertOutX1(__FILE__, __LINE__, __func__, text.c_str(), gconfig.messagecodefrom,
                   gconfig.messagecodeto);
}

std::string read_all(int fd) {
    std::string out;
    char buf[4096];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            out.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;  // end, or nothing more without waiting
    }
    return out;
}

// Ends an overrunning child, group and all, while its process id still names `name` (a
// script by its own name): SIGTERM, up to five seconds, then SIGKILL; its end is seen as
// soon as it comes.
void end_child(const char* name, cs::Child& child) {
    const pid_t pid = child.pid();
    if (check_pid(name, pid) != 0) {
        // Gone already, and reaped by the system: the id may name another process now.
        child.detach();
        return;
    }
    const std::vector<cs::StopStep> steps = {{SIGTERM, 5, milliseconds(1000)},
                                             {SIGKILL, 5, milliseconds(1000)}};
    const cs::StopResult r = cs::stop_child(child, steps);
    if (r.end == cs::StopEnd::not_stopped) {
        MONTRACE(1, "kill(%d) timeout!", static_cast<int>(pid));
        child.detach();
    } else {
        MONTRACE(4, "kill(%d, %d) ended it.", static_cast<int>(pid), r.signal);
    }
}

void event(int id, const char* a1, const char* a2 = nullptr) {
    LogTrace(0x8000, __FILE__, __LINE__, __func__, reinterpret_cast<const char*>(intptr_t{id}), a1,
             a2 != nullptr ? a2 : "");
}

}  // namespace

int CheckTnsping() {
    int fds[2];
    if (pipe(fds) != 0) {
        const int e = errno;
        MONTRACE(1, "pipe error(%d)", e);
        std::snprintf(gshmbuf, sizeof gshmbuf, MSG_INTERNAL, e);
        return OTHER_ERR;
    }
    for (int i = 0; i < 2; ++i) {
        const int flags = fcntl(fds[i], F_GETFL);
        if (flags < 0 || fcntl(fds[i], F_SETFL, flags | O_NONBLOCK) != 0) {
            const int e = errno;
            MONTRACE(1, i == 0 ? "fcntl-1 error(%d)" : "fcntl-2 error(%d)", e);
            std::snprintf(gshmbuf, sizeof gshmbuf, MSG_INTERNAL, e);
            close(fds[0]);
            close(fds[1]);
            return OTHER_ERR;
        }
    }
    // Ended children are reaped by the system from here on, for the process's life.
    signal(SIGCHLD, SIG_IGN);
    MONTRACE(4, "tnsping start");
    const int ratio = gratio < 1 ? 1 : gratio;
    const double limit = static_cast<double>(gconfig.timeout) * ratio - 1;
    const double start = get_time();

    cs::ChildSpec spec;
    spec.path = std::string(gconfig.oraclehome) + "/bin/tnsping";
    spec.argv = {"tnsping", gconfig.database};
    spec.stdio[1] = fds[1];
    spec.exec_failed_status = 1;
    // A group of its own: a script standing in for the tool ends with whatever it started.
    spec.own_process_group = true;
    int err = 0;
    bool exec_failed = false;
    auto child = cs::Child::start(spec, &err, &exec_failed);
    int state = -1;
    int status = 0;
    int wait_errno = 0;
    if (!child && !exec_failed) {
        MONTRACE(1, "fork error(%d)", err);
        std::snprintf(gshmbuf, sizeof gshmbuf, MSG_FUNC, "fork", err);
        close(fds[0]);
        close(fds[1]);
        return API_ERR;
    }
    if (!child) {
        // What a child that cannot run the program shows: its exit status 1.
        MONTRACE(1, "execl error fnc=tnsping ret=%d errno=%d msg=%s", -1, err, std::strerror(err));
        state = 1;
        status = 1 << 8;
    }
    while (child && state < 0) {
        if (auto end = child->poll_for(next_look(start, limit))) {
            if (end->end == cs::ChildEnd::wait_failed) {
                state = 2;
                wait_errno = end->value;
            } else {
                status = end->wait_status;
                state = status != 0 ? 1 : 0;
            }
            break;
        }
        const double elapsed = get_time() - start;
        if (elapsed > limit || dba_abandoned()) {
            MONTRACE(1, "tnsping timeout error %f sec", elapsed);
            std::snprintf(gshmbuf, sizeof gshmbuf, MSG_INTERNAL, OTHER_ERR);
            end_child("tnsping", *child);
            close(fds[0]);
            close(fds[1]);
            return dba_abandoned() ? TIMEOUT_ERR : OTHER_ERR;
        }
    }
    close(fds[1]);
    const std::string output = read_all(fds[0]);
    close(fds[0]);
    std::string last;
    std::size_t at = 0;
    while (at < output.size()) {
        std::size_t end = output.find('\n', at);
        std::size_t take =
            std::min<std::size_t>((end == std::string::npos ? output.size() : end + 1) - at, 255);
        std::string line = output.substr(at, take);
        at += take;
        if (!line.empty()) line.pop_back();
        MONTRACE(4, ">%s", line.empty() ? "(blank line)" : line.c_str());
    }
    if (const int judged = oraclew_judge_tnsping(output, &last); judged >= 0) state = judged;
    if (state == 0) {
        MONTRACE(4, "tnsping ok");
        return SUCCESS;
    }
    if (state == 1) {
        MONTRACE(1, "tnsping process error status=%d", status);
        std::snprintf(gshmbuf, sizeof gshmbuf, MSG_INTERNAL, status);
    } else if (state == 2) {
        MONTRACE(1, "tnsping waitpid error pidw=%d errno=%d", -1, wait_errno);
        std::snprintf(gshmbuf, sizeof gshmbuf, MSG_FUNC, "waitpid", wait_errno);
    } else {
        MONTRACE(1, "tnsping command error=%s", last.c_str());
        std::snprintf(gshmbuf, sizeof gshmbuf, MSG_INTERNAL, OTHER_ERR);
    }
    gtnserror = 1;
    alert_line("1:12541", last);
    return OTHER_ERR;
}

int DoCollect() {
    const std::string script = std::string(ginstallpath) + "/bin/moxoracle.sh";
    std::vector<std::string> argv{script, "--listener"};
    if (gmonpid[0] != '\0') {
        // The script ends the process it is given: "-1" would be every process.
        if (!oraclew_positive_pid(gmonpid)) {
            MONTRACE(1, "invalid process id: %s", gmonpid);
            std::snprintf(gshmbuf, sizeof gshmbuf, MSG_PARAM);
            return PARAM_ERR;
        }
        argv.insert(argv.end(), {"--sid", gconfig.database, "--kill", gmonpid, "--path", glogdir});
    } else {
        char path[MOXCOMMON_PATH_LEN + 64];
        std::snprintf(path, sizeof path, "%s/log/mox_%s.%s.err", ginstallpath, "oraclew", gmonname);
        FILE* f = std::fopen(path, "a+");
        if (f == nullptr) {
            const int e = errno;
            MONTRACE(1, "open temp file error(%d)", e);
            std::snprintf(gshmbuf, sizeof gshmbuf, MSG_FUNC, "fopen", e);
            return API_ERR;
        }
        std::rewind(f);
        char line[1024] = "";
        errno = 0;
        if (std::fgets(line, 1023, f) == nullptr) {
            const int e = errno;
            std::fclose(f);
            MONTRACE(1, "get message from temp file error(%d)", e);
            std::snprintf(gshmbuf, sizeof gshmbuf, MSG_INTERNAL, e);
            return OTHER_ERR;
        }
        std::fclose(f);
        line[std::strcspn(line, "\r\n")] = '\0';
        OraLastError last;
        oraclew_parse_last_error(line, &last);
        if (std::strcmp(last.collected, last.code) == 0 && gconfig.errinfo_timing == 2) {
            MONTRACE(4, "old-error nomal exit");
            return SUCCESS;
        }
        if (FILE* w = std::fopen(path, "w"); w != nullptr) {
            std::fprintf(w, "%d:%s|%s", last.flag, last.code, last.code);
            std::fclose(w);
        }
        if (last.flag == 1)
            argv.insert(argv.end(), {"--path", glogdir, "--error", last.code});
        else
            argv.insert(argv.end(),
                        {"--sid", gconfig.database, "--path", glogdir, "--error", last.code});
    }
    cs::ChildSpec spec;
    spec.path = script;
    spec.argv = argv;
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0) {
        const int e = errno;
        MONTRACE(1, "popen error(%d:%s)", e, std::strerror(e));
        std::snprintf(gshmbuf, sizeof gshmbuf, MSG_FUNC, "popen", e);
        return API_ERR;
    }
    spec.stdio[0] = spec.stdio[1] = spec.stdio[2] = null;
    cs::RunIo io;
    io.keep_output = true;
    // The script sets its own pace; a day bounds one that never ends.
    const cs::PipedRun run = cs::run_piped(spec, std::chrono::hours(24), io);
    close(null);
    if (run.result.end == cs::ChildEnd::not_started) {
        MONTRACE(1, "popen error(%d:%s)", run.result.value, std::strerror(run.result.value));
        std::snprintf(gshmbuf, sizeof gshmbuf, MSG_FUNC, "popen", run.result.value);
        return API_ERR;
    }
    if (!run.result.ok()) {
        const int status =
            run.result.end == cs::ChildEnd::exited ? run.result.value : run.result.wait_status;
        MONTRACE(1, "execute collect script failed.(%d)", status);
        std::snprintf(gshmbuf, sizeof gshmbuf, MSG_INTERNAL, status);
        return OTHER_ERR;
    }
    MONTRACE(4, "execute collect script successfully.");
    return SUCCESS;
}

int DoMoxdlog() {
    int count = 0;
    if (get_err_cnt(&count) != SUCCESS) {
        MONTRACE(1, "get errinfo cnt error.");
        return API_ERR;
    }
    MONTRACE(4, "errinfo cnt =%d", count);
    ++count;
    if (count > gconfig.errinfo_gennum) return SUCCESS;
    MONTRACE(4, "docollect 1");
    char dir[MOXCOMMON_PATH_LEN];
    if (int r = dba_rotate(gmonname, dir); r != SUCCESS) {
        MONTRACE(1, "log rotate error");
        return r;
    }
    char work[MOXCOMMON_PATH_LEN + 64];
    std::snprintf(work, sizeof work, "%s/work/rm/%s/errinfo.cur", ginstallpath, gmonname);
    cs::ChildSpec spec;
    spec.path = std::string(ginstallpath) + "/bin/moxdlog.sh";
    spec.argv = {"moxdlog.sh", "-t", gmoxmodtype, "-n", gmonname, "-d", work};
    spec.exec_failed_status = 0;
    // Its collectors end with it when it overruns.
    spec.own_process_group = true;
    int err = 0;
    bool exec_failed = false;
    auto child = cs::Child::start(spec, &err, &exec_failed);
    if (!child && !exec_failed) {
        MONTRACE(1, "fork error");
        std::snprintf(gshmbuf, sizeof gshmbuf, MSG_INTERNAL, err);
        return OTHER_ERR;
    }
    const double start = get_time();
    char limit[32];
    std::snprintf(limit, sizeof limit, "%d", gconfig.infocollect_timeout);
    event(81, gmonname, limit);
    int outcome = SUCCESS;
    if (!child) {
        // A script that cannot be run has collected nothing.
        MONTRACE(1, "execl error(moxdlog.sh) iret=%d errno=%d", -1, err);
        MONTRACE(1, "cmdbuf=%s", spec.path.c_str());
        outcome = API_ERR;
    }
    for (int i = 0; child; ++i) {
        if (auto end = child->poll()) {
            if (end->end == cs::ChildEnd::wait_failed)
                outcome = end->value == ECHILD ? SUCCESS : API_ERR;
            else
                outcome = end->wait_status == 0 ? SUCCESS : API_ERR;
            break;
        }
        if (i % 30 == 0) MONTRACE(4, "moxdlog pidw=%d sts=%d i=%d", 0, 0, i);
        const double elapsed = get_time() - start;
        if (elapsed > gconfig.infocollect_timeout) {
            outcome = TIMEOUT_ERR;
            MONTRACE(1, "execute collect timeout error. %f sec", elapsed);
            end_child("moxdlog.sh", *child);
            break;
        }
        if (int r = shmrm_setmonalive(gmoxmodtype, gmonname,
                                      static_cast<uint32_t>(xmllib_times(nullptr)));
            r != 0)
            MONTRACE(1, "shmrm_setmonalive api error ret=%d", r);
        if (auto end = child->poll_for(next_look(start, gconfig.infocollect_timeout))) {
            if (end->end == cs::ChildEnd::wait_failed)
                outcome = end->value == ECHILD ? SUCCESS : API_ERR;
            else
                outcome = end->wait_status == 0 ? SUCCESS : API_ERR;
            break;
        }
    }
    const double took = get_time() - start;
    if (outcome == SUCCESS) {
        MONTRACE(4, "execute collect script successfully. time=%f sec", took);
        event(82, gmonname);
    } else {
        MONTRACE(1, "execute collect script error.,time=%f", took);
        char code[16];
        std::snprintf(code, sizeof code, "%d", outcome);
        event(83, gmonname, code);
    }
    if (set_err_cnt(count) != SUCCESS) {
        MONTRACE(1, "set errinfo cnt error.");
        return API_ERR;
    }
    return SUCCESS;
}
