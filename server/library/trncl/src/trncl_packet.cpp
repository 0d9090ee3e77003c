// Packet headers and byte order: the header a request carries, the one gate every reply
// header passes, and the table of 32-bit fields that travel in network order per record.
#include <arpa/inet.h>

#include <cstring>

#include "trans_byteorder.h"
#include "trans_wire.h"
#include "trncl_int.h"

namespace {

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
    const TRANS_BYTEORDER_RECORD* rec = trans_byteorder_record(dispach);
    if (rec == nullptr) return 0;
    for (int i = 0; i < rec->nfields; ++i) {
        int32_t before = 0;
        int32_t after = 0;
        trans_byteorder_swap(pdata, rec->fields[i], &before, &after);
        TRNCLLOG(8, "%s b:%s=%d", rec->name, rec->fields[i].name, before);
        TRNCLLOG(8, "%s a:%s=%d", rec->name, rec->fields[i].name, after);
    }
    return 0;
}

int trncl_chk_packet(const TRANS_PACKET_HEADER_INFO* phdinfo) {
    const TransHeaderVerdict v = trans_check_header(*phdinfo, gtrnclpol.version, kTransClientRule);
    if (v.magic != TransMagic::Plain) TRNCLLOG(4, "res from magicwd(%s).", v.word);
    if (v.magic == TransMagic::Unknown) {
        TRNCLLOG(1, "invalid magicwd. (magic=%s res=%d seq=%d)", v.word, phdinfo->ncode,
                 phdinfo->seq);
        return TRNCL_RET_FAIL_UNKOWN;
    }
    if (v.version_differs) {
        char version[TRANS_VERSION_LEN + 1] = {};
        std::memcpy(version, phdinfo->version, TRANS_VERSION_LEN);
        TRNCLLOG(2, "invalid version. (ver=%s res=%d seq=%d)", version, phdinfo->ncode,
                 phdinfo->seq);
    }
    if (!v.size_ok) {
        TRNCLLOG(1, "invalid variable size. (size=%u res=%d seq=%d)", phdinfo->size, phdinfo->ncode,
                 phdinfo->seq);
        return TRNCL_RET_FAIL_UNKOWN;
    }
    return 0;
}
