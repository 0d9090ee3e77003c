// The cluster command on named or all servers: a node list, one transaction connection
// per server, command ids run on them, their server actions and service statuses, the
// status table a stop or suspend waits on, and one result line per server.
#include <arpa/inet.h>
#include <strings.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cl.h"
#include "cs_text.h"
#include "stop_failed_mark.h"
#include "trans_getstat.h"

using namespace cl;

namespace {

struct CL_SRV_STAT {
    char svname[256];
    int32_t status;
    int32_t first;
    int32_t isFirst;
    bool stopfailed;     // the server's manager ended on a failed stop (stop_failed_mark.h)
    bool lost;           // held lost here when the stop or suspend was asked: not sent there
    std::string failed;  // its "GROUP RESOURCE" lines, from a server that sends them
};

std::vector<char> nodebuf;
PTRNCL_NODE_INFO ptrnall = nullptr;
PTRNCL_NODE_INFO ptrnode = nullptr;
void* ptrncon = nullptr;
std::vector<CL_SRV_STAT> psvstat;
// Servers of the node list whose transaction server could not be reached while others
// were: the operation goes on without them, and their line says it failed.
int unreached = 0;
// Rows of servers a cluster stop was not sent to, failed in their lines.
int notasked = 0;
bool has_table = false;
uint32_t svcid_nbo = 0;  // the plug-in input every connection points at

TRNCL_CONNECTION_INFO* first_conn() {
    return static_cast<TRNCL_CONNECTION_INFO*>(ptrncon);
}

bool trn_ok(int status) {
    return status == 0 || status == 1;
}

int trnerr(int rc) {
    return rc | CMD_TRNCLERR_BASE;
}

// The result of an operation that answered per server: a server that was not reached has
// its failure line, so the operation did not succeed everywhere.
int with_unreached(int ret) {
    return ret == 0 && unreached + notasked > 0 ? CMD_ERR_SV_SOME : ret;
}

TRNCL_CONNECTION_INFO* find_conn(const char* name) {
    for (auto* c = first_conn(); c != nullptr; c = c->next)
        if (strcasecmp(c->cnhost, name) == 0 || strcasecmp(c->connstr, name) == 0) return c;
    return nullptr;
}

void print_status_line(const char* word, const char* svname, int status) {
    char text[32];
    std::printf("%s %s : %s\n", word, svname, makestr_trnclsvstat(status, text));
    std::fflush(stdout);
}

void print_result(const char* word, const char* svname, int code) {
    printprefix(word, svname);
    if (code == 0)
        printsuccess();
    else
        printerr(code);
}

int trn_getnodelist(MOX_CL_OPTION* opt, int all) {
    if (ptrnall == nullptr) {
        int num = 0;
        int size = 0;
        int rc = cksv(opt->desthost);
        if (rc == 0) {
            rc = trncl_getlocalnodelist(nullptr, nullptr, &num, &size);
            tracetrncl(rc, __FILE__, __LINE__, __func__, "trncl_getlocalnodelist(size)");
            if (rc != 0 && rc != TRNCL_RET_FAIL_SERVER) return CMD_ERR_GETNODE;
            if (size <= 0) return CMD_ERR_INTERNAL;
            nodebuf.assign(static_cast<size_t>(size), 0);
            rc = trncl_getlocalnodelist(nullptr, reinterpret_cast<PTRNCL_NODE_INFO>(nodebuf.data()),
                                        &num, &size);
            tracetrncl(rc, __FILE__, __LINE__, __func__, "trncl_getlocalnodelist()");
            if (rc != 0) return CMD_ERR_GETNODE;
        } else if (rc == CMD_ERR_SV_EXIST) {
            int status = 0;
            rc = trncl_getnodelist(opt->desthost, opt->port, nullptr, &num, &size, &status);
            tracetrncl(rc, __FILE__, __LINE__, __func__, "trncl_getnodelist(%s, size)",
                       opt->desthost);
            if (rc == TRNCL_RET_FAIL_SERVER) CLTRACE(1, "server status %d.", status);
            if (rc != 0) return CMD_ERR_GETNODE;
            if (size <= 0) return CMD_ERR_INTERNAL;
            nodebuf.assign(static_cast<size_t>(size), 0);
            rc = trncl_getnodelist(opt->desthost, opt->port,
                                   reinterpret_cast<PTRNCL_NODE_INFO>(nodebuf.data()), &num, &size,
                                   &status);
            tracetrncl(rc, __FILE__, __LINE__, __func__, "trncl_getnodelist(%s)", opt->desthost);
            if (rc != 0) return CMD_ERR_GETNODE;
        } else {
            return rc;
        }
        ptrnall = reinterpret_cast<PTRNCL_NODE_INFO>(nodebuf.data());
    }
    if (all) {
        ptrnode = ptrnall;
        return 0;
    }
    for (auto* n = ptrnall; n != nullptr; n = n->next)
        if (strcasecmp(n->szhost, opt->desthost) == 0) {
            n->next = nullptr;
            ptrnode = n;
            return 0;
        }
    return CMD_ERR_SV_EXIST;
}

int trnerrsvact(int* allbusy) {
    int total = 0;
    int failed = 0;
    int busy = 0;
    int i = 0;
    for (auto* c = first_conn(); c != nullptr; c = c->next, ++i) {
        ++total;
        const int st = c->status;
        if (st == TRANS_RES_STAT_FAIL_SHMATTACH || st == TRANS_RES_STAT_FAIL_SHMGET)
            CLTRACE(4, "sv%d=%s has no cluster segment (%d).", i, c->cnhost, st);
        if (!trn_ok(st)) {
            ++failed;
            if (st == TRANS_RES_STAT_FAIL_BUSY) ++busy;
        }
        CLTRACE(4, "sv%d=%s svaction=%s", i, c->cnhost,
                trn_ok(st) ? makestr_svaction(c->datainfo.svract.res.action) : "??");
    }
    *allbusy = total > 0 && busy == total;
    if (*allbusy) return CMD_ERR_SV_BUSY;
    if (total > 0 && failed == total) return trnerr(TRNCL_RET_FAIL_SERVER);
    return 0;
}

int trn_getsvraction(MOX_CL_OPTION* opt) {
    int rc = trncl_multi_getsvraction(ptrncon);
    tracetrncl(rc, __FILE__, __LINE__, __func__, "trncl_multi_getsvraction()");
    int allbusy = 0;
    int eval = trnerrsvact(&allbusy);
    if ((rc != 0 && rc != TRNCL_RET_FAIL_SERVER) || eval != 0) {
        if (opt->action != CL_OPT_STATUS) {
            CLTRACE(4, "ignore, return code 0.");
            return 0;
        }
        CLTRACE(4, "ignore, continue.");
    }
    if (opt->action == CL_OPT_STATUS) {
        for (auto* c = first_conn(); c != nullptr; c = c->next) {
            std::printf("%s : ", c->cnhost);
            if (trn_ok(c->status))
                std::printf("%s\n", makestr_svaction(c->datainfo.svract.res.action));
            else
                std::printf("??\n");
        }
        std::fflush(stdout);
        return 0;
    }
    if (opt->action == CL_OPT_START || opt->action == CL_OPT_RESUME) return 0;
    CLTRACE(1, "invalid param. action:%d", opt->action);
    return CMD_ERR_PARAM;
}

CL_SRV_STAT* find_row(TRNCL_CONNECTION_INFO* c) {
    for (CL_SRV_STAT& row : psvstat)
        if (strcasecmp(row.svname, c->cnhost) == 0 || strcasecmp(row.svname, c->connstr) == 0)
            return &row;
    return nullptr;
}

void trn_setstat(TRNCL_CONNECTION_INFO* c, int status, bool stopfailed, std::string failed) {
    CL_SRV_STAT* row = find_row(c);
    if (row == nullptr) {
        CLTRACE(1, "not found server(%s).", c->cnhost);
        return;
    }
    if (!row->isFirst) {
        row->first = status;
        row->isFirst = 1;
    }
    row->status = status;
    row->stopfailed = stopfailed;
    row->failed = std::move(failed);
}

int trnerrparam(TRNCL_CONNECTION_INFO* c, int action) {
    TRNCL_GET_PARAM_INFO& gp = c->datainfo.getparam;
    int ret = 0;
    if (!trn_ok(c->status)) {
        ret = CMD_ERR_CMD;
    } else if (gp.ret != 0) {
        CLTRACE(1, "getparam(%s) failed(%d).", c->cnhost, gp.ret);
        ret = CMD_ERR_CMD;
    } else if (gp.out_size == 0) {
        CLTRACE(1, "getparam(%s) failed(size:0).", c->cnhost);
        ret = CMD_ERR_CMD;
    } else if (gp.out_data == nullptr || gp.out_size < 8) {
        CLTRACE(1, "getparam(%s) failed(data:null).", c->cnhost);
        ret = CMD_ERR_CMD;
    } else {
        uint32_t raw[2];
        std::memcpy(raw, gp.out_data, sizeof raw);
        const int status = static_cast<int>(ntohl(raw[0]));
        const uint32_t err = ntohl(raw[1]);
        // A stopped manager whose stop failed: the stop has ended, and failed.
        const bool stopfailed = err == MOXGETSVCST_ERR_STOPFAILED && status == 2;
        if (err != 0 && !stopfailed) {
            ret = CMD_ERR_CMD;
        } else {
            std::string failed;
            if (stopfailed)
                failed.assign(static_cast<const char*>(gp.out_data) + sizeof raw,
                              static_cast<size_t>(gp.out_size) - sizeof raw);
            if (has_table) trn_setstat(c, status, stopfailed, std::move(failed));
            const CL_SRV_STAT* row = has_table ? find_row(c) : nullptr;
            // A server never asked to stop or suspend would be waited for without end.
            if (row != nullptr && row->lost)
                ret = 0;
            else if (action == CL_OPT_STOP || action == CL_OPT_SUSPEND)
                ret = status == 2 || status == 9 || status == 10 ? 0 : CMD_ERR_NOTSTOP;
            else if (action == CL_OPT_START || action == CL_OPT_RESUME)
                ret = 0;
            else {
                CLTRACE(1, "invalid param. action:%d", action);
                ret = CMD_ERR_PARAM;
            }
        }
    }
    std::free(gp.out_data);
    gp.out_data = nullptr;
    gp.out_size = 0;
    return ret;
}

void prepare_svcstat(TRNCL_CONNECTION_INFO* c, int svcid) {
    svcid_nbo = htonl(static_cast<uint32_t>(svcid));
    TRNCL_GET_PARAM_INFO& gp = c->datainfo.getparam;
    std::memset(&gp, 0, sizeof gp);
    cs::copy_field(gp.id, "moxgetsvcstat");
    gp.in_size = sizeof svcid_nbo;
    gp.in_data = &svcid_nbo;
}

int trn_getsvstat(MOX_CL_OPTION* opt, int svcid, int all) {
    for (auto* c = first_conn(); c != nullptr; c = c->next) prepare_svcstat(c, svcid);
    if (all) {
        int rc = trncl_multi_getparam(ptrncon);
        tracetrncl(rc, __FILE__, __LINE__, __func__, "trncl_multi_getparam(%d)", svcid);
        if (rc != 0 && rc != TRNCL_RET_FAIL_SERVER) return trnerr(rc);
        int ret = 0;
        for (auto* c = first_conn(); c != nullptr; c = c->next)
            if (int r = trnerrparam(c, opt->action); r != 0) ret = r;
        return ret;
    }
    TRNCL_CONNECTION_INFO* c = find_conn(opt->desthost);
    if (c == nullptr) return CMD_ERR_SV_EXIST;
    int rc = trncl_getparam(c);
    tracetrncl(rc, __FILE__, __LINE__, __func__, "trncl_getparam(%s, %d)", c->cnhost, svcid);
    if (rc != 0 && rc != TRNCL_RET_FAIL_SERVER) return trnerr(rc);
    return trnerrparam(c, opt->action);
}

void trn_termstat() {
    psvstat.clear();
    has_table = false;
    notasked = 0;
}

// Marks the rows of the servers the control daemon here will not send a cluster stop or
// suspend to.
void trn_marklost(MOX_CL_OPTION* opt) {
    std::vector<std::string> lost;
    if (int rc = lost_peers(opt, &lost); rc != 0) {
        CLTRACE(1, "lost_peers failed(%#x). wait for every server.", static_cast<unsigned>(rc));
        return;
    }
    for (CL_SRV_STAT& row : psvstat)
        if (std::find(lost.begin(), lost.end(), std::string(row.svname)) != lost.end()) {
            CLTRACE(1, "sv=%s is lost here: not asked, not waited for.", row.svname);
            row.lost = true;
        }
}

int trn_initstat(MOX_CL_OPTION* opt, int all) {
    int rc = trn_connect(opt, 0, all);
    if (rc == 0) {
        psvstat.clear();
        for (auto* c = first_conn(); c != nullptr; c = c->next) {
            CL_SRV_STAT row{};
            cs::copy_field(row.svname, c->cnhost[0] != '\0' ? c->cnhost : c->connstr);
            row.status = -1;
            row.first = -1;
            psvstat.push_back(row);
        }
        has_table = true;
        trn_getsvstat(opt, CL_SVC_CLUSTER, all);
    }
    trn_discon();
    trn_freelist();
    return rc;
}

int trn_printf(const CL_SRV_STAT& row, int action) {
    auto down = [](int s) { return s == 2 || s == 9 || s == 10; };
    int code = 0;
    if (action == CL_OPT_STOP)
        code = down(row.first)    ? CMD_ERR_NOTSTART
               : row.lost         ? CMD_ERR_SV_OFFLINE
               : row.stopfailed   ? CMD_ERR_RSC_OFFLINE
               : down(row.status) ? 0
                                  : CMD_ERR_TIMEOUT;
    else if (action == CL_OPT_SUSPEND)
        code = row.first == 2 || row.first == 9 ? CMD_ERR_SV_STAT
               : row.lost                       ? CMD_ERR_SV_OFFLINE
               : row.status != 10               ? CMD_ERR_TIMEOUT
                                                : 0;
    print_result(mkclstr(action, 1), row.svname, code);
    // Like a server not reached: the stop went on without it.
    if (code == CMD_ERR_SV_OFFLINE) {
        ++notasked;
        return 0;
    }
    if (code == CMD_ERR_RSC_OFFLINE) {
        std::fputs(mox::stop_failed_lines(row.failed).c_str(), stdout);
        std::fflush(stdout);
    }
    return code == 0 ? 0 : CMD_ERR_CMD;
}

int trn_printstat(MOX_CL_OPTION* opt) {
    notprint_suc();
    if (!has_table) return 0;
    if (opt->allflag) {
        int ret = 0;
        for (const CL_SRV_STAT& row : psvstat)
            if (int r = trn_printf(row, opt->action); r != 0) ret = r;
        return ret;
    }
    for (const CL_SRV_STAT& row : psvstat)
        if (strcasecmp(row.svname, opt->desthost) == 0) return trn_printf(row, opt->action);
    return CMD_ERR_SV_EXIST;
}

int trn_waitstop(MOX_CL_OPTION* opt) {
    int ret = trn_connect(opt, 1, opt->allflag);
    if (ret == 0) {
        if (_waitto == 0) {
            CLTRACE(4, "not wait service(%d) stop.", CL_SVC_CLUSTER);
        } else {
            bool done = false;
            for (int i = 0; _waitto < 0 || i < _waitto; ++i) {
                if (i > 0) std::this_thread::sleep_for(std::chrono::seconds(1));
                if (trn_getsvstat(opt, CL_SVC_CLUSTER, opt->allflag) == 0) {
                    done = true;
                    break;
                }
            }
            ret = trn_printstat(opt);
            if (!done) {
                CLTRACE(1, "service(%d) stop timeout %ds.", CL_SVC_CLUSTER, _waitto);
                ret = CMD_ERR_CMD;
            }
        }
        ret = with_unreached(ret);
    }
    trn_discon();
    trn_freelist();
    return ret;
}

int trn_execcmd(MOX_CL_OPTION* opt, const char* id) {
    for (auto* c = first_conn(); c != nullptr; c = c->next) {
        std::memset(&c->datainfo.execcmd, 0, sizeof c->datainfo.execcmd);
        cs::copy_field(c->datainfo.execcmd.req.id, id);
    }
    char word[64];
    cs::copy_field(word, mkcmdstr(id));
    auto show = [&](TRNCL_CONNECTION_INFO* c, bool* md113) -> int {
        if (!trn_ok(c->status)) {
            print_status_line(word, c->cnhost, c->status);
            return CMD_ERR_CMD;
        }
        const int stat = c->datainfo.execcmd.res.stat;
        if (stat == 0) {
            print_result(word, c->cnhost, 0);
            return 0;
        }
        print_result(word, c->cnhost, stat == 99 ? 146 : stat);
        if (stat == CMD_ERR_MDNOTSTART) *md113 = true;
        return CMD_ERR_CMD;
    };
    bool md113 = false;
    if (opt->allflag) {
        int rc = trncl_multi_execcmd(ptrncon);
        tracetrncl(rc, __FILE__, __LINE__, __func__, "trncl_multi_execcmd(%s)", id);
        if (rc != 0 && rc != TRNCL_RET_FAIL_SERVER) return trnerr(rc);
        int total = unreached;
        int failed = unreached;
        for (auto* c = first_conn(); c != nullptr; c = c->next) {
            ++total;
            if (show(c, &md113) != 0) ++failed;
        }
        if (md113) return 0;
        if (failed == 0) return 0;
        return failed == total ? CMD_ERR_CMD : CMD_ERR_SV_SOME;
    }
    TRNCL_CONNECTION_INFO* c = find_conn(opt->desthost);
    if (c == nullptr) return CMD_ERR_SV_EXIST;
    TRNCL_CONNECTION_INFO* rest = c->next;
    c->next = nullptr;  // one server only
    int rc = trncl_execcmd(c);
    c->next = rest;
    tracetrncl(rc, __FILE__, __LINE__, __func__, "trncl_execcmd(%s)", id);
    if (rc != 0 && rc != TRNCL_RET_FAIL_SERVER) return trnerr(rc);
    int r = show(c, &md113);
    return md113 ? 0 : r;
}

}  // namespace

