// The node list of another server's configuration, fetched from its transaction server
// over a temporary connection: the count alone (request 2), or the list in parts (4, then
// 6 until status 1) rebuilt into the caller's buffer. The peer's data is bounded twice:
// every entry must lie inside the bytes received, and every node placed must fit the
// caller's buffer (*psize on entry). The parts are numbered 1, 2, 3... so that a server
// may find its place by the sequence number, and their sum is bounded by the buffer.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cs_text.h"
#include "trncl_int.h"

namespace {

// Holds the header fields that differ between the requests sent here. seq defaults to 1, which
// count_only relies on, while collect_list passes its own number.
struct Request {
    int code;
    int status;
    int seq = 1;
};

// Runs one request without payload on the connection; 0, or the result to return.
int ask(PTRNCL_CONNECTION_INFO cn, const Request& rq, int expect, int* pstatus) {
    // The header lives on the heap because the connection keeps it: once comm.preq points to it,
    // it is released by collect_list between two parts or by trncl_exchange_free at the end, also
    // after the error returns below. A second call without such a release would overwrite
    // comm.preq and lose the first header.
    auto* hdr =
        static_cast<TRANS_PACKET_HEADER_INFO*>(std::calloc(1, sizeof(TRANS_PACKET_HEADER_INFO)));
    if (hdr == nullptr) {
        TRNCLLOG(1, "calloc() failed. (errno=%d)", errno);
        return TRNCL_RET_FAIL_MALLOC;
    }
    trncl_make_packet(hdr, rq.code, rq.seq, rq.status, 0, 0);
    cn->tdinfo.comm.preq = hdr;
    cn->tdinfo.comm.reqsize = sizeof *hdr;
    int thret = 0;
    // restimeout is given anew to every request. A list in many parts has no time limit of its
    // own, so the total wait grows with the number of parts.
    TrnclExchange xr = trncl_exchange(cn, gtrnclpol.restimeout, &thret);
    const unsigned long tid = static_cast<unsigned long>(cn->tdinfo.comm.tid);
    switch (xr) {
        case TRNCL_XCHG_THREAD:
            TRNCLLOG(1, "trncl_create_thread() failed. (ret=%d host=%s)", TRNCL_RET_FAIL_UNKOWN,
                     cn->cnhost);
            return TRNCL_RET_FAIL_COMUNICATION;
        case TRNCL_XCHG_TIMEOUT:
            TRNCLLOG(1, "timeout. (tid=%#lx ret=%d host=%s timeout=%d)", tid,
                     TRNCL_RET_FAIL_TIMEOUT, cn->cnhost, gtrnclpol.restimeout);
            return TRNCL_RET_FAIL_TIMEOUT;
        case TRNCL_XCHG_JOIN:
            TRNCLLOG(1, "pthread_join() failed. (tid=%#lx host=%s ret=%d)", tid, cn->cnhost, thret);
            return TRNCL_RET_FAIL_UNKOWN;
        case TRNCL_XCHG_COMM:
            TRNCLLOG(1, "comm NG. (tid=%#lx ret=%d host=%s)", tid, thret, cn->cnhost);
            return TRNCL_RET_FAIL_COMUNICATION;
        case TRNCL_XCHG_OK:
            break;
    }
    const auto* res = static_cast<const TRANS_PACKET_HEADER_INFO*>(cn->tdinfo.comm.pres);
    // The code decides how the payload is laid out: a count reply and a list part hold different
    // records, so a reply of another kind must not reach the caller's parsing. *pstatus stays
    // untouched in that case.
    if (res->ncode != expect) {
        TRNCLLOG(1, "invalid code. (host=%s res=%d)", cn->cnhost, res->ncode);
        return TRNCL_RET_FAIL_UNKOWN;
    }
    *pstatus = res->status;
    // 0 only says that a reply of the expected kind arrived. Whether the server carried out the
    // request is in *pstatus, which the caller has to check.
    return 0;
}

// Returns a pointer into the received packet, not a copy, so it is valid only until comm.pres is
// freed. The length comes from the reply's header, and the payload is still in network order.
const unsigned char* payload_of(PTRNCL_CONNECTION_INFO cn, size_t* len) {
    const auto* res = static_cast<const TRANS_PACKET_HEADER_INFO*>(cn->tdinfo.comm.pres);
    *len = res->size;
    return static_cast<const unsigned char*>(cn->tdinfo.comm.pres) + sizeof *res;
}

// Turns the peer's two totals into the buffer size that a later call with a buffer needs. *pndnum
// and *psize are written only after all checks have passed.
int count_only(PTRNCL_CONNECTION_INFO cn, int* pndnum, int* psize, int* pstatus) {
    int ret = ask(cn, {TRANS_REQ_GET_NODENUM, 2}, TRANS_RES_GET_NODENUM, pstatus);
    if (ret != 0) return ret;
    // Any status but 0 is a failure here, unlike in collect_list, where one non-zero status marks
    // the regular end of the list.
    if (*pstatus != 0) {
        TRNCLLOG(1, "invalid status. (host=%s stat=%d)", cn->cnhost, *pstatus);
        return TRNCL_RET_FAIL_SERVER;
    }
    size_t len = 0;
    const unsigned char* data = payload_of(cn, &len);
    TRANS_RES_NODENUM_INFO num{};
    // A longer payload is accepted and its surplus ignored; a shorter one would make the copy
    // below read past the reply.
    if (len < sizeof num) {
        TRNCLLOG(1, "short reply. (host=%s size=%zu)", cn->cnhost, len);
        return TRNCL_RET_FAIL_UNKOWN;
    }
    std::memcpy(&num, data, sizeof num);
    trncl_conv_byteorder(&num, TRANS_RES_GET_NODENUM);
    // Counts the rebuilt records, not the wire records: 2 nodes with 3 addresses in all need 2
    // node records plus 3 address records. long long keeps the sum intact until it has been
    // compared with the range of int.
    const long long size = static_cast<long long>(num.nnodenum) * sizeof(TRNCL_NODE_INFO) +
                           static_cast<long long>(num.nipnum) * sizeof(TRNCL_NODE_LAN_INFO);
    // The signs are tested separately, because a negative count could be offset by a large other
    // one and still give a plausible size. Zero nodes pass and yield size 0.
    if (num.nnodenum < 0 || num.nipnum < 0 || size > 0x7fffffff) {
        TRNCLLOG(1, "invalid node count. (host=%s nodes=%d ips=%d)", cn->cnhost, num.nnodenum,
                 num.nipnum);
        return TRNCL_RET_FAIL_UNKOWN;
    }
    *pndnum = num.nnodenum;
    *psize = static_cast<int>(size);
    return 0;
}

// Most list bytes taken from a server: what the caller's buffer could hold (a record on
// the wire is never larger than the record it becomes), but at least one full reply, so
// that a list too large for the buffer still gets its own "buffer too small" answer.
size_t list_limit(int capacity) {
    // The list's head record is added on top, since it takes no room in the caller's buffer. A
    // negative capacity is raised to 0 first; cast to size_t as it is, it would become an enormous
    // limit.
    return std::max(sizeof(TRANS_RES_NODE_INFO) + static_cast<size_t>(std::max(capacity, 0)),
                    static_cast<size_t>(TRANS_MAX_PAYLOAD));
}

// Joins the payloads of all parts into one run of bytes. Nothing here assumes that a part ends on
// a record boundary, since trncl_build_list parses only the joined bytes. The last request and
// reply stay on the connection for trncl_exchange_free.
int collect_list(PTRNCL_CONNECTION_INFO cn, std::vector<unsigned char>& data, int capacity,
                 int* pstatus) {
    // Each part is checked against this before it is appended, so data.size() never exceeds limit
    // and the subtraction below cannot wrap. With a limit of 100 and 80 bytes held, a part of 20
    // is taken and one of 21 refused.
    const size_t limit = list_limit(capacity);
    for (int seq = 1;; ++seq) {
        const bool first = seq == 1;
        // A list in three parts takes four requests: number 1 with the first code, 2 and 3 with
        // the follow-up code, and 4, whose reply carries the end status instead of data.
        int ret = ask(cn, {first ? TRANS_REQ_GET_NODELIST : TRANS_REQ_GET_NODELIST_NEXT, 0, seq},
                      first ? TRANS_RES_GET_NODELIST : TRANS_RES_GET_NODELIST_NEXT, pstatus);
        if (ret != 0) return ret;
        // The end status is not an error for the caller, so it is turned into 0. If it comes
        // before any byte was collected, the call still fails, with its own code.
        if (*pstatus == TRANS_RES_STAT_SUCCESS_NOTDATA) {
            *pstatus = 0;
            if (data.empty()) {
                TRNCLLOG(1, "no response data. (seq=%d)", seq);
                return TRNCL_RET_FAIL_NODATA;
            }
            return 0;
        }
        if (*pstatus != 0) {
            TRNCLLOG(1, "invalid status. (host=%s sock=%d stat=%d)", cn->cnhost, cn->sock,
                     *pstatus);
            return TRNCL_RET_FAIL_SERVER;
        }
        size_t len = 0;
        const unsigned char* part = payload_of(cn, &len);
        // A server that never ends the list must not grow this without end.
        if (len > limit - data.size()) {
            TRNCLLOG(1, "node list too long. (host=%s seq=%d size=%zu limit=%zu)", cn->cnhost, seq,
                     data.size() + len, limit);
            *pstatus = TRANS_RES_STAT_FAIL_COMUNICATION;
            return TRNCL_RET_FAIL_COMUNICATION;
        }
        data.insert(data.end(), part, part + len);
        // The insert above must come first, because part points into pres. Clearing the pointers
        // matters when the next ask fails at calloc: trncl_exchange_free would otherwise free the
        // old packets again.
        std::free(cn->tdinfo.comm.preq);
        std::free(cn->tdinfo.comm.pres);
        cn->tdinfo.comm.preq = nullptr;
        cn->tdinfo.comm.pres = nullptr;
    }
}

}  // namespace

