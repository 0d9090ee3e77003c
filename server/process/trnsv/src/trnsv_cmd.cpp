// Requests 26, 28 and 30: a configured command run by id (the "resume" command only while
// the server is suspended, and a failed resume halts the server), the current cluster
// action, and the end of the client's exchange.
#include <arpa/inet.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "actctrl.h"
#include "moxipc.h"
#include "trnsv.h"

namespace {

// The two suspend values are the only ones check_suspended accepts as a suspended server;
// trnsv_res_exec hands the halt value to actctrl_main after a failed resume.
constexpr int kActionSuspendCmd = 0x1000004;
constexpr int kActionSuspendDaemon = 0x2000004;
constexpr int kActionHalt = 0x2000002;

// The entry shares the settings copy it lies in, which stays while the entry is used.
std::shared_ptr<const TRNSV_COMMAND_INFO> find_command(const char* id) {
    std::shared_ptr<const TRNSV_SETTINGS> settings = trnsv_settings();
    // The comparison is bounded by the field's size, so a configured id that fills its field
    // without a NUL is not read past its end. Of two entries with the same id the first wins.
    for (const auto& c : settings->pol.cmdinfo)
        if (std::strncmp(c.id, id, sizeof c.id) == 0)
            return std::shared_ptr<const TRNSV_COMMAND_INFO>(settings, &c);
    return nullptr;
}

// The id field comes from the client and may lack a NUL, so its length is bounded by the field.
// The body's size must have been checked first, as trnsv_req_exec does; trnsv_res_exec relies on
// that check.
std::string requested_id(TRNSV_CONNECT_INFO& cn) {
    const auto* info = reinterpret_cast<const TRANS_REQ_EXECCMD_INFO*>(cn.req_data());
    return std::string(info->id, strnlen(info->id, sizeof info->id));
}

// 0 when the server is suspended; otherwise the reply status is set and 15 returned.
int check_suspended(int* status) {
    if (int rc = shmcm_attach(); rc != 0) {
        TRNSVLOG(1, "shmcm_attach() failed(%#x).", rc);
        *status = TRANS_RES_STAT_FAIL_SHMATTACH;
        return TRNSV_SHM;
    }
    int action = 0;
    char type[32] = {};
    int ret = 0;
    if (int rc = shmcm_getaction(&action, type, nullptr); rc != 0) {
        TRNSVLOG(1, "shmcm_getaction() failed. (ret=%d)", rc);
        *status = TRANS_RES_STAT_FAIL_SHMGET;
        ret = TRNSV_SHM;
    } else if (action != kActionSuspendCmd && action != kActionSuspendDaemon) {
        // A server in another state gets the same reply status as an unreadable segment; only the
        // log tells the two apart.
        TRNSVLOG(1, "not suspend");
        *status = TRANS_RES_STAT_FAIL_SHMGET;
        ret = TRNSV_SHM;
    }
    // Reached whether the action was read or not, so a successful attach is paired with a detach.
    // A failed detach is logged and leaves the verdict as it is.
    if (int rc = shmcm_detach(); rc != 0) TRNSVLOG(1, "shmcm_detach() failed(%#x).", rc);
    return ret;
}

}  // namespace

// Checks the request and takes the exec mutex of the command's id. On 0 the mutex stays held for
// the run, and trnsv_res_exec releases it; a missing program releases it here.
int trnsv_req_exec(TRNSV_CONNECT_INFO& cn) {
    cn.nstatus = 0;
    if (cn.req_size() != sizeof(TRANS_REQ_EXECCMD_INFO)) {
        TRNSVLOG(1, "invalid data size. (host=%s sock=%d sz=%u)", cn.szhost, cn.sock,
                 cn.req_size());
        cn.nstatus = TRANS_RES_STAT_FAIL_INSTRUCTMSG;
        return TRNSV_INVALID;
    }
    const std::string id = requested_id(cn);
    const std::shared_ptr<const TRNSV_COMMAND_INFO> c = find_command(id.c_str());
    if (c == nullptr) {
        TRNSVLOG(1, "invalid id. (host=%s sock=%d id=%s)", cn.szhost, cn.sock, id.c_str());
        cn.nstatus = TRANS_RES_STAT_FAIL_INSTRUCTMSG;
        return TRNSV_INVALID;
    }
    if (int rc = trnsv_execmutex_acquire(cn, c->id); rc != 0) return rc;
    std::string cmd = c->cmd;
    // The program is the command up to its first space, appended to the install path with no
    // separator, so that path has to end in a slash: "/opt/p/" and "bin/x -a" give "/opt/p/bin/x".
    // A command without a space is taken whole.
    std::string path =
        std::string(trnsv_settings()->allpol.instpath) + cmd.substr(0, cmd.find(' '));
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        TRNSVLOG(1, "stat() failed. (host=%s sock=%d path=%s errno=%d)", cn.szhost, cn.sock,
                 path.c_str(), errno);
        cn.nstatus = TRANS_RES_STAT_FAIL_NOTEXISTFILE;
        trnsv_execmutex_release(cn, c->id);
        return TRNSV_NOFILE;
    }
    return 0;
}

