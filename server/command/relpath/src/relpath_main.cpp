// moxrelpath <path>: the command around the scan. The parent waits for the scanning child
// in one-second steps (the child's SIGUSR1 ends the wait) up to "/root/relpath/timeout"
// seconds, then kills it; the result goes through the command frame with the success
// text suppressed, so a run that killed nothing prints nothing.
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "cmdframe.h"
#include "cs_child.h"
#include "moxxml.h"
#include "relpath.h"

namespace {

CmdFrame frame("relpath");
volatile sig_atomic_t endflag = 0;

void usr1_handler(int) {
    endflag = 1;
}

void usage(const char* name) {
    std::printf("\n");
    std::printf("Usage: %s <path>  : kill process\n", name);
    std::printf("\n");
    std::fflush(stdout);
}

void printhelp(const char* name) {
    usage(name);
    std::printf("  path  kill process of specified path.\n");
    std::printf("\n");
    std::fflush(stdout);
}

int relpathend(const char* file, int line, const char* func, int ret) {
    return cmdframe_end(frame, file, line, func, "relpathend", ret);
}

int release(const char* path, int timeout) {
    endflag = 0;
    struct sigaction sa {};
    sa.sa_handler = usr1_handler;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGUSR1, &sa, nullptr);
    std::fflush(stdout);
    const pid_t child = fork();
    if (child < 0) {
        CMD_TRACE(1, "fork() failed. (errno=%d)", errno);
        return CMD_ERR_INTERNAL;
    }
    if (child == 0) {
        const int ret = relmain(path);
        if (ret == 0) CMD_TRACE(4, "kill no process");
        kill(getppid(), SIGUSR1);
        _exit(ret);
    }
    int i = 0;
    while (i < timeout && endflag == 0) {
        sleep(1);  // the child's signal cuts it short
        if (endflag == 0) ++i;
    }
    if (endflag == 0) {
        kill(child, SIGKILL);
        cs::wait_pid(child);
        CMD_TRACE(1, "timeout:%dsec", timeout);
        return CMD_ERR_TIMEOUT;
    }
    const cs::ChildResult end = cs::wait_pid(child);
    if (end.end == cs::ChildEnd::signalled) {
        CMD_TRACE(1, "abnormal exit. (errno=%d)", errno);
        return CMD_ERR_INTERNAL;
    }
    // A failed wait reads as a zero status, as it always has.
    return end.end == cs::ChildEnd::exited ? end.value : 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (int rc = cmdframe_namecheck(argv[0], "moxrelpath", nullptr); rc != 0) return rc;
    const char* slash = std::strrchr(argv[0], '/');
    const char* name = slash != nullptr ? slash + 1 : argv[0];
    if (getuid() != 0) return relpathend(CMDFRAME_AT, CMD_ERR_ROOT);
    int rc = cmdframe_xmlinit(frame);
    if (rc == 0) rc = cmdframe_getinfo(frame, false);
    int timeout = 0;
    if (rc == 0) {
        int size = sizeof timeout;
        const int r = xmllib_get_value("/root/relpath/timeout", MOXXML_VALUE_INT, &timeout, &size);
        tracexml(r, CMDFRAME_AT, "xmllib_get_value(%s)", "/root/relpath/timeout");
        if (r != 0) rc = r | CMD_XMLERR_BASE;
    }
    if (rc != 0) return relpathend(CMDFRAME_AT, rc);
    cmdframe_setcore(frame);
    notprint_suc();
    if (argc != 2) {
        usage(name);
        return relpathend(CMDFRAME_AT, CMD_ERR_OPTION);
    }
    if (strcasecmp(argv[1], "--help") == 0) {
        relpathend(CMDFRAME_AT, CMD_HELP);
        printhelp(name);
        return 0;
    }
    if (argv[1][0] != '/' || std::strlen(argv[1]) >= 1024) {
        const int code = relpathend(CMDFRAME_AT, 7);
        usage(name);
        return code;
    }
    return relpathend(CMDFRAME_AT, release(argv[1], timeout));
}