// Rebuilds the list into pnd (capacity bytes); the counts stay 0 on failure.
int trncl_build_list(std::vector<unsigned char>& data, PTRNCL_NODE_INFO pnd, int capacity,
                     int* pndnum, int* psize, const char* host) {
    auto malformed = [host](const char* what, size_t at) {
        TRNCLLOG(1, "invalid node list. (host=%s %s at=%zu)", host, what, at);
        return TRNCL_RET_FAIL_UNKOWN;
    };
    // Expected layout: one head with the node count, then for each node a TRANS_NODE_INFO directly
    // followed by nsize bytes of address records.
    if (data.size() < sizeof(TRANS_RES_NODE_INFO)) return malformed("head", 0);
    TRANS_RES_NODE_INFO head;
    std::memcpy(&head, data.data(), sizeof head);
    trncl_conv_byteorder(&head, TRNCL_CONV_INFO_NODE);
    if (head.nnodenum < 0) return malformed("count", 0);
    // at is the read position in data and used the write position in pnd. Each moves only after a
    // check, so at never passes data.size() and the subtractions below cannot wrap.
    size_t at = sizeof head;
    int used = 0;
    PTRNCL_NODE_INFO prev = nullptr;
    // The peer's count reserves nothing; each turn must find its own bytes. A count of 5 with data
    // for 3 nodes ends as malformed on the fourth turn.
    for (int i = 0; i < head.nnodenum; ++i) {
        if (data.size() - at < sizeof(TRANS_NODE_INFO)) return malformed("node", at);
        TRANS_NODE_INFO entry;
        std::memcpy(&entry, data.data() + at, sizeof entry);
        trncl_conv_byteorder(&entry, TRNCL_CONV_NODEINFO);
        at += sizeof entry;
        if (entry.nsize < 0 || static_cast<size_t>(entry.nsize) > data.size() - at)
            return malformed("addresses", at);
        // nsize is in bytes, and only whole records count: two records plus 3 stray bytes give
        // nipnum 2, and the stray bytes are skipped when at advances by nsize.
        const int nipnum = entry.nsize / static_cast<int>(sizeof(TRANS_NODE_LAN_INFO));
        const int need = static_cast<int>(
            sizeof(TRNCL_NODE_INFO) + sizeof(TRNCL_NODE_LAN_INFO) * static_cast<size_t>(nipnum));
        // Nodes placed in earlier turns are already in the buffer at this point, but the counts
        // are not set, so the caller must go by the return code.
        if (need > capacity - used) {
            TRNCLLOG(1, "buffer too small. (host=%s size=%d need=%d)", host, capacity, used + need);
            return TRNCL_RET_FAIL_UNKOWN;
        }
        // used is a byte offset, hence the detour over char*. Only szhost, nipnum, plan and next
        // are set below; other members keep what the caller's buffer held.
        auto* node = reinterpret_cast<PTRNCL_NODE_INFO>(reinterpret_cast<char*>(pnd) + used);
        std::memcpy(node->szhost, entry.szhost, sizeof node->szhost);
        // The peer may send a name that fills the field without a terminator, so the last byte is
        // forced to zero. The addresses get the same treatment.
        node->szhost[sizeof node->szhost - 1] = '\0';
        node->nipnum = nipnum;
        node->plan = reinterpret_cast<PTRNCL_NODE_LAN_INFO>(node + 1);
        node->next = nullptr;
        if (prev != nullptr) prev->next = node;
        prev = node;
        for (int k = 0; k < nipnum; ++k) {
            TRANS_NODE_LAN_INFO lan;
            std::memcpy(&lan, data.data() + at + sizeof lan * static_cast<size_t>(k), sizeof lan);
            trncl_conv_byteorder(&lan, TRNCL_CONV_LAN_NODEINFO);
            std::memcpy(node->plan[k].szip, lan.szip, sizeof lan.szip);
            node->plan[k].szip[sizeof lan.szip - 1] = '\0';
        }
        at += static_cast<size_t>(entry.nsize);
        used += need;
    }
    *pndnum = head.nnodenum;
    *psize = used;
    return 0;
}

