// The support routines the start sequence and the methods share: the trace log of the
// mode, configuration access, the two segments, the result text, the stop flag and the
// per-cycle check that proves user space can still open, write and flush a file and start
// a thread. Every acquisition is counted so that the exit steps release only what was got.
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "moxipc.h"
#include "moxxml.h"
#include "moxxml_read.h"
#include "shmrm.h"
#include "userw.h"

#include "cs_io.h"
#include "cs_text.h"
// -1 until the command line is read, 0 for monitor mode, 1 for halt mode.
int watchflag = -1;
// Written by the signal handler, hence volatile and of a type that is stored in one step.
volatile std::sig_atomic_t usrwsigflag = 0;
// The result text for the monitor's description. Left empty it stands for success, so a failing
// path has to fill it before the exit steps.
char shmbuf[128];
long tckconf = 100;
int optionflag = 0;
int maxprogtime = 0;
int mlockflag = 0;

namespace {

LOGLIB_OBJ* ploghandle = nullptr;
// Each counter goes up after its acquisition and down after its release, so a release that finds
// it at 0 has nothing to undo.
int loginiflag = 0;
int xmliniflag = 0;
int xmlconflag = 0;
int shmrmflag = 0;
int shmcmflag = 0;

const char* mode_type() {
    return watchflag == 1 ? "haltp" : "userw";
}

void* userw_exec_mkthread(void*) {
    return nullptr;
}

}  // namespace

// Lines traced before the log is opened or after it is closed are dropped, so callers need not
// check the handle.
void userw_trace(int level, const char* file, int line, const char* func, const char* fmt, ...) {
    if (ploghandle == nullptr) return;
    va_list ap;
    va_start(ap, fmt);
    log_vtrace(ploghandle, level, file, line, func, fmt, ap);
    va_end(ap);
}

LOGLIB_OBJ* userw_loghandle() {
    return ploghandle;
}

// Replaces any earlier text, so the outermost caller to report wins: a policy failure inside
// userw_log_init() is finally described by the word start() sets. A word too long for the buffer
// is cut.
void userw_result_word(const char* word) {
    std::snprintf(shmbuf, sizeof shmbuf, "Initialize error. (%s)", word);
}

void userw_result_text(const char* text) {
    cs::copy_field(shmbuf, text);
}

// The policy is loaded only to read the level and size and is unloaded before the log opens. Level
// 4 and size 1000000 apply where a value cannot be read. Only a policy that does not load makes
// this fail.
int userw_log_init() {
    const char* type = mode_type();
    if (int r = xmllib_load_policy(type); r != 0) {
        userw_result_word("xmllib_load_policy()");
        return 1;
    }
    const std::string base = std::string("/root/") + type + "/log/";
    const int level = moxxml::int_or((base + "level").c_str(), 4);
    const int size = moxxml::int_or((base + "size").c_str(), 1000000);
    xmllib_unload_policy(type);
    // A log that does not open leaves the handle empty; the run goes on without lines.
    log_init(type, &ploghandle, level, size, nullptr);
    UTR(8, "log_init(%p) succeeded.", static_cast<void*>(ploghandle));
    ++loginiflag;
    return 0;
}

int userw_log_term() {
    UTR(8, "log_term(%p)", static_cast<void*>(ploghandle));
    if (loginiflag > 0) {
        log_term(ploghandle);
        // Clearing the handle turns later userw_trace() calls into no-ops instead of uses of a
        // closed log.
        ploghandle = nullptr;
        --loginiflag;
    }
    return 0;
}

int userw_xml_init() {
    if (xmllib_init(mode_type()) != 0) {
        userw_result_word("xmllib_init()");
        return 1;
    }
    // Counted apart from the configuration: if the load below fails, userw_xml_term() ends the
    // library but does not unload a configuration.
    ++xmliniflag;
    if (xmllib_load_config() != 0) {
        userw_result_word("xmllib_load_config()");
        return 1;
    }
    ++xmlconflag;
    return 0;
}

