// Packet headers and byte order: the header a request carries, the one gate every reply
// header passes, and the table of 32-bit fields that travel in network order per record.
#include <arpa/inet.h>

#include <cstring>
#include <iterator>

#include "trncl_int.h"

namespace {

struct Field {
    const char* name;
    size_t offset;
};

struct Record {
    int dispach;
    const char* name;
    Field fields[5];
    int nfields;
};

#define F(rec, field) \
    { #field, offsetof(rec, field) }

constexpr Record kRecords[] = {
    {-8,
     "TRANS_REQ_HEAD",
     {F(TRANS_PACKET_HEADER_INFO, ncode), F(TRANS_PACKET_HEADER_INFO, seq),
      F(TRANS_PACKET_HEADER_INFO, status), F(TRANS_PACKET_HEADER_INFO, allsize),
      F(TRANS_PACKET_HEADER_INFO, size)},
     5},
    {-7,
     "TRANS_RES_HEAD",
     {F(TRANS_PACKET_HEADER_INFO, ncode), F(TRANS_PACKET_HEADER_INFO, seq),
      F(TRANS_PACKET_HEADER_INFO, status), F(TRANS_PACKET_HEADER_INFO, allsize),
      F(TRANS_PACKET_HEADER_INFO, size)},
     5},
    {-5, "TRANS_RES_LAN_NODEINFO", {F(TRANS_NODE_LAN_INFO, npriority)}, 1},
    {-3, "TRANS_RES_NODEINFO", {F(TRANS_NODE_INFO, npriority), F(TRANS_NODE_INFO, nsize)}, 2},
    {-1, "TRANS_RES_INFO_NODE", {F(TRANS_RES_NODE_INFO, nnodenum)}, 1},
    {3,
     "TRANS_RES_GET_NODENUM",
     {F(TRANS_RES_NODENUM_INFO, nnodenum), F(TRANS_RES_NODENUM_INFO, nipnum)},
     2},
    {8, "TRANS_REQ_GET_LOG_ARSIZE", {F(TRANS_REQ_ARSIZE_INFO, syslogrotatenum)}, 1},
    {9, "TRANS_RES_GET_ARSIZE", {F(TRANS_RES_ARSIZE_INFO, arsize)}, 1},
    {11, "TRANS_RES_GET_ARSIZE", {F(TRANS_RES_ARSIZE_INFO, arsize)}, 1},
    {16,
     "TRANS_REQ_DELIVERY",
     {F(TRANS_REQ_DELIVERY_INFO, arsize), F(TRANS_REQ_DELIVERY_INFO, size)},
     2},
    {18,
     "TRANS_REQ_DELIVERY",
     {F(TRANS_REQ_DELIVERY_INFO, arsize), F(TRANS_REQ_DELIVERY_INFO, size)},
     2},
    {27, "TRANS_RES_EXEC_COMMAND", {F(TRANS_RES_EXECCMD_INFO, stat)}, 1},
    {31, "TRANS_RES_GET_SVRACTION", {F(TRANS_RES_SVRACTION_INFO, action)}, 1},
    {32, "TRANS_REQ_GET_PARAM", {F(TRANS_REQ_GET_PARAM_INFO, size)}, 1},
    {33,
     "TRANS_RES_GET_PARAM",
     {F(TRANS_RES_GET_PARAM_INFO, rts), F(TRANS_RES_GET_PARAM_INFO, size)},
     2},
    {34,
     "TRANS_REQ_EXEC_PARAM",
     {F(TRANS_REQ_EXEC_PARAM_INFO, size), F(TRANS_REQ_EXEC_PARAM_INFO, limiter)},
     2},
    {35,
     "TRANS_RES_EXEC_PARAM",
     {F(TRANS_RES_EXEC_PARAM_INFO, rts), F(TRANS_RES_EXEC_PARAM_INFO, size)},
     2},
    {39, "TRANS_RES_RSC_START", {F(TRANS_RES_RSCCTRL_INFO, stat)}, 1},
    {41, "TRANS_RES_RSC_STOP", {F(TRANS_RES_RSCCTRL_INFO, stat)}, 1},
};

#undef F

void make_packet(TRANS_PACKET_HEADER_INFO* phdinfo, const char* magic, int req, int seq, int status,
                 unsigned int allsize, unsigned int size) {
    std::memset(phdinfo, 0, sizeof *phdinfo);
    std::memcpy(phdinfo->magicwd, magic, strnlen(magic, sizeof phdinfo->magicwd));
    std::memcpy(phdinfo->version, gtrnclpol.version, sizeof phdinfo->version);
    phdinfo->clsinfo = gtrnclallpol.clsinfo;
    phdinfo->ncode = req;
    phdinfo->seq = seq;
    phdinfo->status = status;
    phdinfo->allsize = allsize;
    phdinfo->size = size;
}

bool magic_is(const char* magicwd, const char* word) {
    return std::strncmp(magicwd, word, TRANS_MAGIC_LEN) == 0;
}

}  // namespace

void trncl_make_packet(TRANS_PACKET_HEADER_INFO* phdinfo, int req, int seq, int status,
                       unsigned int allsize, unsigned int size) {
    make_packet(phdinfo, TRANS_MAGIC, req, seq, status, allsize, size);
}

void trncl_make_packet_ex(TRANS_PACKET_HEADER_INFO* phdinfo, int req, int seq, int status,
                          unsigned int allsize, unsigned int size) {
    make_packet(phdinfo, TRANS_MAGIC_EX, req, seq, status, allsize, size);
}

int trncl_conv_byteorder(void* pdata, int dispach) {
    if (dispach < -8 || dispach > 43 || dispach == 36 || dispach == 37) {
        TRNCLLOG(1, "unknown dispatch. (dispatch=%#x)", static_cast<unsigned>(dispach));
        return TRNCL_RET_FAIL_PARAMETER;
    }
    for (const Record& rec : kRecords) {
        if (rec.dispach != dispach) continue;
        auto* base = static_cast<unsigned char*>(pdata);
        for (int i = 0; i < rec.nfields; ++i) {
            unsigned char* at = base + rec.fields[i].offset;
            uint32_t v = 0;
            std::memcpy(&v, at, sizeof v);
            TRNCLLOG(8, "%s b:%s=%d", rec.name, rec.fields[i].name, static_cast<int32_t>(v));
            v = ntohl(v);
            std::memcpy(at, &v, sizeof v);
            TRNCLLOG(8, "%s a:%s=%d", rec.name, rec.fields[i].name, static_cast<int32_t>(v));
        }
        return 0;
    }
    return 0;
}

int trncl_chk_packet(const TRANS_PACKET_HEADER_INFO* phdinfo) {
    char magic[TRANS_MAGIC_LEN + 1] = {};
    std::memcpy(magic, phdinfo->magicwd, TRANS_MAGIC_LEN);
    if (!magic_is(magic, TRANS_MAGIC)) TRNCLLOG(4, "res from magicwd(%s).", magic);
    const bool wide = magic_is(magic, TRANS_MAGIC_W);
    if (!magic_is(magic, TRANS_MAGIC) && !magic_is(magic, TRANS_MAGIC_EX) && !wide) {
        TRNCLLOG(1, "invalid magicwd. (magic=%s res=%d seq=%d)", magic, phdinfo->ncode,
                 phdinfo->seq);
        return TRNCL_RET_FAIL_UNKOWN;
    }
    if (!wide && std::strncmp(phdinfo->version, gtrnclpol.version, TRANS_VERSION_LEN) != 0) {
        char version[TRANS_VERSION_LEN + 1] = {};
        std::memcpy(version, phdinfo->version, TRANS_VERSION_LEN);
        TRNCLLOG(2, "invalid version. (ver=%s res=%d seq=%d)", version, phdinfo->ncode,
                 phdinfo->seq);
    }
    if (phdinfo->size > TRANS_MAX_PAYLOAD) {
        TRNCLLOG(1, "invalid variable size. (size=%u res=%d seq=%d)", phdinfo->size, phdinfo->ncode,
                 phdinfo->seq);
        return TRNCL_RET_FAIL_UNKOWN;
    }
    return 0;
}
