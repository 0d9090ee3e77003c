// Remote commands, server action, plug-ins and resource control: one request and one reply
// each, on one node or on every node of a handle.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cs_text.h"
#include "trncl_op.h"

namespace {

TrnclRequest plain(const char* op, int code, int seq, unsigned int size, const void* payload,
                   int wait, size_t min_reply) {
    TrnclRequest rq{};
    rq.op = op;
    rq.code = code;
    rq.seq = seq;
    rq.allsize = size;
    rq.size = size;
    rq.payload = payload;
    rq.paylen = size;
    rq.wait = wait;
    rq.testcancel = true;
    rq.thread_fail_status = TRANS_RES_STAT_FAIL_UNKOWN;
    rq.thread_fail_ret = TRNCL_RET_FAIL_UNKOWN;
    rq.min_reply = min_reply;
    return rq;
}

int32_t reply_int(PTRNCL_CONNECTION_INFO pcn) {
    int32_t v = 0;
    std::memcpy(&v, trncl_op_reply_data(pcn), sizeof v);
    return v;
}

int execcmd(PTRNCL_CONNECTION_INFO pcn) {
    TRNCL_EXECCMD_INFO& area = pcn->datainfo.execcmd;
    TRANS_REQ_EXECCMD_INFO req{};
    cs::copy_field(req.id, area.req.id);
    int wait = 0;
    if (int rc = trncl_xml_get_reswait("cmd", req.id, &wait); rc != 0) {
        pcn->status = TRANS_RES_STAT_FAIL_UNKOWN;
        TRNCLLOG(1, "trncl_xml_get_reswait() failed. (host=%s ret=%d)", pcn->cnhost, rc);
        return TRNCL_RET_FAIL_UNKOWN;
    }
    int ret = trncl_op_request(pcn, plain("execcmd", TRANS_REQ_EXEC_COMMAND, 0, sizeof req, &req,
                                          wait, sizeof(TRANS_RES_EXECCMD_INFO)));
    if (ret == 0) area.res.stat = reply_int(pcn);
    return ret;
}

TrnclRequest svraction_request() {
    return plain("getsvraction", TRANS_REQ_GET_SVRACTION, 1, 0, nullptr, gtrnclpol.restimeout,
                 sizeof(TRANS_RES_SVRACTION_INFO));
}

int getsvraction(PTRNCL_CONNECTION_INFO pcn) {
    TRNCL_SVRACTION_INFO& area = pcn->datainfo.svract;
    area.res.action = -1;
    int ret = trncl_op_request(pcn, svraction_request());
    if (ret == 0) area.res.action = reply_int(pcn);
    return ret;
}

}  // namespace

// The send half of one server's action request, with the operation's opening lines; the
// connection may still be the one its hello was just sent on (`ahead`), whose record is
// made once the hello is answered.
void trncl_svraction_ask(TrnclSvrAsk& a, bool ahead) {
    const char* op = "getsvraction";
    PTRNCL_CONNECTION_INFO pcn = a.pcn;
    const pthread_t self = pthread_self();
    a.rq = svraction_request();
    pcn->status = 0;
    if (!ahead) trncl_set_optid(pcn, self);
    trncllog(4, __FILE__, __LINE__, op, ">>>%s (host=%s tid=%#lx)", op, pcn->cnhost,
             static_cast<unsigned long>(self));
    std::memset(&pcn->tdinfo.comm, 0, sizeof pcn->tdinfo.comm);
    trncllog(8, __FILE__, __LINE__, "trncl_getsvraction", "start - (host=%s sock=%d)", pcn->cnhost,
             pcn->sock);
    pcn->datainfo.svract.res.action = -1;
    // The caller's own cancellation state is its own: no test point in its thread.
    a.rq.testcancel = false;
    a.ret = trncl_op_prepare(pcn, a.rq);
    if (a.ret != 0) return;
    trncl_exchange_send(pcn, a.rq.wait, a.pending);
    a.sent = true;
}

// The reply half on the connection's record, with the operation's closing lines: 0, or
// TRNCL_RET_FAIL_SERVER with the connection's status set.
int trncl_svraction_take(TrnclSvrAsk& a) {
    const char* op = "getsvraction";
    PTRNCL_CONNECTION_INFO pcn = a.pcn;
    const auto tid = static_cast<unsigned long>(pthread_self());
    if (a.sent) {
        int thret = 0;
        const TrnclExchange xr = trncl_exchange_reply(pcn, a.pending, &thret);
        a.ret = trncl_op_finish(pcn, a.rq, xr, thret);
        if (a.ret == 0) pcn->datainfo.svract.res.action = reply_int(pcn);
    }
    trncl_exchange_free(pcn);
    pcn->tdinfo.comm.tid = 0;
    trncllog(8, __FILE__, __LINE__, "trncl_getsvraction", "end - (ret=%d host=%s stat=%d)", a.ret,
             pcn->cnhost, pcn->status);
    int ret = TRNCL_RET_SUCCESS;
    if (a.ret != 0) {
        ret = TRNCL_RET_FAIL_SERVER;
        if (pcn->status == 0) pcn->status = TRANS_RES_STAT_FAIL_UNKOWN;
    }
    trncllog(4, __FILE__, __LINE__, op, "<<<%s (host=%s ret=%d stat=%d tid=%#lx action=%d)", op,
             pcn->cnhost, a.ret, pcn->status, tid, pcn->datainfo.svract.res.action);
    trncl_clear_optid(pcn);
    return ret;
}

