// One trap before and while it is encoded. An event and one manager's trap settings fill a
// PDU (evtrap_snmppdu.cpp) whose variable bindings live in a singly linked list with an
// empty head node (evtrap_varbind.cpp); the message builder (evtrap_msg.cpp) encodes the
// PDU into one SNMP version 1 or 2c message with its own BER encoders.
//
// Byte arrays are owned vectors: an empty one is "no value" (every setter refuses to store
// zero bytes), so no record holds a pointer it does not own.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "moxlog.h"

// The trap command's log handle; every piece of the trap model traces through it.
extern LOGLIB_OBJ* loghandle;

using LPBYTEARRAY = std::vector<uint8_t>;
using Bytes = std::vector<uint8_t>;

enum EVTRAP_EVENT_SEVERITY : uint32_t {
    EVTRAP_EVENT_SEVERITY_UNKNOWN = 0,
    EVTRAP_EVENT_SEVERITY_INFORMATION = 1,
    EVTRAP_EVENT_SEVERITY_WARNING = 2,
    EVTRAP_EVENT_SEVERITY_ERROR = 3,
};

enum EVTRAP_SNMP_VERSION : uint32_t {
    EVTRAP_SNMP_VERSION_UNKNOWN = 0,
    EVTRAP_SNMP_VERSION_V1 = 1,
    EVTRAP_SNMP_VERSION_V2C = 2,
};

// BER tags the trap model stores and encodes.
inline constexpr uint8_t kTagInteger = 0x02;
inline constexpr uint8_t kTagBitString = 0x03;
inline constexpr uint8_t kTagOctetString = 0x04;
inline constexpr uint8_t kTagNull = 0x05;
inline constexpr uint8_t kTagOid = 0x06;
inline constexpr uint8_t kTagSequence = 0x30;
inline constexpr uint8_t kTagIpAddress = 0x40;
inline constexpr uint8_t kTagTimeTicks = 0x43;
inline constexpr uint8_t kPduTrapV1 = 0xA4;
inline constexpr uint8_t kPduTrapV2 = 0xA7;
inline constexpr uint32_t kGenericEnterpriseSpecific = 6;

struct EVTRAP_VAR_BIND {
    LPBYTEARRAY m_pVarName;  // dotted object identifier text
    uint8_t m_ucVarType = 0;
    int32_t m_lOption = 0;  // BIT STRING pad bits, OCTET STRING coding
    LPBYTEARRAY m_pVarValue;
    uint32_t m_dwError = 0;
};

struct EVTRAP_VAR_BIND_LIST {
    EVTRAP_VAR_BIND inAtt;
    std::unique_ptr<EVTRAP_VAR_BIND_LIST> next;
};

struct EVTRAP_SNMP_PDU {
    uint32_t m_dwVersion = 0;  // as encoded: 0 v1, 1 v2c, 0xFFFFFFFF other
    LPBYTEARRAY m_pCommunity;
    uint8_t m_ucPduType = 0;
    uint32_t m_dwRequestId = 0;
    uint32_t m_dwErrorStatus = 0;
    uint32_t m_dwErrorIndex = 0;
    LPBYTEARRAY m_pEnterprise;
    uint32_t m_dwAgentAddress = 0;  // network byte order
    uint32_t m_dwGenericTrap = 0;
    uint32_t m_dwSpecificTrap = 0;
    uint32_t m_dwOccurTime = 0;
    EVTRAP_VAR_BIND_LIST m_inaVarBindList;  // head node, carries no binding
};

// The event and one destination as the builder receives them; texts owned by the caller.
struct EVTRAP_EVENT_INFO {
    EVTRAP_EVENT_SEVERITY severity = EVTRAP_EVENT_SEVERITY_UNKNOWN;
    const char* message = nullptr;
    int32_t id = 0;
    const char* datetime = nullptr;
    const char* srvname = nullptr;
    const char* modname = nullptr;
};

struct EVTRAP_TRAP_INFO {
    EVTRAP_SNMP_VERSION version = EVTRAP_SNMP_VERSION_UNKNOWN;
    const char* community = nullptr;
    uint32_t uptime = 0;
    const char* agentaddr = nullptr;
    const char* enterprise = nullptr;
    const char* message = nullptr;
    const char* evtid = nullptr;
    const char* timestamp = nullptr;
    const char* srchost = nullptr;
    const char* modtype = nullptr;
};

