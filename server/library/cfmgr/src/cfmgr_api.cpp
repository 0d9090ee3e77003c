// The exported operations: set-up and tear-down, and the fixed order of steps inside an
// upload, a download, a comparison and a size count. Each operation holds the process
// mutex and an exclusive flock on <install>/work/cfmgr for its whole run: the command and
// the web manager link this library in two processes and each starts by emptying that one
// tree, so without the flock one could empty the other's tree mid-delivery.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cfmgr_graph.h"
#include "cfmgr_int.h"

#include "cs_text.h"
int g_isinit = 0;
char g_type[32] = {};
int cmd_type = 0;
int dpushflag = 0;
int opt_force = 0;
CfConvEnv g_conv;

namespace {

pthread_mutex_t _psockets_mutex = PTHREAD_MUTEX_INITIALIZER;
int g_xmlstep = 0;
int g_istrninit = 0;

void conv_trace(int level, const char* file, int line, const char* func, const char* text) {
    trace(level, file, line, func, "%s", text);
}

class MutexLock {
  public:
    MutexLock() { pthread_mutex_lock(&_psockets_mutex); }
    ~MutexLock() { pthread_mutex_unlock(&_psockets_mutex); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;
};

// The lock of one operation: the process mutex, then the work tree's flock.
class OpLock {
  public:
    OpLock() = default;
    ~OpLock() {
        if (fd_ >= 0) close(fd_);  // drops the flock
    }
    OpLock(const OpLock&) = delete;
    OpLock& operator=(const OpLock&) = delete;
    int lock_work() {
        std::string inst;
        if (cf_installpath(inst) != 0) return CF_ERR_XML;
        const std::string root = inst + "/work/cfmgr";
        if (int rc = execmkdir(g_conv, root.c_str()); rc != 0) return rc;
        fd_ = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd_ < 0) {
            CFLOG(1, "open(%s) failed(err:%d).", root.c_str(), errno);
            return CF_ERR_XML;
        }
        // Below it lie copies of mox.conf with every password: root's alone.
        if (fchmod(fd_, 0700) != 0) {
            CFLOG(1, "fchmod(%s) failed(err:%d).", root.c_str(), errno);
            return CF_ERR_XML;
        }
        while (flock(fd_, LOCK_EX) != 0) {
            if (errno != EINTR) {
                CFLOG(1, "flock(%s) failed(err:%d).", root.c_str(), errno);
                return CF_ERR_XML;
            }
        }
        return 0;
    }