int trn_connect(MOX_CL_OPTION* opt, int print, int all, bool svraction) {
    if (ptrncon != nullptr) {
        CLTRACE(8, "already connected trnsv.");
        return 0;
    }
    if (opt->desthost[0] == '\0' && cmd_gethostname(opt->desthost) != 0) return CMD_ERR_INTERNAL;
    if (!_inittrncl) {
        int rc = trncl_initialize();
        tracetrncl(rc, __FILE__, __LINE__, __func__, "trncl_initialize()");
        if (rc != 0) return trnerr(rc);
        _inittrncl = 1;
    }
    if (int rc = trn_getnodelist(opt, all); rc != 0) return rc;
    int rc = svraction ? trncl_connect_getsvraction(ptrnode, opt->port, &ptrncon)
                       : trncl_connect(ptrnode, opt->port, &ptrncon);
    tracetrncl(rc, __FILE__, __LINE__, __func__, "trncl_connect()");
    // Failed nodes get the connection-failure line.
    char word[64] = {};
    auto fail_line = [&](const char* svname) {
        if (word[0] == '\0') cs::copy_field(word, mkclstr(opt->action, 1));
        print_result(word, svname, CMD_ERR_CONNECT);
    };
    int total = 0;
    int failed = 0;
    int busy = 0;
    unreached = 0;
    std::vector<const TRNCL_NODE_INFO*> printed;
    for (auto* n = ptrnode; n != nullptr; n = n->next) {
        ++total;
        if (trn_ok(n->nstatus) && (rc == 0 || rc == TRNCL_RET_FAIL_SERVER)) continue;
        if (!trn_ok(n->nstatus)) ++failed;
        if (n->nstatus == TRANS_RES_STAT_FAIL_BUSY) ++busy;
        if (print && !trn_ok(n->nstatus)) {
            fail_line(n->szhost);
            printed.push_back(n);
        }
    }
    if ((rc != 0 && rc != TRNCL_RET_FAIL_SERVER) || failed == total || busy == total) {
        CLTRACE(1, "all server connect failed.");
        if (print)
            for (auto* n = ptrnode; n != nullptr; n = n->next)
                if (std::find(printed.begin(), printed.end(), n) == printed.end())
                    fail_line(n->szhost);
        trn_discon();
        return CMD_ERR_CMD;
    }
    unreached = failed;
    if (!all) {
        bool found = false;
        for (auto* c = first_conn(); c != nullptr; c = c->next)
            if (strcasecmp(c->cnhost, opt->desthost) == 0) found = true;
        if (!found) {
            CLTRACE(1, "not connected %s trnsv.", opt->desthost);
            return CMD_ERR_CMD;
        }
    }
    return 0;
}

