// The server's two framing operations: reading one whole request (76-byte header, or the
// Windows peer's 316-byte one converted) within the receive time-out, and sending one
// reply in the peer's form. This is the one gate every request passes: magic, size.
#include <arpa/inet.h>

#include <chrono>
#include <cstring>
#include <optional>

#include "cs_io.h"
#include "trans_byteorder.h"
#include "trans_wire.h"
#include "trnsv.h"

namespace {

using Clock = std::chrono::steady_clock;

// Reads exactly len bytes (in pieces of at most piece) before the deadline, or while the
// server is not stopping when there is none. 0, 6, 9 or 16.
int read_full(TRNSV_CONNECT_INFO& cn, void* buf, size_t len, size_t piece,
              const std::optional<Clock::time_point>& deadline) {
    cs::IoLimits limits;
    limits.deadline = deadline;
    limits.piece = piece;
    limits.stop = &gtrnsvstop;
    const cs::IoOutcome out = cs::read_exact(cn.sock, buf, len, limits);
    switch (out.result) {
        case cs::IoResult::Done:
            return 0;
        case cs::IoResult::TimedOut:
            return TRNSV_TIMEOUT;
        case cs::IoResult::Stopped:
            return TRNSV_CLOSED;
        case cs::IoResult::Closed:
            if (out.error == 0) return TRNSV_CLOSED;
            break;
        case cs::IoResult::Failed:
            break;
    }
    TRNSVLOG(1, "recv() failed. (sock=%d clt=%s rdsz=%zu errno=%d)", cn.sock, cn.szhost, out.done,
             out.error);
    return TRNSV_SYSTEM;
}

bool magic_is(const char* text, const char* word) {
    return std::strcmp(text, word) == 0;
}

}  // namespace

void trnsv_make_packet(TRANS_PACKET_HEADER_INFO* h, int code, int seq, int status, uint32_t allsize,
                       uint32_t size) {
    std::memset(h, 0, sizeof *h);
    std::memcpy(h->magicwd, TRANS_MAGIC, std::strlen(TRANS_MAGIC));
    const std::shared_ptr<const TRNSV_SETTINGS> settings = trnsv_settings();
    std::memcpy(h->version, settings->pol.version, sizeof h->version);
    h->clsinfo = settings->allpol.clsinfo;
    h->ncode = code;
    h->seq = seq;
    h->status = status;
    h->allsize = allsize;
    h->size = size;
}

int trnsv_chk_packet(const TRANS_PACKET_HEADER_INFO* h) {
    const TransHeaderVerdict v =
        trans_check_header(*h, trnsv_settings()->pol.version, kTransServerRule);
    if (v.magic == TransMagic::Unknown) {
        TRNSVLOG(1, "invalid packet. (kwd=%s cd=%d seq=%d)", v.word, h->ncode, h->seq);
        return TRNSV_SYSTEM;
    }
    if (v.version_differs) {
        char version[TRANS_VERSION_LEN + 1] = {};
        std::memcpy(version, h->version, TRANS_VERSION_LEN);
        TRNSVLOG(2, "version mismatch. (ver=%s cd=%d)", version, h->ncode);
    }
    if (!v.size_ok) {
        TRNSVLOG(1, "invalid packet size. (size=%u cd=%d)", h->size, h->ncode);
        return TRNSV_SYSTEM;
    }
    return 0;
}

void trnsv_chg_header_wtol(const TRANS_PACKET_HEADER_INFO_W* w, TRANS_PACKET_HEADER_INFO* l) {
    std::memset(l, 0, sizeof *l);
    std::memcpy(l->magicwd, w->magicwd, sizeof l->magicwd);
    std::memcpy(l->version, w->version, sizeof w->version);
    l->ncode = w->ncode;
    l->seq = w->seq;
    l->status = w->status;
    l->allsize = w->allsize;
    l->size = w->size;
}

