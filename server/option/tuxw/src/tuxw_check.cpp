// Joining the application, the MIB request for the server's state, leaving again; the
// library link below /lib that this run may own, and the environment the client library
// reads. A failing library call raises an alert unless the same error number was the last.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "moxcommon.h"
#include "moxcommon_run.h"
#include "tuxw.h"

Fchg32_t pFchg32;
Fget32_t pFget32;
tpinit_t ptpinit;
tmget_tperrno_addr_t p_tmget_tperrno_addr;
tpcall_t ptpcall;
tpterm_t ptpterm;
tpalloc_t ptpalloc;
tpstrerror_t ptpstrerror;
tpfree_t ptpfree;

int gerrno;
char glinkfile[1024];

namespace {

char* gfbfr32_buf;
bool glinkmade;

int tperrno() {
    const int* at = p_tmget_tperrno_addr != nullptr ? p_tmget_tperrno_addr() : nullptr;
    return at != nullptr ? *at : 0;
}

int func_error(const char* what, int err) {
    std::snprintf(gshmbuf, sizeof gshmbuf, MSG_FUNC, what, err);
    return API_ERR;
}

void alert_call_error() {
    if (gerrno == 0) return;
    char text[32];
    std::snprintf(text, sizeof text, "%d", gerrno);
    if (IsOldError("tuxw", gmonname, text) != 1) AlertOutTPErrorMessage(gerrno);
}

// A stop accepted while the library or a command ran ends the run here, the registry link
// this run made going with it.
void stop_point() {
    if (!gsignalflag) return;
    if (glinkmade && unlink(glinkfile) == 0) glinkmade = false;
    CheckSignal();
}

std::string directory_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

}  // namespace

extern "C" {
DLLFUNC DllFunc[] = {{&pFchg32, "Fchg32"},   {&pFget32, "Fget32"},
                     {&ptpinit, "tpinit"},   {&p_tmget_tperrno_addr, "_tmget_tperrno_addr"},
                     {&ptpcall, "tpcall"},   {&ptpterm, "tpterm"},
                     {&ptpalloc, "tpalloc"}, {&ptpstrerror, "tpstrerror"},
                     {&ptpfree, "tpfree"},   {nullptr, ""}};

int SetEnv(void) {
    MONTRACE(8, "TUXCONFIG: %s", gconfig.strtuxconfig);
    if (setenv("TUXCONFIG", gconfig.strtuxconfig, 1) != 0) {
        MONTRACE(1, "set TUXCONFIG error: %s", std::strerror(errno));
        return func_error("setenv", errno);
    }
    const std::string libdir = directory_of(glibpath);
    if (std::strchr(glibpath, '/') == nullptr) {
        MONTRACE(1, "analyse LD_LIBRARY_PATH error: %s", glibpath);
        return func_error("strrchr", -1);
    }
    if (setenv("LD_LIBRARY_PATH", libdir.c_str(), 1) != 0) {
        MONTRACE(1, "set LD_LIBRARY_PATH error: %s", std::strerror(errno));
        return func_error("setenv", errno);
    }
    // The library's own dependencies are found through the cache; its outcome is not ours.
    cs::ChildSpec ldconfig;
    ldconfig.path = cs::find_program("ldconfig").value_or("/sbin/ldconfig");
    ldconfig.argv = {"ldconfig", libdir};
    MONTRACE(8, "ldconfig cmd: %s %s", ldconfig.path.c_str(), libdir.c_str());
    RunMonitorCommand(std::move(ldconfig), true);
    stop_point();
    if (libdir.find('/') == std::string::npos) {
        MONTRACE(1, "analyse TUXDIR error: %s", libdir.c_str());
        return func_error("strrchr", -1);
    }
    const std::string tuxdir = directory_of(libdir);
    if (setenv("TUXDIR", tuxdir.c_str(), 1) != 0) {
        MONTRACE(1, "set TUXDIR error: %s", std::strerror(errno));
        return func_error("setenv", errno);
    }
    if (setenv("LANG", gconfig.strlang, 1) != 0) {
        MONTRACE(1, "set LANG error: %s", std::strerror(errno));
        return func_error("setenv", errno);
    }
    // The further library is linked by a plain name only: a name with a directory in it
    // would place the link elsewhere than /usr/lib.
    if (plain_file_name(gconfig.strotherlib)) {
        const std::string link = std::string("/usr/lib/") + gconfig.strotherlib;
        const std::string target = tuxdir + "/lib/" + gconfig.strotherlib;
        MONTRACE(8, "ln -s cmd: %s -> %s", link.c_str(), target.c_str());
        if (symlink(target.c_str(), link.c_str()) != 0)
            MONTRACE(8, "link [%s] not made(%d)", link.c_str(), errno);
    } else {
        MONTRACE(2, "otherlibrary [%s] is not a plain file name, no link", gconfig.strotherlib);
    }
    return SUCCESS;
}
}

