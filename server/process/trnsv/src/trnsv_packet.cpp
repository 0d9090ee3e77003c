// The server's two framing operations: reading one whole request (76-byte header, or the
// Windows peer's 316-byte one converted) within the receive time-out, and sending one
// reply in the peer's form. This is the one gate every request passes: magic, size.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>

#include "trans_byteorder.h"
#include "trnsv.h"

namespace {

using Clock = std::chrono::steady_clock;

// Reads exactly len bytes (in pieces of at most piece) before the deadline, or while the
// connection is not cancelled when there is none. 0, 6, 9 or 16.
int read_full(TRNSV_CONNECT_INFO& cn, void* buf, size_t len, size_t piece,
              const std::optional<Clock::time_point>& deadline) {
    auto* p = static_cast<unsigned char*>(buf);
    size_t got = 0;
    while (got < len) {
        int wait_ms = 1000;
        if (deadline) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
            if (left.count() <= 0) return TRNSV_TIMEOUT;
            wait_ms = static_cast<int>(std::min<long long>(left.count(), 1000));
        }
        pollfd pfd{cn.sock, POLLIN, 0};
        int r = poll(&pfd, 1, wait_ms);
        if (r < 0 && errno != EINTR) return TRNSV_SYSTEM;
        if (r <= 0) {
            if (gtrnsvstop) return TRNSV_CLOSED;
            continue;
        }
        ssize_t n = recv(cn.sock, p + got, std::min(len - got, piece), 0);
        if (n == 0) return TRNSV_CLOSED;
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            TRNSVLOG(1, "recv() failed. (sock=%d clt=%s rdsz=%zu errno=%d)", cn.sock, cn.szhost,
                     got, errno);
            return TRNSV_SYSTEM;
        }
        got += static_cast<size_t>(n);
    }
    return 0;
}

bool magic_is(const char* text, const char* word) {
    return std::strcmp(text, word) == 0;
}

}  // namespace

void trnsv_make_packet(TRANS_PACKET_HEADER_INFO* h, int code, int seq, int status, uint32_t allsize,
                       uint32_t size) {
    std::memset(h, 0, sizeof *h);
    std::memcpy(h->magicwd, TRANS_MAGIC, std::strlen(TRANS_MAGIC));
    std::memcpy(h->version, gtrnsvpol.version, sizeof h->version);
    h->clsinfo = gtrnsvallpol.clsinfo;
    h->ncode = code;
    h->seq = seq;
    h->status = status;
    h->allsize = allsize;
    h->size = size;
}

int trnsv_chk_packet(const TRANS_PACKET_HEADER_INFO* h) {
    // Only seven characters count: the eighth byte ends the word.
    char magic[TRANS_MAGIC_LEN] = {};
    std::memcpy(magic, h->magicwd, TRANS_MAGIC_LEN - 1);
    if (!magic_is(magic, TRANS_MAGIC) && !magic_is(magic, TRANS_MAGIC_EX) &&
        !magic_is(magic, TRANS_MAGIC_W)) {
        TRNSVLOG(1, "invalid packet. (kwd=%s cd=%d seq=%d)", magic, h->ncode, h->seq);
        return TRNSV_SYSTEM;
    }
    if (!magic_is(magic, TRANS_MAGIC_W) &&
        std::memcmp(h->version, gtrnsvpol.version, TRANS_VERSION_LEN) != 0) {
        char version[TRANS_VERSION_LEN + 1] = {};
        std::memcpy(version, h->version, TRANS_VERSION_LEN);
        TRNSVLOG(2, "version mismatch. (ver=%s cd=%d)", version, h->ncode);
    }
    if (h->size > TRANS_MAX_PAYLOAD) {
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

int trnsv_request(TRNSV_CONNECT_INFO& cn, std::vector<unsigned char>* packet) {
    const size_t piece = static_cast<size_t>(gtrnsvpol.recv_packet_size);
    std::optional<Clock::time_point> deadline;
    if (gtrnsvpol.recv_timeout > 0)
        deadline = Clock::now() + std::chrono::seconds(gtrnsvpol.recv_timeout);
    unsigned char raw[TRANS_HEADER_SIZE_W] = {};
    if (int rc = read_full(cn, raw, TRANS_MAGIC_LEN, piece, deadline); rc != 0) return rc;
    char magic[TRANS_MAGIC_LEN + 1] = {};
    std::memcpy(magic, raw, TRANS_MAGIC_LEN);
    if (!magic_is(magic, TRANS_MAGIC)) TRNSVLOG(4, "req from magicwd(%s)", magic);
    if (magic_is(magic, TRANS_MAGIC_W)) cn.fromwinflag = 1;
    TRANS_PACKET_HEADER_INFO h{};
    if (cn.fromwinflag) {
        // A Windows peer speaks only its own form for the rest of the connection.
        if (!magic_is(magic, TRANS_MAGIC_W)) {
            TRNSVLOG(1, "invalid packet. (kwd=%s)", magic);
            return TRNSV_BADPACKET;
        }
        if (int rc = read_full(cn, raw + TRANS_MAGIC_LEN, TRANS_HEADER_SIZE_W - TRANS_MAGIC_LEN,
                               piece, deadline);
            rc != 0)
            return rc;
        TRANS_PACKET_HEADER_INFO_W w;
        std::memcpy(&w, raw, sizeof w);
        trnsv_chg_header_wtol(&w, &h);
    } else {
        if (int rc = read_full(cn, raw + TRANS_MAGIC_LEN, TRANS_HEADER_SIZE - TRANS_MAGIC_LEN,
                               piece, deadline);
            rc != 0)
            return rc;
        std::memcpy(&h, raw, sizeof h);
    }
    trnsv_conv_byteorder(&h, TRANS_REQ_HEAD);
    if (cn.fromwinflag) {
        if (h.ncode == TRANS_REQ_EXEC_PARAM_W) h.ncode = TRANS_REQ_EXEC_PARAM;
        if (h.ncode == TRANS_REQ_INITIALIZE_CHK_W) h.ncode = TRANS_REQ_INITIALIZE_CHK;
    }
    if (trnsv_chk_packet(&h) != 0) {
        TRNSVLOG(1, "trnsv_chk_packet() failed. (sock=%d clt=%s)", cn.sock, cn.szhost);
        return TRNSV_BADPACKET;
    }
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
    const unsigned char* out = reply.data();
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
        out = wbuf.data();
        len = wbuf.size();
    } else {
        std::memcpy(reply.data(), &h, sizeof h);
    }
    const size_t piece = static_cast<size_t>(gtrnsvpol.send_packet_size);
    size_t sent = 0;
    while (sent < len) {
        ssize_t n = send(cn.sock, out + sent, std::min(len - sent, piece), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            TRNSVLOG(1, "send() failed. (sock=%d clt=%s err=%d sent=%zu/%zu)", cn.sock, cn.szhost,
                     errno, sent, len);
            return TRNSV_SYSTEM;
        }
        sent += static_cast<size_t>(n);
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