void trn_discon() {
    if (ptrncon != nullptr) {
        tracetrncl(trncl_disconnect(ptrncon, ptrnode), __FILE__, __LINE__, __func__,
                   "trncl_disconnect()");
    }
    ptrncon = nullptr;
}

void trn_freelist() {
    unreached = 0;
    nodebuf.clear();
    ptrnall = nullptr;
    ptrnode = nullptr;
}

void trnclend() {
    trn_discon();
    trn_freelist();
    if (_inittrncl) {
        int rc = trncl_terminate();
        tracetrncl(rc, __FILE__, __LINE__, __func__, "trncl_terminate()");
        _inittrncl = 0;
    }
}

int trn_getsvstat_ex(MOX_CL_OPTION* opt, int svcid, int* status, const char* svname) {
    TRNCL_CONNECTION_INFO* c = find_conn(svname != nullptr ? svname : opt->desthost);
    if (c == nullptr) return CMD_ERR_SV_EXIST;
    prepare_svcstat(c, svcid);
    TRNCL_CONNECTION_INFO* rest = c->next;
    c->next = nullptr;
    int rc = trncl_getparam(c);
    c->next = rest;
    tracetrncl(rc, __FILE__, __LINE__, __func__, "trncl_getparam(%s, %d)", c->cnhost, svcid);
    TRNCL_GET_PARAM_INFO& gp = c->datainfo.getparam;
    if (rc == 0 && (gp.out_data == nullptr || gp.out_size < 4)) rc = TRNCL_RET_FAIL_SERVER;
    if (rc == 0) {
        uint32_t raw = 0;
        std::memcpy(&raw, gp.out_data, sizeof raw);
        *status = static_cast<int>(ntohl(raw));
    }
    std::free(gp.out_data);
    gp.out_data = nullptr;
    return rc != 0 ? trnerr(rc) : 0;
}