int LinkLibFile() {
    std::snprintf(glinkfile, sizeof glinkfile, "/lib/%s", "registry.so");
    if (access(glinkfile, F_OK) == 0) {
        MONTRACE(8, "file [%s] exists, do nothing.", glinkfile);
        return SUCCESS;
    }
    if (errno != ENOENT) {
        const int err = errno;
        MONTRACE(1, "access [%s] error.[%s]", glinkfile, std::strerror(err));
        return func_error("access", err);
    }
    if (std::strchr(glibpath, '/') == nullptr) {
        MONTRACE(1, "strrchr error.[%s]", glibpath);
        return func_error("strrchr", -1);
    }
    const std::string libfile = directory_of(glibpath) + "/registry.so";
    if (access(libfile.c_str(), F_OK) != 0) {
        const int err = errno;
        if (err == ENOENT) {
            MONTRACE(8, "libfile [%s] does not exist, do nothing.", libfile.c_str());
            return SUCCESS;
        }
        MONTRACE(1, "access [%s] error.[%s]", libfile.c_str(), std::strerror(err));
        return func_error("access", err);
    }
    if (symlink(libfile.c_str(), glinkfile) != 0) {
        const int err = errno;
        MONTRACE(1, "link [%s]->[%s] error.[%s]", glinkfile, libfile.c_str(), std::strerror(err));
        return func_error("symlink", err);
    }
    glinkmade = true;
    return SUCCESS;
}

void AlertOutTPErrorMessage(int err) {
    MONTRACE(8, "ErrNo: %d", err);
    char buf[64];
    AlertOutX1(__FILE__, __LINE__, __func__, tp_error_text(err, buf, sizeof buf), nullptr, nullptr);
}

int InitTuxedo() {
    int ret = SUCCESS;
    if (ptpinit(nullptr) < 0) {
        gerrno = tperrno();
        MONTRACE(1, "tpinit error(%d)", gerrno);
        std::snprintf(gshmbuf, sizeof gshmbuf, MSG_CONNECT, "TUXEDO", gerrno);
        ret = CONNECT_ERR;
    } else {
        char fml[] = "FML32";
        gfbfr32_buf = ptpalloc(fml, nullptr, 0);
        if (gfbfr32_buf == nullptr) {
            gerrno = tperrno();
            MONTRACE(1, "tpalloc error(%d)", gerrno);
            ret = func_error("tpalloc", gerrno);
        } else {
            char get[] = "GET";
            char cls[] = "T_SERVER";
            pFchg32(gfbfr32_buf, TA_OPERATION, 0, get, 0);
            pFchg32(gfbfr32_buf, TA_CLASS, 0, cls, 0);
            pFchg32(gfbfr32_buf, TA_SERVERNAME, 0, gconfig.strservername, 0);
        }
    }
    if (ret != SUCCESS) alert_call_error();
    return ret;
}

int DoCheck() {
    int ret = SUCCESS;
    long len = 0;
    char service[] = ".TMIB";
    if (ptpcall(service, gfbfr32_buf, 0, &gfbfr32_buf, &len, 0) < 0) {
        gerrno = tperrno();
        MONTRACE(1, "tpcall error(%d)", gerrno);
        ret = func_error("tpcall", gerrno);
    } else if (ptpterm() < 0) {
        gerrno = tperrno();
        MONTRACE(1, "tpterm error(%d)", gerrno);
        ret = func_error("tpterm", gerrno);
    } else {
        char state[256] = "";
        FLDLEN32 size = sizeof state;
        pFget32(gfbfr32_buf, TA_STATE, 0, state, &size);
        if (size == 0) state[0] = '\0';
        state[sizeof state - 1] = '\0';
        MONTRACE(8, "status: %s len: %u", state, size);
        if (std::strcmp(state, "ACTIVE") == 0) {
            MONTRACE(8, "the status of tuxedo is ok");
        } else {
            if (state[0] != '\0')
                MONTRACE(1, "the status of tuxedo server(%s) is not active(status: %s)",
                         gconfig.strservername, state);
            else
                MONTRACE(1, "failed to get status of tuxedo server '%s'", gconfig.strservername);
            std::snprintf(gshmbuf, sizeof gshmbuf, MSG_ACKDATA, "TUXEDO");
            ret = ACK_DATA_EXCEPTION_ERR;
        }
    }
    if (ret != SUCCESS) alert_call_error();
    return ret;
}

int EndCheck() {
    if (gfbfr32_buf != nullptr) {
        ptpfree(gfbfr32_buf);
        gfbfr32_buf = nullptr;
    }
    if (ptpterm != nullptr) ptpterm();
    return 0;
}

int CheckTuxedo() {
    int ret = InitTuxedo();
    stop_point();
    if (ret == SUCCESS) ret = DoCheck();
    stop_point();
    if (ret == SUCCESS) DelTempFile("tuxw", gmonname);
    EndCheck();
    return ret;
}

void ExitTuxWFunc() {
    if (glinkmade) {
        if (unlink(glinkfile) != 0) MONTRACE(1, "unlink [%s] error(%d)", glinkfile, errno);
        glinkmade = false;
    }
    ExitFunc();
}
