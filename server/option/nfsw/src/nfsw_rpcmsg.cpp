// RPC messages of the NFS monitor: calls built with the library's XDR routines, replies
// checked for their transaction id before anything else is read, records of a stream
// gathered fragment by fragment up to a limit.
#include "nfsw_rpcmsg.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace nfsrpc {

static_assert(sizeof(enum reply_stat) == sizeof(int32_t));

RecordReader::State RecordReader::feed(std::span<const char> in, std::size_t* used) {
    std::size_t at = 0;
    while (!done_ && at < in.size()) {
        if (frag_left_ == 0 && head_got_ < sizeof head_) {
            head_[head_got_++] = static_cast<unsigned char>(in[at++]);
            if (head_got_ < sizeof head_) continue;
            uint32_t word;
            std::memcpy(&word, head_, sizeof word);
            word = ntohl(word);
            last_ = (word & 0x80000000u) != 0;
            frag_left_ = word & 0x7fffffffu;
            if (record_.size() + frag_left_ > kMaxRecord) {
                *used = at;
                return State::too_long;
            }
            if (frag_left_ == 0) {
                head_got_ = 0;
                done_ = last_;
            }
            continue;
        }
        const std::size_t take = std::min(frag_left_, in.size() - at);
        record_.append(in.data() + at, take);
        at += take;
        frag_left_ -= take;
        if (frag_left_ == 0) {
            head_got_ = 0;
            done_ = last_;
        }
    }
    *used = at;
    return done_ ? State::done : State::more;
}

bool encode_call(std::string* out, uint32_t xid, uint32_t prog, uint32_t vers, uint32_t proc,
                 AUTH* auth, xdrproc_t args, void* argp) {
    struct rpc_msg msg {};
    msg.rm_xid = xid;
    msg.rm_direction = CALL;
    msg.rm_call.cb_rpcvers = RPC_MSG_VERSION;
    msg.rm_call.cb_prog = prog;
    msg.rm_call.cb_vers = vers;
    msg.rm_call.cb_proc = proc;
    msg.rm_call.cb_cred = auth != nullptr ? auth->ah_cred : _null_auth;
    msg.rm_call.cb_verf = auth != nullptr ? auth->ah_verf : _null_auth;
    out->assign(8800, '\0');
    XDR x;
    xdrmem_create(&x, out->data(), static_cast<u_int>(out->size()), XDR_ENCODE);
    const bool ok = xdr_callmsg(&x, &msg) && args(&x, argp) != 0;
    out->resize(ok ? xdr_getpos(&x) : 0);
    xdr_destroy(&x);
    return ok;
}

enum clnt_stat decode_reply(std::string_view bytes, uint32_t xid, xdrproc_t results, void* resp,
                            struct rpc_err* err, bool* mine) {
    *err = {};
    uint32_t word;
    *mine = bytes.size() >= sizeof word;
    if (*mine) {
        std::memcpy(&word, bytes.data(), sizeof word);
        *mine = ntohl(word) == xid;
    }
    if (!*mine) return RPC_CANTDECODERES;
    std::string copy(bytes);
    struct rpc_msg reply {};
    reply.acpted_rply.ar_verf = _null_auth;
    reply.acpted_rply.ar_results.where = static_cast<caddr_t>(resp);
    reply.acpted_rply.ar_results.proc = results;
    XDR x;
    xdrmem_create(&x, copy.data(), static_cast<u_int>(copy.size()), XDR_DECODE);
    const bool decoded = xdr_replymsg(&x, &reply) != 0;
    xdr_destroy(&x);
    if (decoded) {
        _seterr_reply(&reply, err);
    } else {
        err->re_status = RPC_CANTDECODERES;
    }
    // The reply's status as the word that came, which need not be one of the enum's.
    int32_t status;
    std::memcpy(&status, &reply.rm_reply.rp_stat, sizeof status);
    if (status == MSG_ACCEPTED && reply.acpted_rply.ar_verf.oa_base != nullptr)
        xdr_free(reinterpret_cast<xdrproc_t>(xdr_opaque_auth),
                 reinterpret_cast<char*>(&reply.acpted_rply.ar_verf));
    return err->re_status;
}

}  // namespace nfsrpc