// Releases in reverse order, configuration before library. A failed release is logged and keeps
// its count, and the result is 0 either way, so the exit steps carry on.
int userw_xml_term() {
    UTR(8, "userw_xml_term()  ENTRY...");
    if (xmlconflag > 0) {
        if (int r = xmllib_unload_config(); r != 0) {
            UTR(2, "xmllib_unload_config() failed. (ret=%d)", r);
        } else {
            UTR(8, "xmllib_unload_config() succeeded.");
            --xmlconflag;
        }
    } else {
        UTR(2, "Not executed xmllib_load_config()");
    }
    if (xmliniflag > 0) {
        if (int r = xmllib_term(); r != 0) {
            UTR(2, "xmllib_term() failed. (ret=%d)", r);
        } else {
            UTR(8, "xmllib_term() succeeded.");
            --xmliniflag;
        }
    } else {
        UTR(2, "Not executed xmllib_init()");
    }
    return 0;
}

// Returns 0 even when the attach fails; shmrmflag, not the result, tells whether the segment can
// be used.
int userw_shmrm_attach() {
    UTR(8, "userw_shmrm_attach()  ENTRY...");
    if (int r = shmrm_attach(); r != 0) {
        UTR(2, "shmrm_attach() failed. (ret=%d)", r);
    } else {
        UTR(8, "shmrm_attach() succeeded.");
        ++shmrmflag;
    }
    return 0;
}

int userw_shmrm_detach() {
    UTR(8, "userw_shmrm_detach()  ENTRY...");
    if (shmrmflag <= 0) return 0;
    if (int r = shmrm_detach(); r != 0) {
        UTR(2, "shmrm_detach() failed. (ret=%d)", r);
    } else {
        UTR(8, "shmrm_detach() succeeded.");
        --shmrmflag;
    }
    return 0;
}

int userw_shmcm_attach() {
    UTR(8, "userw_shmcm_attach()  ENTRY...");
    if (int r = shmcm_attach(); r != 0) {
        UTR(2, "shmcm_attach() failed. (ret=%d)", r);
    } else {
        UTR(8, "shmcm_attach() succeeded.");
        ++shmcmflag;
    }
    return 0;
}

int userw_shmcm_detach() {
    UTR(8, "userw_shmcm_detach()  ENTRY...");
    if (shmcmflag <= 0) return 0;
    if (int r = shmcm_detach(); r != 0) {
        UTR(2, "shmcm_detach() failed. (ret=%d)", r);
    } else {
        UTR(8, "shmcm_detach() succeeded.");
        --shmcmflag;
    }
    return 0;
}

// Does nothing without an attached segment. The last byte is forced to zero because the whole
// 128-byte buffer is handed over, whoever filled it.
int userw_shmrm_setdescript(const char* name) {
    UTR(8, "userw_shmrm_setdescript()  ENTRY...");
    if (shmrmflag <= 0) return 0;
    if (shmbuf[0] == '\0') userw_result_text("Success.");
    shmbuf[sizeof shmbuf - 1] = '\0';
    if (int r = shmrm_setdescript(nullptr, "userw", name, shmbuf, sizeof shmbuf); r != 0)
        UTR(2, "shmrm_setdescript() failed. (ret=%d)", r);
    else
        UTR(8, "shmrm_setdescript() succeeded.");
    return 0;
}

// Without the segment, the caller's own values stay, so callers pass in 0 and get a ratio of 1.
// The floor matters because the time-out is multiplied by the ratio: 0 would turn 90 into 0. The
// period is not corrected.
int userw_shmcm_getratio(int* ratio, int* period) {
    if (shmcmflag > 0) {
        if (int r = shmcm_getratio(ratio, period); r != 0)
            UTR(2, "shmcm_getratio() failed. (ret=%d)", r);
    }
    if (*ratio <= 0) *ratio = 1;
    return 0;
}

// Sets the flag and nothing more, since tracing or releasing is not allowed inside a signal
// handler.
void userw_chk_signal(int) {
    usrwsigflag = 1;
}