int trn_cksvstat(MOX_CL_OPTION* opt, int print) {
    if (opt->force) return 0;
    int ret = trn_connect(opt, print, 1);
    if (ret == 0) {
        trn_getsvraction(opt);
        ret = trn_initstat(opt, 1);
        if (ret == 0) {
            for (const CL_SRV_STAT& row : psvstat) {
                if (opt->action == CL_OPT_START && row.first == 10) ret = CMD_ERR_SV_SUS;
                if (opt->action == CL_OPT_RESUME && row.first != 2 && row.first != 9 &&
                    row.first != 10 && row.first != -1)
                    ret = CMD_ERR_SV_ACT;
            }
        }
        trn_termstat();
    }
    trn_discon();
    trn_freelist();
    return ret;
}

int clact_trn(MOX_CL_OPTION* opt, const char* id) {
    int evtid = 0;
    int failid = 0;
    const char* daemon = nullptr;
    getmsgid(id, 0, 0, &evtid, &failid, &daemon);
    if (daemon != nullptr) clevent(evtid, daemon, chgtype(opt->exectype));
    int ret = trn_connect(opt, 1, opt->allflag);
    if (ret == 0) ret = trn_execcmd(opt, id);
    if (ret != 0 && daemon != nullptr) {
        const std::string s(id);
        if (s == "resume" || s == "moxst" || s == "moxstnochk")
            clevent_ret(cl_ev::cluster_request_failed, s == "resume" ? "resume" : "start", ret);
        else if (ret == CMD_ERR_SV_SOME)
            clevent_ret(evtid == moxlog::id_of<cl_ev::start_requested, const char*, const char*>
                            ? moxlog::id_of<cl_ev::start_failed_some, const char*, int>
                            : moxlog::id_of<cl_ev::stop_failed_some, const char*, int>,
                        daemon, ret);
        else
            clevent_ret(failid, daemon, ret);
    }
    trn_discon();
    trn_freelist();
    return ret;
}