void trnsv_chg_header_ltow(const TRANS_PACKET_HEADER_INFO* l, TRANS_PACKET_HEADER_INFO_W* w) {
    std::memset(w, 0, sizeof *w);
    std::memcpy(w->magicwd, TRANS_MAGIC_EX, std::strlen(TRANS_MAGIC_EX));
    std::memcpy(w->version, l->version, sizeof w->version - 1);
    w->ncode = l->ncode;
    w->seq = l->seq;
    w->status = l->status;
    w->allsize = l->allsize;
    w->size = l->size;
}

int trnsv_conv_byteorder(void* record, int code) {
    if (code < TRANS_REQ_HEAD || code > TRANS_RES_PREPUT_ALLOW ||
        code == TRANS_REQ_INITIALIZE_CHK || code == TRANS_RES_INITIALIZE_CHK ||
        code == TRANS_REQ_RSC_START || code == TRANS_REQ_RSC_STOP) {
        TRNSVLOG(1, "unknown dispatch. (dispatch=%#x)", static_cast<unsigned>(code));
        return 0;
    }
    if (record == nullptr) {
        TRNSVLOG(4, "no target data(%d).", code);
        return 0;
    }
    if (const TRANS_BYTEORDER_RECORD* rec = trans_byteorder_record(code)) {
        for (int i = 0; i < rec->nfields; ++i) {
            int32_t before = 0;
            int32_t after = 0;
            trans_byteorder_swap(record, rec->fields[i], &before, &after);
        }
    }
    return 0;
}

bool trnsv_magic_logged(TRNSV_CONNECT_INFO& cn, const unsigned char* raw) {
    char magic[TRANS_MAGIC_LEN + 1] = {};
    std::memcpy(magic, raw, TRANS_MAGIC_LEN);
    if (!magic_is(magic, TRANS_MAGIC)) TRNSVLOG(4, "req from magicwd(%s)", magic);
    if (magic_is(magic, TRANS_MAGIC_W)) cn.fromwinflag = 1;
    // A Windows peer speaks only its own form for the rest of the connection.
    if (cn.fromwinflag && !magic_is(magic, TRANS_MAGIC_W)) {
        TRNSVLOG(1, "invalid packet. (kwd=%s)", magic);
        return false;
    }
    return true;
}

size_t trnsv_header_size(const TRNSV_CONNECT_INFO& cn) {
    return cn.fromwinflag ? TRANS_HEADER_SIZE_W : TRANS_HEADER_SIZE;
}

int trnsv_header_from_raw(TRNSV_CONNECT_INFO& cn, const unsigned char* raw,
                          TRANS_PACKET_HEADER_INFO* h) {
    if (cn.fromwinflag) {
        TRANS_PACKET_HEADER_INFO_W w;
        std::memcpy(&w, raw, sizeof w);
        trnsv_chg_header_wtol(&w, h);
    } else {
        std::memcpy(h, raw, sizeof *h);
    }
    trnsv_conv_byteorder(h, TRANS_REQ_HEAD);
    if (cn.fromwinflag) {
        if (h->ncode == TRANS_REQ_EXEC_PARAM_W) h->ncode = TRANS_REQ_EXEC_PARAM;
        if (h->ncode == TRANS_REQ_INITIALIZE_CHK_W) h->ncode = TRANS_REQ_INITIALIZE_CHK;
    }
    if (trnsv_chk_packet(h) != 0) {
        TRNSVLOG(1, "trnsv_chk_packet() failed. (sock=%d clt=%s)", cn.sock, cn.szhost);
        return TRNSV_BADPACKET;
    }
    return 0;
}