  private:
    MutexLock mutex_;
    int fd_ = -1;
};

const char* str(const char* s) {
    return s != nullptr ? s : "(null)";
}

int leave(int rc) {
    CFLOG(4, "<<< EXIT >>> : 0x%08lx", static_cast<unsigned long>(static_cast<unsigned int>(rc)));
    return rc;
}

void release_startup() {
    if (g_istrninit) {
        if (trncl_terminate() == 2) CFLOG(1, "trncl not initialized.");
        g_istrninit = 0;
    }
    if (g_xmlstep >= 3) xmllib_unload_policy("cfmgr");
    if (g_xmlstep >= 2) xmllib_unload_policy("all");
    if (g_xmlstep >= 1) xmllib_term();
    g_xmlstep = 0;
}

int read_mode(const char* path, mode_t fallback) {
    int v = 0;
    return xml_getval_int(path, v) == 0 ? static_cast<mode_t>(v) : fallback;
}

int startup() {
    traceopen("cfmgr");
    CFLOG(8, "init by \"%s\".", g_type);
    g_conv.trace = conv_trace;
    int rc = 0;
    if (g_xmlstep < 1 && (rc = xmllib_init("cfmgr")) == 0) g_xmlstep = 1;
    if (rc == 0 && g_xmlstep < 2 && (rc = xmllib_load_policy("all")) == 0) g_xmlstep = 2;
    if (rc == 0 && g_xmlstep < 3 && (rc = xmllib_load_policy("cfmgr")) == 0) g_xmlstep = 3;
    if (rc != 0) {
        CFLOG(1, "configuration library start failed(step:%d ret:%d).", g_xmlstep, rc);
        rc = CF_ERR_XML;
    }
    if (rc == 0) {
        g_conv.confmode = read_mode("/root/cfmgr/mode/conf", 0600);
        std::string ocw;
        if (xml_getval("/root/cluster/ocw/ocwpath", ocw) != 0) {
            rc = CF_ERR_XML;
        } else {
            struct stat st {};
            if (!ocw.empty() && stat(ocw.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
                g_conv.confmode = 0644;
                std::string inst;
                if (cf_installpath(inst) != 0) {
                    rc = CF_ERR_XML;
                } else {
                    chmod((inst + "/etc/mox.conf").c_str(), 0644);
                    CFLOG(4, "conf mode changed.(0600->0644)");
                }
            }
            if (rc == 0) {
                g_conv.filemode = read_mode("/root/cfmgr/mode/file", 0755);
                g_conv.dirmode = read_mode("/root/cfmgr/mode/directory", 0755);
            }
        }
    }
    if (rc == 0) {
        if (trncl_initialize() != 0) {
            CFLOG(1, "trncl_initialize() failed.");
            rc = CF_ERR_TRNCL;
        } else {
            g_istrninit = 1;
        }
    }
    if (rc != 0) {
        release_startup();
        traceclose();
    }
    return rc;
}

int write_event(int msgid) {
    LOGLIB_OBJ* h = nullptr;
    if (tracehandle(&h) != 0 || h == nullptr) {
        CFLOG(1, "log handle is null.");
        return CF_ERR_ARG;
    }
    if (msgid != 1) {
        CFLOG(1, "invalid msgid(%d).", msgid);
        return CF_ERR_ARG;
    }
    const char* who = std::strcmp(g_type, "cfctrl") == 0   ? "moxcfctrl command"
                      : std::strcmp(g_type, "vuvadi") == 0 ? "Web Manager"
                                                           : g_type;
    log_write(h, MOXLOG_LEVEL_EVENT, 1, __FILE__, __LINE__, __func__, nullptr, who);
    return 0;
}

constexpr int kBlockingConditions = CFMGR_UPCOND_STOP_CLUSTER | CFMGR_UPCOND_SUSPEND |
                                    CFMGR_UPCOND_STOP_GROUP | CFMGR_UPCOND_STOP_RESOURCE |
                                    CFMGR_UPCOND_STOP_MDAGENT;

bool blocks_upload(int conditions) {
    return (conditions & CFMGR_UPCOND) != 0 &&
           (conditions & kBlockingConditions & ~CFMGR_UPCOND) != 0;
}

// What upload and comparison share: work tree, collection, copy of the new
// configuration, node list, connection, server check.
int prepare(const char* connhost, const char* cfpath, int force, std::string& cur, std::string& up,
            CfSession& session) {
    cf_delwork();
    if (cf_getworkdir(&cur, &up) != 0) return CF_ERR_XML;
    if (int rc = cf_getcurcf(connhost, cur.c_str()); rc != 0) return rc;
    if (int rc = cf_cptarget(cfpath, up.c_str(), CFCONV_S2U); rc != 0) return rc;
    if (int rc = cf_private_dir(up.c_str()); rc != 0) return rc;
    if (int rc = session.open(connhost, up.c_str(), force); rc != 0) return rc;
    if (int rc = cfmgr_check_param(session.conns); rc != 0) {
        CFLOG(1, "cfmgr_check_param failed(ret:%d)", rc);
        return rc;
    }
    return 0;
}

}  // namespace

extern "C" MOX_EXPORT int cfmgr_init(const char* type) {
    if (type != nullptr && std::strcmp(type, "cfctrl") == 0) cmd_type = 1;
    if (type == nullptr || type[0] == '\0') {
        CFLOG(1, "type is null.");
        return CF_ERR_ARG;
    }
    MutexLock lock;
    if (g_isinit) {
        CFLOG(1, "already initialized by \"%s\".", g_type);
        return 2;
    }
    cs::copy_field(g_type, type);
    const int rc = startup();
    if (rc == 0) g_isinit = 1;
    return rc;
}

extern "C" MOX_EXPORT int cfmgr_term(const char* type) {
    if (!g_isinit) return 1;
    if (type == nullptr || type[0] == '\0') return CF_ERR_ARG;
    if (std::strcmp(type, g_type) != 0) {
        CFLOG(1, "already initialized by \"%s\".", g_type);
        return 2;
    }
    MutexLock lock;
    release_startup();
    CFLOG(8, "term success.");
    traceclose();
    g_isinit = 0;
    return 0;
}

extern "C" MOX_EXPORT int cfmgr_push(const char* connhost, const char* cfpath, CFMGR_OBJECT* list,
                                     int* size, int force, int check) {
    if (!g_isinit) return 1;
    if (cfpath == nullptr || cfpath[0] == '\0') {
        CFLOG(1, "cfpath is null.");
        return CF_ERR_ARG;
    }
    if (list != nullptr && size == nullptr) {
        CFLOG(1, "list need size.");
        return CF_ERR_ARG;
    }
    CFLOG(4, "<<< ENTER >>>");
    CFLOG(4, "arg:%s,%s,%d,%d", str(connhost), cfpath, force, check);
    OpLock lock;
    if (int rc = lock.lock_work(); rc != 0) return leave(rc);
    std::string cur, up;
    CfSession session;
    if (int rc = prepare(connhost, cfpath, force, cur, up, session); rc != 0) return leave(rc);
    int conditions = 0;
    if (int rc = cf_compare_step(session.conns, cur, up, list, size, &conditions); rc != 0)
        return leave(rc);
    if (blocks_upload(conditions)) {
        CFLOG(1, "not satisfy a condition of upload.");
        return leave(conditions);
    }
    if (int rc = cf_mkdata(up.c_str()); rc != 0) return leave(rc);
    if (int rc = cf_delivery(up.c_str(), force, session.conns); rc != 0) return leave(rc);
    write_event(1);
    return leave(conditions);
}

extern "C" MOX_EXPORT int cfmgr_pull(const char* connhost, const char* cfpath, const char* encode) {
    if (!g_isinit) return 1;
    if (cfpath == nullptr || cfpath[0] == '\0') {
        CFLOG(1, "cfpath is null.");
        return CF_ERR_ARG;
    }
    CFLOG(4, "<<< ENTER >>>");
    CFLOG(4, "arg:%s,%s,%s", str(connhost), cfpath, str(encode));
    OpLock lock;
    if (int rc = lock.lock_work(); rc != 0) return leave(rc);
    cf_delwork();
    std::string cur;
    if (cf_getworkdir(&cur, nullptr) != 0) return leave(CF_ERR_XML);
    if (int rc = cf_getcurcf(connhost, cur.c_str()); rc != 0) return leave(rc);
    if (int rc = cf_cleandir(cur.c_str()); rc != 0) return leave(rc);
    // "EUC-JP" is what the servers hold already: copied as it is.
    const int mode =
        encode != nullptr && std::strcmp(encode, "SJIS") == 0 ? CFCONV_U2S : CFCONV_PLAIN;
    return leave(cf_cptarget(cur.c_str(), cfpath, mode));
}

extern "C" MOX_EXPORT int cfmgr_compare(const char* connhost, const char* cfpath,
                                        CFMGR_OBJECT* list, int* size, int force) {
    return cfmgr_compare2(connhost, cfpath, list, size, force, CFMGR_MODE_COMPARE, nullptr);
}

extern "C" MOX_EXPORT int cfmgr_compare2(const char* connhost, const char* cfpath,
                                         CFMGR_OBJECT* list, int* size, int force, int mode,
                                         char* rscname) {
    dpushflag = mode;
    if (!g_isinit) return 1;
    if (cfpath == nullptr || cfpath[0] == '\0') {
        CFLOG(1, "cfpath is null.");
        return CF_ERR_ARG;
    }
    if (list != nullptr && size == nullptr) {
        CFLOG(1, "list need size.");
        return CF_ERR_ARG;
    }
    CFLOG(4, "<<< ENTER >>>");
    CFLOG(4, "arg:%s,%s,%d", str(connhost), cfpath, force);
    OpLock lock;
    if (int rc = lock.lock_work(); rc != 0) return leave(rc);
    std::string cur, up;
    CfSession session;
    if (int rc = prepare(connhost, cfpath, force, cur, up, session); rc != 0) return leave(rc);
    const bool dynamic = mode == CFMGR_MODE_DPUSH || mode == CFMGR_MODE_CHECK;
    GraphList graphs;
    struct GraphScope {
        ~GraphScope() { g_graph_list = nullptr; }
    } scope;
    if (dynamic) {
        if (get_graph_list(graphs, cur, up) != 0) {
            CFLOG(1, "get_graph_list failed!");
            return leave(CF_ERR_ARG);
        }
        if (graphs.empty()) {
            CFLOG(1, "l_g is null!");
            return leave(CF_ERR_ARG);
        }
        g_graph_list = &graphs;
        if (cfmrg_check_config(graphs) != 0) return leave(CFMGR_RESULT_CHECK_FAILED);
        if (mode == CFMGR_MODE_CHECK) return leave(0);
        opt_force = force;
        set_active_flag(graphs, session.conns, cur, up);
        set_has_active_off_res_flag(graphs);
    }
    int conditions = 0;
    if (int rc = cf_compare_step(session.conns, cur, up, list, size, &conditions); rc != 0)
        return leave(rc);
    if (mode != CFMGR_MODE_DPUSH || conditions != 0) return leave(conditions);
    if (int rc = cf_mkdata(up.c_str()); rc != 0) return leave(rc);
    if (int rc = cf_delivery_only(up.c_str(), force, session.conns); rc != 0) return leave(rc);
    const int rc = cfmrg_active_res(&graphs, session.conns, cur, up, rscname);
    if (rc == CFMGR_UPCOND_SUSPEND) return leave(rc);
    if (rc != 0) {
        CFLOG(1, "cfmrg_active_res failed(ret:%d)", rc);
        return leave(CFMGR_RESULT_ACTIVE_FAILED);
    }
    return leave(0);
}

extern "C" MOX_EXPORT int cfmgr_getsize(const char* connhost, int* num, int* size, int option) {
    if (!g_isinit) return 1;
    if (num == nullptr) {
        CFLOG(1, "num is null.");
        return CF_ERR_ARG;
    }
    if (size == nullptr) {
        CFLOG(1, "size is null.");
        return CF_ERR_ARG;
    }
    CFLOG(4, "<<< ENTER >>>");
    CFLOG(4, "arg:%s,%d", str(connhost), option);
    OpLock lock;
    if (int rc = lock.lock_work(); rc != 0) return leave(rc);
    cf_delwork();
    std::string cur;
    if (cf_getworkdir(&cur, nullptr) != 0) return leave(CF_ERR_XML);
    if (int rc = cf_getcurcf(connhost, cur.c_str()); rc != 0) return leave(rc);
    int n = 0;
    if (option == 0) {
        int g = 0, r = 0, m = 0;
        if (xml_getval_int("/root/all/num/group", g) != 0 ||
            xml_getval_int("/root/all/num/resource", r) != 0 ||
            xml_getval_int("/root/all/num/monitor", m) != 0)
            return leave(CF_ERR_XML);
        n = g * r + g + m + 1;
        CFLOG(4, "max num(%d)", n);
    } else if (int rc = cf_count_objects(cur, option, &n); rc != 0) {
        return leave(rc);
    }
    *num = n;
    *size = n * static_cast<int>(sizeof(CFMGR_OBJECT));
    return leave(0);
}

extern "C" MOX_EXPORT int cfmgr_syslog(int msgid) {
    if (!g_isinit) return 1;
    MutexLock lock;
    return write_event(msgid);
}

extern "C" MOX_EXPORT int cfmgr_getinfo(int type, void* buf) {
    (void)type;
    (void)buf;
    return g_isinit ? 0 : 1;
}