int clstart(MOX_CL_OPTION* opt) {
    if (getmdinfo(nullptr) != 0) _mdchkflag = 0;
    int md = 0;
    int web = 0;
    int alert = 0;
    if (opt->mdflag && _mdchkflag) {
        opt->action = 14;
        md = clact_trn(opt, "mdagnt_start");
    }
    if (opt->webflag) {
        opt->action = 10;
        web = clact_trn(opt, "vuvadi_start");
    }
    if (opt->alertflag) {
        opt->action = 12;
        alert = clact_trn(opt, "alsync_start");
    }
    if (!opt->pmflag) return retedit(md, web, alert);
    opt->action = CL_OPT_START;
    if (trn_cksvstat(opt, 0) == CMD_ERR_SV_SUS) {
        CLTRACE(1, "some server is suspended.");
        return CMD_ERR_SV_SUS;
    }
    return clact_trn(opt, opt->force ? "moxstnochk" : "moxst");
}

int clstop(MOX_CL_OPTION* opt) {
    int md = 0;
    int web = 0;
    int alert = 0;
    if (opt->alertflag) {
        opt->action = 13;
        alert = clact_trn(opt, "alsync_stop");
    }
    if (opt->webflag) {
        opt->action = 11;
        web = clact_trn(opt, "vuvadi_stop");
    }
    if (!opt->pmflag) {
        notprint_suc();
        if (opt->mdflag) {
            opt->action = 15;
            md = clact_trn(opt, "mdagnt_stop");
        }
        return retedit(md, web, alert);
    }
    opt->action = CL_OPT_STOP;
    const int table = trn_initstat(opt, opt->allflag);
    if (table == 0 && opt->allflag) trn_marklost(opt);
    int ret = clact_api(opt, opt->nochkflag ? 1u : 0x1000001u);
    if (ret == 0 && table == 0) ret = trn_waitstop(opt);
    if (ret == 0 && opt->mdflag) {
        opt->action = 15;
        ret = clact_trn(opt, "mdagnt_stop");
    }
    trn_termstat();
    return ret;
}