int trnsv_res_exec(TRNSV_CONNECT_INFO& cn) {
    const std::string id = requested_id(cn);
    const std::shared_ptr<const TRNSV_COMMAND_INFO> c = find_command(id.c_str());
    int status = 0;
    int ret = 0;
    int stat = 0;
    bool resume_failed = false;
    bool cancelled = false;
    std::vector<std::string> argv;
    std::string path;
    if (c == nullptr) {
        status = TRANS_RES_STAT_FAIL_INSTRUCTMSG;
        ret = TRNSV_INVALID;
    } else {
        // trnsv_parse_argv takes a writable line and the settings copy is const, hence the local
        // array. The copy reads 256 bytes whatever the text's length, so the cmd field must be at
        // least that large.
        char line[256];
        std::memcpy(line, c->cmd, sizeof line);
        std::vector<char*> words;
        int count = 0;
        if (trnsv_parse_argv(line, &words, 64, &count) != 0 || count == 0) {
            TRNSVLOG(1, "trnsv_parse_argv() failed. (host=%s sock=%d cmdline=%s)", cn.szhost,
                     cn.sock, c->cmd);
            status = TRANS_RES_STAT_FAIL_INSTRUCTMSG;
            ret = TRNSV_INVALID;
        } else {
            path = std::string(trnsv_settings()->allpol.instpath) + words[0];
            argv.push_back(path);
            for (int i = 1; i < count; ++i) argv.emplace_back(words[i]);
        }
    }
    const bool resume = c != nullptr && id == "resume";
    // A refused resume leaves ret nonzero, which skips both the run and the failure test after it,
    // so a server that was not suspended is not halted by this request.
    if (ret == 0 && resume) ret = check_suspended(&status);
    if (ret == 0) {
        // A retry of 2 allows three runs. Only a failure of trnsv_execmd leads to another one; a
        // command that ran and left a nonzero stat is done, and stat goes to the client.
        for (int attempt = 0; attempt <= c->retry; ++attempt) {
            int rc = trnsv_execmd(path, argv, c->timeout_exec, &stat, c->procprio, cn);
            if (rc == 0) {
                status = 0;
                ret = 0;
                break;
            }
            if (rc == TRNSV_CLOSED) {
                cancelled = true;
                break;
            }
            if (rc == TRNSV_TIMEOUT) {
                status = TRANS_RES_STAT_FAIL_CMDTIMEOUT;
                ret = TRNSV_TIMEOUT;
                TRNSVLOG(8, "command tiomeout. (host=%s sock=%d ret=%d stat=%d)", cn.szhost,
                         cn.sock, rc, stat);
            } else {
                status = TRANS_RES_STAT_FAIL_UNKOWN;
                ret = TRNSV_CMDFAIL;
                TRNSVLOG(8, "command failed. (host=%s sock=%d ret=%d stat=%d)", cn.szhost, cn.sock,
                         rc, stat);
            }
        }
        // For resume a nonzero stat counts as a failure too, although ret is 0 and the client gets
        // a normal reply carrying it. A client that disconnected does not cause the halt.
        if (resume && !cancelled && (ret != 0 || stat != 0)) {
            TRNSVLOG(1, "resume was failed. (ret=%d stat=%d)", ret, stat);
            resume_failed = true;
        }
    }
    if (cancelled) {
        // The client went away: nobody waits for a reply and the run counts as failed.
        if (c != nullptr) trnsv_execmutex_release(cn, c->id);
        return TRNSV_CLOSED;
    }
    TRANS_RES_EXECCMD_INFO res{stat};
    trnsv_conv_byteorder(&res, TRANS_RES_EXEC_COMMAND);
    // The result body goes out only with success; otherwise the client gets the status alone.
    const uint32_t size = ret == 0 ? sizeof res : 0;
    if (trnsv_reply(cn, TRANS_RES_EXEC_COMMAND, 1, status, &res, size, size) != 0) {
        TRNSVLOG(1, "trnsv_response() failed. (host=%s sock=%d ret=%d)", cn.szhost, cn.sock, 16);
        ret = TRNSV_SYSTEM;
    }
    if (c != nullptr) trnsv_execmutex_release(cn, c->id);
    // The halt waits until the reply was attempted and the mutex released, so the client can learn
    // the result before the server goes down. A failed reply does not prevent it.
    if (resume_failed) {
        TRNSVLOG(1, "resume was failed. shutdown the server.");
        trnsvlog_sys0(MOXLOG_LEVEL_EVENT, trnsv_ev::resume_failed_shutdown, __FILE__, __LINE__,
                      __func__);
        if (int rc = actctrl_main(gtrnsvloghdl, "trnsv", kActionHalt); rc != 0) {
            TRNSVLOG(1, "actctrl_main(%d) failed. (ret=%d)", kActionHalt, rc);
            trnsvlog_sys0(MOXLOG_LEVEL_EVENT, trnsv_ev::shutdown_after_resume_failed, __FILE__,
                          __LINE__, __func__);
        }
    }
    return ret;
}