// Variable bindings (true on success).
void VarBindConstruct(EVTRAP_VAR_BIND* bind);
void VarBindDestruct(EVTRAP_VAR_BIND* bind);
void VarBindInitName(EVTRAP_VAR_BIND* bind);
void VarBindInitValue(EVTRAP_VAR_BIND* bind);
bool VarBindSetRawValue(const void* data, size_t length, LPBYTEARRAY* target);
bool VarBindSetName(EVTRAP_VAR_BIND* bind, const void* data, size_t length);
bool VarBindGetName(const EVTRAP_VAR_BIND* bind, const uint8_t** data, size_t* length);
bool VarBindGetValue(const EVTRAP_VAR_BIND* bind, const uint8_t** data, size_t* length);
uint8_t VarBindGetValueType(const EVTRAP_VAR_BIND* bind);
int32_t VarBindGetValueOption(const EVTRAP_VAR_BIND* bind);
bool VarBindSetStringValue(const char* text, int code, LPBYTEARRAY* buffer);
bool _VarBindSetValue(EVTRAP_VAR_BIND* bind, uint8_t type, const void* data, size_t length,
                      int32_t option);
// data points to an int32_t for the integer types, to a terminated text for 0x04 and 0x06.
bool VarBindSetValue(EVTRAP_VAR_BIND* bind, uint8_t type, const void* data, int32_t option);
std::unique_ptr<EVTRAP_VAR_BIND_LIST> VarBindNewNode();
// Both take over the binding's name and value; the caller then empties it (VarBindConstruct).
EVTRAP_VAR_BIND_LIST* VarBindAddHead(EVTRAP_VAR_BIND_LIST* list, EVTRAP_VAR_BIND* bind);
EVTRAP_VAR_BIND_LIST* VarBindAddTail(EVTRAP_VAR_BIND_LIST* list, EVTRAP_VAR_BIND* bind);

// The PDU.
void SnmpPdu_Construct(EVTRAP_SNMP_PDU* pdu, const EVTRAP_EVENT_INFO* event,
                       const EVTRAP_TRAP_INFO* trap);
void SnmpPdu_Destruct(EVTRAP_SNMP_PDU* pdu);
void SnmpPdu_InitCommunity(EVTRAP_SNMP_PDU* pdu);
void SnmpPdu_InitEnterprise(EVTRAP_SNMP_PDU* pdu);
bool _SnmpPdu_SetCommunity(EVTRAP_SNMP_PDU* pdu, const void* data, size_t length);
bool SnmpPdu_SetCommunity(EVTRAP_SNMP_PDU* pdu, const char* text);
bool _SnmpPdu_SetEnterprise(EVTRAP_SNMP_PDU* pdu, const void* data, size_t length);
bool SnmpPdu_SetEnterprise(EVTRAP_SNMP_PDU* pdu, const char* text);
// Hundredths of a second since the boot record of the login database; 0 without one.
uint32_t SnmpPdu_GetOccurTime();

inline uint8_t GetPduType(const EVTRAP_SNMP_PDU* pdu) {
    return pdu->m_ucPduType;
}
inline uint32_t GetRequestId(const EVTRAP_SNMP_PDU* pdu) {
    return pdu->m_dwRequestId;
}
inline uint32_t GetErrorStatus(const EVTRAP_SNMP_PDU* pdu) {
    return pdu->m_dwErrorStatus;
}
bool GetEnterprise(const EVTRAP_SNMP_PDU* pdu, const uint8_t** data, size_t* length);
uint32_t GetAgentAddress(const EVTRAP_SNMP_PDU* pdu);
inline uint32_t GetAgentAddressByNBO(const EVTRAP_SNMP_PDU* pdu) {
    return pdu->m_dwAgentAddress;
}
inline uint32_t GetGenericTrap(const EVTRAP_SNMP_PDU* pdu) {
    return pdu->m_dwGenericTrap;
}
inline uint32_t GetSpecificTrap(const EVTRAP_SNMP_PDU* pdu) {
    return pdu->m_dwSpecificTrap;
}
inline uint32_t GetOccurTime(const EVTRAP_SNMP_PDU* pdu) {
    return pdu->m_dwOccurTime;
}
inline const EVTRAP_VAR_BIND_LIST* GetVarBindList(const EVTRAP_SNMP_PDU* pdu) {
    return pdu->m_inaVarBindList.next.get();
}