int clrestart(MOX_CL_OPTION* opt) {
    int rc = clstop(opt);
    if (rc != 0 && rc != CMD_ERR_MDNOTSTART && !(opt->webflag && opt->alertflag)) return rc;
    resleep(opt);
    rc = clstart(opt);
    if (rc == 0) CLTRACE(4, "service restart success.");
    return rc;
}

int clshutdown(MOX_CL_OPTION* opt) {
    return clact_api(opt, opt->nochkflag ? 2u : 0x1000002u);
}

int clreboot(MOX_CL_OPTION* opt) {
    return clact_api(opt, opt->nochkflag ? 3u : 0x1000003u);
}

int clsuspend(MOX_CL_OPTION* opt) {
    opt->action = CL_OPT_SUSPEND;
    const int table = trn_initstat(opt, 1);
    if (table == 0) trn_marklost(opt);
    int ret = clact_api(opt, 4);
    if (ret == 0 && table == 0) ret = trn_waitstop(opt);
    trn_termstat();
    CLTRACE(ret == 0 ? 4 : 1, ret == 0 ? "suspend success." : "suspend failed.");
    return ret;
}

int clresume(MOX_CL_OPTION* opt) {
    opt->action = CL_OPT_RESUME;
    if (trn_cksvstat(opt, 0) == CMD_ERR_SV_ACT) {
        CLTRACE(1, "some server is active.");
        CLTRACE(1, "resume failed.");
        return CMD_ERR_SV_ACT;
    }
    if (opt->force) return clact_trn(opt, "resume");
    int ret = trn_connect(opt, 1, 1);
    if (ret != 0) {
        CLTRACE(1, "trncl_connect failed(%d).", ret);
        return CMD_ERR_TRNCONNECT;
    }
    int counted = 0;
    for (auto* c = first_conn(); c != nullptr && ret == 0; c = c->next) {
        _mdchkflag = 0;
        int evt = 0;
        ret = trn_getsvstat_ex(opt, CL_SVC_EVENT, &evt, c->cnhost);
        if (ret != 0) break;
        if (getmdinfo(c->cnhost) != 0) {
            ret = CMD_ERR_INTERNAL;
            break;
        }
        int md = 1;
        if (_mdchkflag && (ret = trn_getsvstat_ex(opt, CL_SVC_MDAGENT, &md, c->cnhost)) != 0) break;
        const int code = evt != 1 && md != 1 ? CMD_ERR_EVTMDNOTSTART
                         : evt != 1          ? CMD_ERR_EVTNOTSTART
                         : md != 1           ? CMD_ERR_MDAGNTNOTSTART
                                             : 0;
        if (code != 0) {
            printprefix("Resume", c->cnhost);
            printerr(code);
            ++counted;
        }
    }
    if (ret == 0) {
        if (counted > 0) {
            CLTRACE(1, "Some server are not active service.");
            ret = CMD_ERR_CMD;
        } else {
            ret = clact_trn(opt, "resume");
            CLTRACE(ret == 0 ? 4 : 1, ret == 0 ? "resume success." : "resume failed.");
        }
    }
    trn_discon();
    trn_freelist();
    return ret;
}

int clstatus(MOX_CL_OPTION* opt) {
    opt->action = CL_OPT_STATUS;
    // The actions asked behind the hellos: one round trip for both.
    int ret = trn_connect(opt, 1, 1, true);
    if (ret == 0) {
        trn_getsvraction(opt);
        ret = with_unreached(ret);
    }
    trn_discon();
    trn_freelist();
    return ret;
}