int trnsv_req_getsvraction(TRNSV_CONNECT_INFO& cn) {
    cn.nstatus = 0;
    if (cn.req_size() != 0) {
        TRNSVLOG(1, "invalid variables size. (host=%s sock=%d sz=%u)", cn.szhost, cn.sock,
                 cn.req_size());
        cn.nstatus = TRANS_RES_STAT_FAIL_INSTRUCTMSG;
        return TRNSV_INVALID;
    }
    return 0;
}

int trnsv_res_getsvraction(TRNSV_CONNECT_INFO& cn) {
    int status = 0;
    int ret = 0;
    TRANS_RES_SVRACTION_INFO res{};
    if (int rc = shmcm_attach(); rc != 0) {
        TRNSVLOG(2, "shmcm_attach() failed. (host=%s sock=%d ret=%d)", cn.szhost, cn.sock, rc);
        status = TRANS_RES_STAT_FAIL_SHMATTACH;
        ret = TRNSV_SHM;
    } else {
        char type[32] = {};
        char name[32] = {};
        // Only the action goes into the reply; type and name just receive what the call returns
        // beside it.
        if (int rc2 = shmcm_getaction(&res.action, type, name); rc2 != 0) {
            TRNSVLOG(1, "shmcm_getaction() failed. (host=%s sock=%d ret=%d)", cn.szhost, cn.sock,
                     rc2);
            status = TRANS_RES_STAT_FAIL_SHMGET;
            ret = TRNSV_SHM;
        }
        if (int rc3 = shmcm_detach(); rc3 != 0) TRNSVLOG(1, "shmcm_detach() failed(%#x).", rc3);
    }
    trnsv_conv_byteorder(&res, TRANS_RES_GET_SVRACTION);
    const uint32_t size = ret == 0 ? sizeof res : 0;
    if (trnsv_reply(cn, TRANS_RES_GET_SVRACTION, 1, status, &res, size, size) != 0)
        return TRNSV_SYSTEM;
    return ret;
}

// There is no size check here: a body, if the client sent one, is not read.
int trnsv_req_term(TRNSV_CONNECT_INFO& cn) {
    cn.nstatus = 0;
    return 0;
}

int trnsv_res_term(TRNSV_CONNECT_INFO& cn) {
    if (trnsv_reply(cn, TRANS_RES_TERMINATE, 1, 0, nullptr, 0) != 0) {
        TRNSVLOG(1, "trnsv_response() failed. (host=%s sock=%d ret=%d)", cn.szhost, cn.sock, 16);
        return TRNSV_SYSTEM;
    }
    return 0;
}