namespace {

// The action of every server of the handle, asked by the caller itself: every server is
// asked before the first answer is awaited, and the answers are taken, folded and logged in
// list order, as the one-node operations run in threads of their own and joined in that
// order were. A thread each would cost more than the exchange. A handle whose connect asked
// them already (trncl_connect_getsvraction) has them.
int multi_getsvraction(void* phdl) {
    const char* op = "getsvraction";
    if (int rc = trncl_op_check(phdl, op); rc != 0) return rc;
    if (int ret = 0; trncl_svraction_answered(phdl, &ret)) return ret;
    std::vector<TrnclSvrAsk> asked;
    for (auto* cn = static_cast<PTRNCL_CONNECTION_INFO>(phdl); cn != nullptr; cn = cn->next) {
        TrnclSvrAsk& a = asked.emplace_back();
        a.pcn = cn;
    }
    for (TrnclSvrAsk& a : asked) trncl_svraction_ask(a, false);
    int ret = TRNCL_RET_SUCCESS;
    for (TrnclSvrAsk& a : asked)
        if (trncl_svraction_take(a) != 0) ret = TRNCL_RET_FAIL_SERVER;
    return ret;
}

// Plug-in request and reply shared by the parameter and the execution forms.
struct PluginArea {
    const char* id;
    int* ret;
    unsigned int in_size;
    const void* in_data;
    unsigned int* out_size;
    void** out_data;
};

int plugin(PTRNCL_CONNECTION_INFO pcn, const char* op, const PluginArea& area, bool ex, int limiter,
           int wait) {
    *area.ret = 0;
    *area.out_size = 0;
    *area.out_data = nullptr;
    const size_t head = ex ? sizeof(TRANS_REQ_EXEC_PARAM_INFO) : sizeof(TRANS_REQ_GET_PARAM_INFO);
    if (area.in_size > TRANS_MAX_PAYLOAD - head || (area.in_size > 0 && area.in_data == nullptr)) {
        pcn->status = TRANS_RES_STAT_FAIL_INSTRUCTMSG;
        TRNCLLOG(1, "invalid parameter. (host=%s size=%u data=%p)", pcn->cnhost, area.in_size,
                 area.in_data);
        return TRNCL_RET_FAIL_PARAMETER;
    }
    std::vector<unsigned char> payload(head + area.in_size, 0);
    if (ex) {
        TRANS_REQ_EXEC_PARAM_INFO h{};
        cs::copy_field(h.type, area.id);
        h.limiter = limiter;
        h.size = area.in_size;
        std::memcpy(payload.data(), &h, sizeof h);
    } else {
        TRANS_REQ_GET_PARAM_INFO h{};
        cs::copy_field(h.type, area.id);
        h.size = area.in_size;
        std::memcpy(payload.data(), &h, sizeof h);
    }
    if (area.in_size > 0) std::memcpy(payload.data() + head, area.in_data, area.in_size);
    TrnclRequest rq = plain(op, ex ? TRANS_REQ_EXEC_PARAM : TRANS_REQ_GET_PARAM, 0,
                            static_cast<unsigned int>(payload.size()), payload.data(), wait, 0);
    rq.ex = ex;
    rq.testcancel = false;  // the plug-in forms run to their end once started
    int ret = trncl_op_request(pcn, rq);
    if (ret != 0) return ret;
    const TRANS_PACKET_HEADER_INFO* res = trncl_op_reply(pcn);
    if (res->allsize == 0) {
        TRNCLLOG(1, "no data. (host=%s size=%u/%u)", pcn->cnhost, res->size, res->allsize);
        return 0;
    }
    // The output is taken only as far as the reply actually carries it.
    TRANS_RES_GET_PARAM_INFO out{};
    if (res->size < sizeof out) {
        pcn->status = TRANS_RES_STAT_FAIL_UNKOWN;
        TRNCLLOG(1, "invalid size. (host=%s res=%d size=%u need=%zu)", pcn->cnhost, res->ncode,
                 res->size, sizeof out);
        return TRNCL_RET_FAIL_UNKOWN;
    }
    auto* data = static_cast<unsigned char*>(pcn->tdinfo.comm.pres) + TRANS_HEADER_SIZE;
    trncl_conv_byteorder(data, res->ncode);
    std::memcpy(&out, data, sizeof out);
    if (out.size > res->size - sizeof out) {
        pcn->status = TRANS_RES_STAT_FAIL_UNKOWN;
        TRNCLLOG(1, "invalid size. (host=%s res=%d size=%u recv=%u)", pcn->cnhost, res->ncode,
                 out.size, res->size);
        return TRNCL_RET_FAIL_UNKOWN;
    }
    *area.ret = static_cast<int>(out.rts);
    *area.out_size = out.size;
    if (out.size != 0) {
        void* buf = std::calloc(1, out.size);
        if (buf == nullptr) {
            *area.out_size = 0;
            pcn->status = TRANS_RES_STAT_FAIL_MEMALLOC;
            TRNCLLOG(1, "calloc() failed. (host=%s errno=%d)", pcn->cnhost, errno);
            return TRNCL_RET_FAIL_MALLOC;
        }
        std::memcpy(buf, data + sizeof out, out.size);
        *area.out_data = buf;
    }
    return 0;
}

int getparam(PTRNCL_CONNECTION_INFO pcn) {
    TRNCL_GET_PARAM_INFO& a = pcn->datainfo.getparam;
    return plugin(pcn, "getparam", {a.id, &a.ret, a.in_size, a.in_data, &a.out_size, &a.out_data},
                  false, 0, gtrnclpol.restimeout);
}

int execparam(PTRNCL_CONNECTION_INFO pcn) {
    TRNCL_EXEC_PARAM_INFO& a = pcn->datainfo.execparam;
    return plugin(pcn, "execparam", {a.id, &a.ret, a.in_size, a.in_data, &a.out_size, &a.out_data},
                  true, a.limiter, a.restimeout);
}

int rscctrl(PTRNCL_CONNECTION_INFO pcn, bool start) {
    TRNCL_RSCCTRL_INFO& area = pcn->datainfo.rscctrl;
    TRANS_REQ_RSCCTRL_INFO req{};
    cs::copy_field(req.rsctype, area.req.rsctype);
    cs::copy_field(req.rscname, area.req.rscname);
    cs::copy_field(req.grpname, area.req.grpname);
    TRNCLLOG(4, "req->rsctype=%s/rscname=%s/grpname=%s", req.rsctype, req.rscname, req.grpname);
    // No reply wait: a resource takes as long as it takes; a broken connection ends it.
    int ret = trncl_op_request(pcn, plain(start ? "rsc_start" : "rsc_stop",
                                          start ? TRANS_REQ_RSC_START : TRANS_REQ_RSC_STOP, 0,
                                          sizeof req, &req, 0, sizeof(TRANS_RES_RSCCTRL_INFO)));
    if (ret != 0) return ret;
    area.res.stat = reply_int(pcn);
    TRNCLLOG(4, "res->stat=0x%x", static_cast<unsigned>(area.res.stat));
    if (start && area.res.stat != 0) return TRNCL_RET_FAIL_RSCSTART;
    return 0;
}

int rsc_start(PTRNCL_CONNECTION_INFO pcn) {
    return rscctrl(pcn, true);
}
int rsc_stop(PTRNCL_CONNECTION_INFO pcn) {
    return rscctrl(pcn, false);
}

}  // namespace