// A negative size counts as 0.
int userw_exec_write(int fd, const char* buf, int size) {
    UTR(8, "userw_exec_write(%d, %p, %d)  ENTRY...", fd, static_cast<const void*>(buf), size);
    if (const cs::IoOutcome out = cs::write_all(fd, buf, static_cast<size_t>(size > 0 ? size : 0));
        !out.ok()) {
        UTR(1, "write() failed. (errno=%d)", out.error);
        return 1;
    }
    UTR(8, "write() successed. (size=%d)", size);
    return 0;
}

namespace {

// Returns 99 when the file cannot be opened or the buffer allocated, 1 when the write fails, and
// -1 when the flush or the removal fails. Once the file is open, each path out closes it.
int dummy_file_step(const USERW_INFO* p) {
    char path[2048];
    std::snprintf(path, sizeof path, "%s/%s", p->optdev, p->rscname);
    const int flags = O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC;
    int fd = open(path, flags, 0755);
    if (fd < 0) {
        // Kept in a variable because the trace call may change errno before the EIO test.
        const int err = errno;
        UTR(1, "open(%s, O_RDWR) failed. (errno=%d)", path, err);
        // Only EIO with unlink set to 1 earns a second try: the damaged file is removed and
        // created anew, once.
        if (p->unlink != 1 || err != EIO) return 99;
        if (::unlink(path) != 0) {
            UTR(1, "unlink failed.(errno=%d)", errno);
            return 99;
        }
        UTR(4, "unlink OK");
        fd = open(path, flags, 0755);
        if (fd < 0) {
            UTR(1, "open retry NG");
            return 99;
        }
        UTR(8, "open OK");
    }
    UTR(8, "open OK.");
    if (p->repwrite == 1) {
        std::vector<char> zeros;
        try {
            zeros.assign(static_cast<size_t>(p->writesize > 0 ? p->writesize : 0), '\0');
        } catch (const std::bad_alloc&) {
            UTR(1, "malloc failed. (errno=%d)", ENOMEM);
            userw_result_word("malloc");
            close(fd);
            return 99;
        }
        const int w = userw_exec_write(fd, zeros.data(), static_cast<int>(zeros.size()));
        zeros = {};
        if (w != 0) {
            UTR(1, "write() failed.");
            close(fd);
            return 1;
        }
        UTR(8, "fdatasync() start");
        // A plain write may end in the page cache; the flush makes the check wait for the storage
        // itself.
        if (fdatasync(fd) != 0) {
            UTR(2, "fdatasync() failed(err=%d)", errno);
            close(fd);
            return -1;
        }
        UTR(8, "fdatasync() end");
    }
    close(fd);
    // With truncate at 0 the file is removed each cycle; otherwise it stays, and O_TRUNC empties
    // it at the next open.
    if (p->truncate == 0 && ::unlink(path) != 0) {
        UTR(8, "removing file failed.(%d)", errno);
        return -1;
    }
    return 0;
}

}  // namespace

// The file check runs first, and its failure skips the thread check. Thread failures return the
// pthread error number itself, such as EAGAIN, because these calls do not report through errno.
int userw_exec_option(const USERW_INFO* p) {
    if (p->repopen == 1) {
        if (int r = dummy_file_step(p); r != 0) return r;
    }
    if (p->mkthread == 1) {
        pthread_attr_t attr;
        if (int r = pthread_attr_init(&attr); r != 0) {
            UTR(1, "pthread_attr_init() failed. (ret=%d)", r);
            return r;
        }
        UTR(8, "pthread_attr_init() succeeded.");
        pthread_t tid;
        const int r = pthread_create(&tid, &attr, userw_exec_mkthread, nullptr);
        // Destroyed before the result is tested, so both outcomes release it; a thread already
        // created is not affected.
        pthread_attr_destroy(&attr);
        if (r != 0) {
            UTR(1, "pthread_create failed. (ret=%d)", r);
            return r;
        }
        // The thread ends at once; its creation is the proof. It is joined, not left
        // detached, so no thread of the cycle outlives it.
        pthread_join(tid, nullptr);
    }
    return 0;
}
