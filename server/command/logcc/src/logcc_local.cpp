// Local collection: the transaction server's log collection script run by the command
// itself, under the script entry's time-out, its archive copied into the output directory.
// One run at a time: the lock file is held for the whole run, since every run removes the
// shared work directory at its start and end.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/times.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cs.h"
#include "cs_child.h"
#include "cs_fd.h"
#include "cs_io.h"
#include "logcc.h"
#include "moxxml.h"

namespace {

volatile sig_atomic_t interrupts = 0;
volatile sig_atomic_t last_signal = 0;

void on_signal(int sig) {
    interrupts = interrupts + 1;
    last_signal = sig;
}

struct Script {
    std::string cmdline;
    int timeout = 0;
    std::string dorvexac;
    std::string syslog;
};

LOGLIB_OBJ* loghdl() {
    LOGLIB_OBJ* h = nullptr;
    tracehandle(&h);
    return h;
}

int get_text(const char* key, std::string* out, int cap) {
    std::vector<char> buf(static_cast<size_t>(cap) + 1, 0);
    int size = cap;
    const int rc = xmllib_get_value(key, MOXXML_VALUE_STRING, buf.data(), &size);
    if (rc != 0) {
        CMD_TRACE(1, "xmllib_get_value() failed. (ret=%#x tag=%s)", rc, key);
        return rc | CMD_XMLERR_BASE;
    }
    *out = buf.data();
    return 0;
}

// The collection script: the "log" entry of the transaction server's policy.
int read_script(Script* s) {
    if (int rc = xmllib_load_policy("trnsv"); rc != 0) {
        CMD_TRACE(1, "xmllib_load_policy() failed. (ret=%#x type=%s)", rc, "trnsv");
        return rc | CMD_XMLERR_BASE;
    }
    auto read = [&]() -> int {
        int entry = 0;
        for (int i = 1; i <= 1024 && entry == 0; ++i) {
            char key[128];
            std::snprintf(key, sizeof key, "/root/%s/transfile/scr%d/id", "trnsv", i);
            std::string id;
            if (int rc = get_text(key, &id, 1023); rc != 0) return rc;
            if (id == "log") entry = i;
        }
        // A missing entry or an unusable command line runs no script: that is a failure,
        // not the success a bare configuration base code would fold into.
        if (entry == 0) {
            CMD_TRACE(1, "unmatch script-id. (id=%s inx=%d)", "log", 1024);
            return CMD_ERR_INTERNAL;
        }
        char key[128];
        std::snprintf(key, sizeof key, "/root/%s/transfile/scr%d/collect/cmdline", "trnsv", entry);
        if (int rc = get_text(key, &s->cmdline, 1023); rc != 0) return rc;
        CMD_TRACE(4, "script-path  : %s", s->cmdline.c_str());
        if (s->cmdline.size() > 255) {
            CMD_TRACE(1, "invlid cmd length. (len=%zu)", s->cmdline.size());
            return CMD_ERR_INTERNAL;
        }
        std::snprintf(key, sizeof key, "/root/%s/transfile/scr%d/timeout/exec", "trnsv", entry);
        int size = sizeof s->timeout;
        if (int rc = xmllib_get_value(key, MOXXML_VALUE_INT, &s->timeout, &size); rc != 0) {
            CMD_TRACE(1, "xmllib_get_value() failed. (ret=%#x tag=%s)", rc, key);
            return rc | CMD_XMLERR_BASE;
        }
        CMD_TRACE(4, "exec-timeout  : %d", s->timeout);
        if (int rc = get_text("/root/trnsv/dorvexac/cmdline", &s->dorvexac, 1023); rc != 0)
            return rc;
        CMD_TRACE(4, "dorvexac  : %s", s->dorvexac.c_str());
        if (int rc = get_text("/root/trnsv/syslog/path", &s->syslog, 1023); rc != 0) return rc;
        CMD_TRACE(4, "syslog  : %s", s->syslog.c_str());
        return 0;
    };
    const int ret = read();
    if (int rc = xmllib_unload_policy("trnsv"); rc != 0)
        CMD_TRACE(1, "xmllib_unload_policy. (ret=%#x type=%s)", rc, "trnsv");
    return ret;
}

const char* pattern_of(const char* type) {
    static constexpr struct {
        const char* type;
        const char* pattern;
    } table[] = {
        {"type1", "00000000000000000000000001111111"},
        {"type2", "00000000000000000000000011111111"},
        {"type3", "00000000000000000000000000010111"},
        {"type4", "00000000000000000000000000011011"},
    };
    for (const auto& row : table)
        if (std::strcmp(row.type, type) == 0) return row.pattern;
    return nullptr;
}

bool note_interrupt() {
    if (interrupts == 0) return false;
    CMD_TRACE(1, "catch signal. (sig=%d)", static_cast<int>(last_signal));
    return true;
}

// Copies the archive; a partly written target is removed, since it would pass for a
// whole archive.
int copy(const std::string& src, const std::string& dst) {
    struct stat st {};
    if (stat(src.c_str(), &st) != 0) {
        CMD_TRACE(1, "get the size of the wkpath file failed.");
        return CMD_ERR_INTERNAL;
    }
    std::vector<char> buf;
    try {
        buf.resize(4096);
    } catch (const std::bad_alloc&) {
        CMD_TRACE(1, "make the buffer in the memoray failed. (ret=%d)", -1);
        return CMD_ERR_INTERNAL;
    }
    cs::UniqueFd in(open(src.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) {
        CMD_TRACE(1, "open the wkpath file failed.");
        return CMD_ERR_INTERNAL;
    }
    cs::UniqueFd out(open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!out) {
        CMD_TRACE(1, "open the fpath file failed.");
        return CMD_ERR_INTERNAL;
    }
    auto failed = [&](const char* text) {
        CMD_TRACE(1, "%s", text);
        out.reset();
        unlink(dst.c_str());
        return CMD_ERR_INTERNAL;
    };
    off_t left = st.st_size;
    while (left > 0) {
        const size_t want = left < 4096 ? static_cast<size_t>(left) : 4096;
        ssize_t r = 0;
        do r = read(in.get(), buf.data(), want);
        while (r < 0 && errno == EINTR);
        if (r != static_cast<ssize_t>(want)) return failed("the size of loglenr is not correct.");
        if (!cs::write_all(out.get(), buf.data(), want).ok())
            return failed("the size of loglenw is not correct.");
        left -= static_cast<off_t>(want);
    }
    if (fsync(out.get()) != 0 || close(out.release()) != 0)
        return failed("the size of loglenw is not correct.");
    return 0;
}

// Runs the collection script and judges its end.
int run_script(const std::vector<std::string>& argv, int timeout) {
    cs::UniqueFd devnull(open("/dev/null", O_RDWR | O_CLOEXEC));
    cs::ChildSpec spec;
    spec.path = argv[0];
    spec.argv = argv;
    // Standard descriptors on /dev/null: with them closed, the first file the script
    // opened would become its output and its messages would land in the archive.
    for (int& fd : spec.stdio) fd = devnull.get();
    spec.exec_failed_status = 255;
    // The time-out's kill reaches what the script started, too.
    spec.own_process_group = true;
    int err = 0;
    auto child = cs::Child::start(spec, &err);
    if (!child) {
        CMD_TRACE(1, "execv() failed. (err=%d)", err);
        return CMD_ERR_INTERNAL;
    }
    long hz = sysconf(_SC_CLK_TCK);
    if (hz <= 0) hz = 100;
    tms t{};
    clock_t last = times(&t);
    long elapsed = 0;
    std::optional<cs::ChildResult> end;
    bool timed_out = false;
    while (interrupts == 0) {
        end = child->poll_for(std::chrono::milliseconds(20));
        const clock_t now = times(&t);
        elapsed += static_cast<long>(now - last);
        last = now;
        if (end) break;
        if (timeout > 0 && elapsed > static_cast<long>(timeout) * hz) {
            timed_out = true;
            break;
        }
    }
    if (!end) {
        child->kill(SIGKILL);
        child->wait();
        if (note_interrupt()) {
            CMD_TRACE(1, "recive end request. (flag=%d)", static_cast<int>(interrupts));
        } else if (timed_out) {
            CMD_TRACE(1, "script timeout. (to=%d*%ld acttk=%ld)", timeout, hz, elapsed);
        }
        return CMD_ERR_INTERNAL;
    }
    switch (end->end) {
        case cs::ChildEnd::exited:
            if (end->value != 0) {
                CMD_TRACE(1, "scirpt exit abnormaly. (result=%d)", end->value);
                return CMD_ERR_INTERNAL;
            }
            CMD_TRACE(4, "scirpt exit normaly. (to=%d*%ld acttk=%ld)", timeout, hz, elapsed);
            return 0;
        case cs::ChildEnd::signalled:
            CMD_TRACE(1, "scirpt recived signal. (sig=%d)", end->value);
            if (end->core_dumped) CMD_TRACE(1, "scirpt outed core-dump.");
            return CMD_ERR_INTERNAL;
        case cs::ChildEnd::wait_failed:
            CMD_TRACE(1, "waitpid() failed. (err=%d)", end->value);
            return CMD_ERR_INTERNAL;
        default:
            CMD_TRACE(1, "unable to get exit status. (result=%d)", end->value);
            return CMD_ERR_INTERNAL;
    }
}

}  // namespace

int logcc_local() {
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    const std::string work = std::string(gframe.inspath) + "/work/logcc";
    const std::string lockpath = std::string(gframe.inspath) + "/work/logcc.lock";
    cs::UniqueFd lock(open(lockpath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!lock) {
        CMD_TRACE(1, "open(%s) failed. (err=%d)", lockpath.c_str(), errno);
        return CMD_ERR_INTERNAL;
    }
    if (flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        CMD_TRACE(1, "another local collection runs. (err=%d)", errno);
        return CMD_ERR_SV_BUSY;
    }
    if (int rc = cs_rmdir(work.c_str(), loghdl()); rc != 0)
        CMD_TRACE(1, "cs_rmdir() failed. (ret=%d)", rc);
    char host[256] = {};
    if (int rc = cs_gethostname(host, sizeof host, 1, loghdl()); rc != 0) {
        CMD_TRACE(1, "cs_gethostname() failed. (ret=%d)", rc);
        return CMD_ERR_INTERNAL;
    }
    Script s;
    if (int rc = read_script(&s); rc != 0) return rc;
    std::vector<std::string> argv;
    for (size_t at = 0; at < s.cmdline.size();) {
        const size_t sp = s.cmdline.find(' ', at);
        const size_t end = sp == std::string::npos ? s.cmdline.size() : sp;
        if (end > at) argv.push_back(s.cmdline.substr(at, end - at));
        at = end + 1;
    }
    if (argv.empty()) {
        CMD_TRACE(1, "invalid script-path. (argc=%d cnts=%s)", 0, s.cmdline.c_str());
        return CMD_ERR_INTERNAL;
    }
    const char* pattern = pattern_of(grun.coltype);
    if (pattern == nullptr) {
        CMD_TRACE(1, "invalid pattern. (pattern=%s)", grun.coltype);
        return CMD_ERR_OPTION;
    }
    if (int rc = cs_mkdir(work.c_str(), loghdl()); rc != CS_OK && rc != CS_EXIST) {
        CMD_TRACE(1, "cs_mkdir() failed. (ret=%d)", rc);
        return CMD_ERR_INTERNAL;
    }
    const std::string arname = std::string(host) + "-" + grun.fname;
    argv[0] = std::string(gframe.inspath) + "/" + argv[0];
    argv.insert(argv.end(), {"-e", s.dorvexac, "-s", s.syslog, "-t", pattern, "-r",
                             std::to_string(grun.rotate), "-f", arname, "-o", work, "-i", "/tmp"});
    for (size_t i = 0; i < argv.size(); ++i) CMD_TRACE(4, "argv%zu : %s", i, argv[i].c_str());
    if (note_interrupt()) {
        CMD_TRACE(1, "Interuptted.");
        return CMD_ERR_INTERNAL;
    }
    if (access(argv[0].c_str(), X_OK) != 0) {
        CMD_TRACE(1, "access() failed. (err=%d)", errno);
        return CMD_ERR_INTERNAL;
    }
    int ret = run_script(argv, s.timeout);
    if (ret == 0) {
        const std::string target = grun.outdir[0] != '\0' ? std::string(grun.outdir) + "/" + arname
                                                          : std::string(gframe.inspath) + "/" +
                                                                grun.dirpath + "/" + arname;
        ret = copy(work + "/" + arname, target);
    }
    if (int rc = cs_rmdir(work.c_str(), loghdl()); rc != 0)
        CMD_TRACE(1, "cs_rmdir() failed. (ret=%d)", rc);
    return ret;
}