int trncl_execcmd(void* phdl) {
    return trncl_op_run(phdl, __func__, trncl_op_plain_cleanup, execcmd);
}
int trncl_multi_execcmd(void* phdl) {
    return trncl_op_multi(phdl, "execcmd", trncl_op_thread<trncl_execcmd>, TrnclMulti::cleared);
}

int trncl_execparam(void* phdl) {
    return trncl_op_run(phdl, __func__, trncl_op_plain_cleanup, execparam);
}
int trncl_multi_execparam(void* phdl) {
    return trncl_op_multi(phdl, "execparam", trncl_op_thread<trncl_execparam>, TrnclMulti::plain);
}

int trncl_getsvraction(void* phdl) {
    return trncl_op_run(phdl, __func__, trncl_op_plain_cleanup, getsvraction);
}
int trncl_multi_getsvraction(void* phdl) {
    return multi_getsvraction(phdl);
}

int trncl_getparam(void* phdl) {
    return trncl_op_run(phdl, __func__, trncl_op_plain_cleanup, getparam);
}
int trncl_multi_getparam(void* phdl) {
    return trncl_op_multi(phdl, "getparam", trncl_op_thread<trncl_getparam>, TrnclMulti::plain);
}

int trncl_rsc_start(void* phdl) {
    return trncl_op_run(phdl, __func__, trncl_op_plain_cleanup, rsc_start);
}
int trncl_multi_rsc_start(void* phdl) {
    return trncl_op_multi(phdl, "rsc_start", trncl_op_thread<trncl_rsc_start>, TrnclMulti::cleared);
}

int trncl_rsc_stop(void* phdl) {
    return trncl_op_run(phdl, __func__, trncl_op_plain_cleanup, rsc_stop);
}
int trncl_multi_rsc_stop(void* phdl) {
    return trncl_op_multi(phdl, "rsc_stop", trncl_op_thread<trncl_rsc_stop>, TrnclMulti::cleared);
}