// With pnd null only the count and the needed size are fetched; with a buffer, *psize must hold
// its size in bytes on entry and returns the bytes used. Once connected, every path runs through
// the clean-up at the end.
int trncl_getnodelist(const char* pcnnd, int port, PTRNCL_NODE_INFO pnd, int* pndnum, int* psize,
                      int* pstatus) {
    TRNCLLOG(8, "start - (cnnode=%s port=%d nd=%p)", pcnnd ? pcnnd : "(null)", port,
             static_cast<void*>(pnd));
    if (!trncl_initialized()) return TRNCL_RET_FAIL_NOTINITIALIZED;
    if (pcnnd == nullptr) {
        TRNCLLOG(1, "invalid parameter. (cnnode=%p)", static_cast<const void*>(pcnnd));
        return TRNCL_RET_FAIL_PARAMETER;
    }
    if (pndnum == nullptr) {
        TRNCLLOG(1, "invalid parameter. (nodenum=%p)", static_cast<void*>(pndnum));
        return TRNCL_RET_FAIL_PARAMETER;
    }
    if (psize == nullptr) {
        TRNCLLOG(1, "invalid parameter. (size=%p)", static_cast<void*>(psize));
        return TRNCL_RET_FAIL_PARAMETER;
    }
    if (pstatus == nullptr) {
        TRNCLLOG(1, "invalid parameter. (status=%p)", static_cast<void*>(pstatus));
        return TRNCL_RET_FAIL_PARAMETER;
    }
    // Has to be read before *psize is cleared below, as the same variable carries the result.
    const int capacity = *psize;
    *pndnum = 0;
    *psize = 0;
    *pstatus = 0;
    const int nport = port > 0 ? port : gtrnclconf.port;

    TRNCL_NODE_INFO one{};
    cs::copy_field(one.szhost, pcnnd);
    void* hdl = nullptr;
    int ret = trncl_connect(&one, nport, &hdl);
    if (ret != 0) {
        *pstatus = one.nstatus;
        TRNCLLOG(1, "trncl_connect() failed. (cnnode=%s port=%d status=%d)", pcnnd, nport,
                 one.nstatus);
        TRNCLLOG(4, "end - (ret=%d nnum=%d size=%d stat=%d)", ret, 0, 0, *pstatus);
        return ret;
    }
    auto* cn = static_cast<PTRNCL_CONNECTION_INFO>(hdl);
    // Starts the exchange with null packet pointers, so trncl_exchange_free has nothing to release
    // if the first ask fails before storing a header.
    cn->tdinfo.comm = TRNCL_COMM_THREAD_INFO{};
    if (pnd == nullptr) {
        ret = count_only(cn, pndnum, psize, pstatus);
    } else {
        std::vector<unsigned char> data;
        ret = collect_list(cn, data, capacity, pstatus);
        if (ret == 0) ret = trncl_build_list(data, pnd, capacity, pndnum, psize, pcnnd);
    }
    // *pstatus is kept on failure, because it carries the server's or the transfer's reason.
    if (ret != 0) {
        *pndnum = 0;
        *psize = 0;
    }
    trncl_exchange_free(cn);
    // A failed exchange has already closed the connection; its cause is the one to report.
    if (int rc = trncl_disconnect(hdl, &one); rc != 0) {
        TRNCLLOG(1, "trncl_disconnect() failed. (ret=%d)", rc);
        // A failed disconnect after a good transfer becomes the result, although the counts and
        // the buffer are already filled.
        if (ret == 0) ret = rc;
    }
    TRNCLLOG(4, "end - (ret=%d nnum=%d size=%d stat=%d)", ret, *pndnum, *psize, *pstatus);
    return ret;
}