int trnsv_request(TRNSV_CONNECT_INFO& cn, std::vector<unsigned char>* packet) {
    const std::shared_ptr<const TRNSV_SETTINGS> settings = trnsv_settings();
    const size_t piece = static_cast<size_t>(settings->pol.recv_packet_size);
    std::optional<Clock::time_point> deadline;
    if (settings->pol.recv_timeout > 0)
        deadline = Clock::now() + std::chrono::seconds(settings->pol.recv_timeout);
    unsigned char raw[TRANS_HEADER_SIZE_W] = {};
    if (int rc = read_full(cn, raw, TRANS_MAGIC_LEN, piece, deadline); rc != 0) return rc;
    if (!trnsv_magic_logged(cn, raw)) return TRNSV_BADPACKET;
    if (int rc = read_full(cn, raw + TRANS_MAGIC_LEN, trnsv_header_size(cn) - TRANS_MAGIC_LEN,
                           piece, deadline);
        rc != 0)
        return rc;
    TRANS_PACKET_HEADER_INFO h{};
    if (int rc = trnsv_header_from_raw(cn, raw, &h); rc != 0) return rc;
    packet->assign(TRANS_HEADER_SIZE + h.size, 0);
    std::memcpy(packet->data(), &h, sizeof h);
    if (h.size > 0)
        return read_full(cn, packet->data() + TRANS_HEADER_SIZE, h.size, piece, deadline);
    return 0;
}

int trnsv_response(TRNSV_CONNECT_INFO& cn, std::vector<unsigned char>& reply) {
    TRANS_PACKET_HEADER_INFO h;
    std::memcpy(&h, reply.data(), sizeof h);
    const uint32_t size = h.size;
    std::vector<unsigned char> wbuf;
    if (cn.fromwinflag) {
        if (h.ncode == TRANS_RES_EXEC_PARAM) h.ncode = TRANS_RES_EXEC_PARAM_W;
        if (h.ncode == TRANS_RES_INITIALIZE_CHK) h.ncode = TRANS_RES_INITIALIZE_CHK_W;
    }
    trnsv_conv_byteorder(&h, TRANS_RES_HEAD);
    const unsigned char* out_bytes = reply.data();
    size_t len = TRANS_HEADER_SIZE + size;
    if (cn.fromwinflag) {
        // The payload the header announces in size follows; allsize may describe a
        // larger transfer and is not what travels in this reply.
        TRANS_PACKET_HEADER_INFO_W w;
        trnsv_chg_header_ltow(&h, &w);
        wbuf.assign(TRANS_HEADER_SIZE_W + size, 0);
        std::memcpy(wbuf.data(), &w, sizeof w);
        if (size > 0)
            std::memcpy(wbuf.data() + TRANS_HEADER_SIZE_W, reply.data() + TRANS_HEADER_SIZE, size);
        out_bytes = wbuf.data();
        len = wbuf.size();
    } else {
        std::memcpy(reply.data(), &h, sizeof h);
    }
    cs::IoLimits limits;
    const std::shared_ptr<const TRNSV_SETTINGS> settings = trnsv_settings();
    limits.piece = static_cast<size_t>(settings->pol.send_packet_size);
    // A peer that stops reading must not hold this worker for ever.
    if (settings->pol.send_timeout > 0)
        limits.deadline = Clock::now() + std::chrono::seconds(settings->pol.send_timeout);
    const cs::IoOutcome out = cs::write_all(cn.sock, out_bytes, len, limits);
    if (!out.ok()) {
        TRNSVLOG(1, "send() failed. (sock=%d clt=%s err=%d sent=%zu/%zu)", cn.sock, cn.szhost,
                 out.error, out.done, len);
        return TRNSV_SYSTEM;
    }
    return 0;
}

int trnsv_reply(TRNSV_CONNECT_INFO& cn, int code, int seq, int status, const void* payload,
                uint32_t size, uint32_t allsize) {
    std::vector<unsigned char> reply(TRANS_HEADER_SIZE + size, 0);
    TRANS_PACKET_HEADER_INFO h;
    trnsv_make_packet(&h, code, seq, status, allsize, size);
    std::memcpy(reply.data(), &h, sizeof h);
    if (size > 0) std::memcpy(reply.data() + TRANS_HEADER_SIZE, payload, size);
    return trnsv_response(cn, reply);
}
