// The BER encoders (definite lengths only) and the message builder. Every encoder writes
// one complete tag-length-value item into `out` (emptied first) and returns false, with
// `out` empty, after its one error line.
#pragma once

#include <cstdint>

#include "evtrap.h"

// Results of the builder.
inline constexpr int EVTRAP_OK = 0;
inline constexpr int EVTRAP_ERR_ENCODE = 1;  // wrong version or any encoding failure
inline constexpr int EVTRAP_ERR_PARAM = 2;
inline constexpr int EVTRAP_ERR_NOMEM = 3;
inline constexpr int EVTRAP_ERR_NOTINIT = 7;

int evtrap_msg_init(const char* modtype);
int evtrap_msg_term(const char* modtype);
// The whole message for one destination into *msg.
int evtrap_msg_build_msg(const EVTRAP_EVENT_INFO* event, const EVTRAP_TRAP_INFO* trap, Bytes* msg);

bool EncodeLength(uint32_t length, Bytes& out);
bool EncodeInteger(const uint8_t* src, long count, Bytes& out);
bool EncodeUnsignedInteger(uint8_t tag, const uint8_t* src, long count, Bytes& out);
bool EncodeOctetString(uint8_t tag, const uint8_t* src, long count, Bytes& out);
bool EncodeNullValue(uint8_t tag, Bytes& out);
bool EncodeIpaddr(const uint8_t* src, long count, Bytes& out);
bool EncodeOid(const char* text, long length, Bytes& out);
bool EncodeBitString(const uint8_t* src, long count, long pad_bits, Bytes& out);
bool EncodeVarBind(const EVTRAP_VAR_BIND& bind, Bytes& out);
bool EncodeVarBindList(const EVTRAP_VAR_BIND_LIST* head, Bytes& out);
bool EncodeTrapPdu(const EVTRAP_SNMP_PDU* pdu, Bytes& out);
