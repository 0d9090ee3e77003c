// Which 32-bit fields of each transaction record travel in network byte order: one table
// for the client library and the server, each converting in its own direction (the swap is
// its own inverse). Headers and nested node-list records go by negative codes, payloads
// by their request or reply code.
#pragma once

#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "trans_protocol.h"

struct TRANS_BYTEORDER_FIELD {
    const char* name;
    size_t offset;
};

struct TRANS_BYTEORDER_RECORD {
    int dispach;
    const char* name;
    TRANS_BYTEORDER_FIELD fields[5];
    int nfields;
};

#define TRANS_BO_F(rec, field) \
    { #field, offsetof(rec, field) }

inline constexpr TRANS_BYTEORDER_RECORD kTransByteOrder[] = {
    {TRANS_REQ_HEAD,
     "TRANS_REQ_HEAD",
     {TRANS_BO_F(TRANS_PACKET_HEADER_INFO, ncode), TRANS_BO_F(TRANS_PACKET_HEADER_INFO, seq),
      TRANS_BO_F(TRANS_PACKET_HEADER_INFO, status), TRANS_BO_F(TRANS_PACKET_HEADER_INFO, allsize),
      TRANS_BO_F(TRANS_PACKET_HEADER_INFO, size)},
     5},
    {TRANS_RES_HEAD,
     "TRANS_RES_HEAD",
     {TRANS_BO_F(TRANS_PACKET_HEADER_INFO, ncode), TRANS_BO_F(TRANS_PACKET_HEADER_INFO, seq),
      TRANS_BO_F(TRANS_PACKET_HEADER_INFO, status), TRANS_BO_F(TRANS_PACKET_HEADER_INFO, allsize),
      TRANS_BO_F(TRANS_PACKET_HEADER_INFO, size)},
     5},
    {TRANS_RES_LAN_NODEINFO,
     "TRANS_RES_LAN_NODEINFO",
     {TRANS_BO_F(TRANS_NODE_LAN_INFO, npriority)},
     1},
    {TRANS_RES_NODEINFO,
     "TRANS_RES_NODEINFO",
     {TRANS_BO_F(TRANS_NODE_INFO, npriority), TRANS_BO_F(TRANS_NODE_INFO, nsize)},
     2},
    {TRANS_RES_INFO_NODE, "TRANS_RES_INFO_NODE", {TRANS_BO_F(TRANS_RES_NODE_INFO, nnodenum)}, 1},
    {TRANS_RES_GET_NODENUM,
     "TRANS_RES_GET_NODENUM",
     {TRANS_BO_F(TRANS_RES_NODENUM_INFO, nnodenum), TRANS_BO_F(TRANS_RES_NODENUM_INFO, nipnum)},
     2},
    {TRANS_REQ_GET_LOG_ARSIZE,
     "TRANS_REQ_GET_LOG_ARSIZE",
     {TRANS_BO_F(TRANS_REQ_ARSIZE_INFO, syslogrotatenum)},
     1},
    {TRANS_RES_GET_LOG_ARSIZE,
     "TRANS_RES_GET_ARSIZE",
     {TRANS_BO_F(TRANS_RES_ARSIZE_INFO, arsize)},
     1},
    {TRANS_RES_GET_ARSIZE, "TRANS_RES_GET_ARSIZE", {TRANS_BO_F(TRANS_RES_ARSIZE_INFO, arsize)}, 1},
    {TRANS_REQ_DELIVERY,
     "TRANS_REQ_DELIVERY",
     {TRANS_BO_F(TRANS_REQ_DELIVERY_INFO, arsize), TRANS_BO_F(TRANS_REQ_DELIVERY_INFO, size)},
     2},
    {TRANS_REQ_DELIVERY_NEXT,
     "TRANS_REQ_DELIVERY",
     {TRANS_BO_F(TRANS_REQ_DELIVERY_INFO, arsize), TRANS_BO_F(TRANS_REQ_DELIVERY_INFO, size)},
     2},
    {TRANS_RES_EXEC_COMMAND,
     "TRANS_RES_EXEC_COMMAND",
     {TRANS_BO_F(TRANS_RES_EXECCMD_INFO, stat)},
     1},
    {TRANS_RES_GET_SVRACTION,
     "TRANS_RES_GET_SVRACTION",
     {TRANS_BO_F(TRANS_RES_SVRACTION_INFO, action)},
     1},
    {TRANS_REQ_GET_PARAM, "TRANS_REQ_GET_PARAM", {TRANS_BO_F(TRANS_REQ_GET_PARAM_INFO, size)}, 1},
    {TRANS_RES_GET_PARAM,
     "TRANS_RES_GET_PARAM",
     {TRANS_BO_F(TRANS_RES_GET_PARAM_INFO, rts), TRANS_BO_F(TRANS_RES_GET_PARAM_INFO, size)},
     2},
    {TRANS_REQ_EXEC_PARAM,
     "TRANS_REQ_EXEC_PARAM",
     {TRANS_BO_F(TRANS_REQ_EXEC_PARAM_INFO, size), TRANS_BO_F(TRANS_REQ_EXEC_PARAM_INFO, limiter)},
     2},
    {TRANS_RES_EXEC_PARAM,
     "TRANS_RES_EXEC_PARAM",
     {TRANS_BO_F(TRANS_RES_EXEC_PARAM_INFO, rts), TRANS_BO_F(TRANS_RES_EXEC_PARAM_INFO, size)},
     2},
    {TRANS_RES_RSC_START, "TRANS_RES_RSC_START", {TRANS_BO_F(TRANS_RES_RSCCTRL_INFO, stat)}, 1},
    {TRANS_RES_RSC_STOP, "TRANS_RES_RSC_STOP", {TRANS_BO_F(TRANS_RES_RSCCTRL_INFO, stat)}, 1},
};

#undef TRANS_BO_F

// The table's row for a code, or none for the codes without integer fields.
inline const TRANS_BYTEORDER_RECORD* trans_byteorder_record(int dispach) {
    for (const auto& rec : kTransByteOrder)
        if (rec.dispach == dispach) return &rec;
    return nullptr;
}

// Swaps one field between host and network order in place; returns the value before and
// after, for the callers' trace lines.
inline void trans_byteorder_swap(void* record, const TRANS_BYTEORDER_FIELD& field, int32_t* before,
                                 int32_t* after) {
    auto* at = static_cast<unsigned char*>(record) + field.offset;
    uint32_t v = 0;
    std::memcpy(&v, at, sizeof v);
    *before = static_cast<int32_t>(v);
    v = ntohl(v);
    std::memcpy(at, &v, sizeof v);
    *after = static_cast<int32_t>(v);
}
