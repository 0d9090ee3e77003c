// The PDU of one trap, filled from an event and one destination's settings: version,
// community, trap numbers, agent address, the time since boot from the login database,
// and the five event bindings in the order managers read them.
#include <arpa/inet.h>
#include <sys/time.h>
#include <utmpx.h>

#include <cstring>

#include "evtrap.h"
#include "evtrap_log.h"

#define PDU_LOG(level, ...) EVTRAP_LOG("src/evtrap_snmppdu.c", level, __VA_ARGS__)

void SnmpPdu_InitCommunity(EVTRAP_SNMP_PDU* pdu) {
    LPBYTEARRAY().swap(pdu->m_pCommunity);
}
void SnmpPdu_InitEnterprise(EVTRAP_SNMP_PDU* pdu) {
    LPBYTEARRAY().swap(pdu->m_pEnterprise);
}

namespace {

bool set_field(LPBYTEARRAY& field, const void* data, size_t length, const char* clean_line) {
    LPBYTEARRAY().swap(field);
    if (data == nullptr || length == 0) {
        PDU_LOG(4, "%s", clean_line);
        return true;
    }
    return VarBindSetRawValue(data, length, &field);
}

bool set_text_field(LPBYTEARRAY& field, const char* text, const char* clean_line,
                    const char* failure) {
    LPBYTEARRAY copy;
    if (!VarBindSetStringValue(text, 0, &copy)) {
        PDU_LOG(1, "%s", failure);
        return false;
    }
    return set_field(field, copy.empty() ? nullptr : copy.data(), copy.size(), clean_line);
}

}  // namespace

bool _SnmpPdu_SetCommunity(EVTRAP_SNMP_PDU* pdu, const void* data, size_t length) {
    PDU_LOG(8, "<S:_SnmpPdu_SetCommunity(%p,%p,%zu)>", static_cast<void*>(pdu), data, length);
    const bool ok = set_field(pdu->m_pCommunity, data, length, "<M:Clean SNMP-Community.>");
    PDU_LOG(8, "<E:_SnmpPdu_SetCommunity[%s]>", truth(ok));
    return ok;
}

bool SnmpPdu_SetCommunity(EVTRAP_SNMP_PDU* pdu, const char* text) {
    // The community is a secret of the destination: its text is never traced.
    PDU_LOG(8, "<S:SnmpPdu_SetCommunity(%p)>", static_cast<void*>(pdu));
    const bool ok = set_text_field(pdu->m_pCommunity, text, "<M:Clean SNMP-Community.>",
                                   "<M:Failed to change SNMP-Community.>");
    PDU_LOG(8, "<E:SnmpPdu_SetCommunity[%s]>", truth(ok));
    return ok;
}

bool _SnmpPdu_SetEnterprise(EVTRAP_SNMP_PDU* pdu, const void* data, size_t length) {
    PDU_LOG(8, "<S:_SnmpPdu_SetEnterprise(%p,%p,%zu)>", static_cast<void*>(pdu), data, length);
    const bool ok = set_field(pdu->m_pEnterprise, data, length, "<M:Clean enterprise-ID.>");
    PDU_LOG(8, "<E:_SnmpPdu_SetEnterprise[%s]>", truth(ok));
    return ok;
}

bool SnmpPdu_SetEnterprise(EVTRAP_SNMP_PDU* pdu, const char* text) {
    PDU_LOG(8, "<S:SnmpPdu_SetEnterprise(%p,%s)>", static_cast<void*>(pdu),
            text != nullptr ? text : "");
    const bool ok = set_text_field(pdu->m_pEnterprise, text, "<M:Clean enterprise-ID.>",
                                   "<M:Failed to change enterprise-ID.>");
    PDU_LOG(8, "<E:SnmpPdu_SetEnterprise[%s]>", truth(ok));
    return ok;
}

bool GetEnterprise(const EVTRAP_SNMP_PDU* pdu, const uint8_t** data, size_t* length) {
    *data = pdu->m_pEnterprise.empty() ? nullptr : pdu->m_pEnterprise.data();
    *length = pdu->m_pEnterprise.size();
    return !pdu->m_pEnterprise.empty();
}

uint32_t GetAgentAddress(const EVTRAP_SNMP_PDU* pdu) {
    return ntohl(pdu->m_dwAgentAddress);
}

void SnmpPdu_Destruct(EVTRAP_SNMP_PDU* pdu) {
    SnmpPdu_InitCommunity(pdu);
    SnmpPdu_InitEnterprise(pdu);
    // Unlinked one node at a time, so that a long list is not released recursively.
    auto node = std::move(pdu->m_inaVarBindList.next);
    while (node) node = std::move(node->next);
}

uint32_t SnmpPdu_GetOccurTime() {
    PDU_LOG(8, "<S:SnmpPdu_GetOccurTime.>");
    timeval now{};
    gettimeofday(&now, nullptr);
    bool found = false;
    long boot_sec = 0;
    long boot_usec = 0;
    setutxent();
    while (const utmpx* entry = getutxent()) {
        if (entry->ut_type == BOOT_TIME) {
            found = true;
            boot_sec = entry->ut_tv.tv_sec;
            boot_usec = entry->ut_tv.tv_usec;
            break;
        }
    }
    endutxent();
    uint32_t ticks = 0;
    if (found) {
        const long sec = static_cast<long>(now.tv_sec) - boot_sec;
        const long usec = static_cast<long>(now.tv_usec) - boot_usec;
        PDU_LOG(8, "<T:%ld - %ld = %ld -> %ld>", static_cast<long>(now.tv_sec), boot_sec, sec,
                sec * 100);
        PDU_LOG(8, "<T:%ld - %ld = %ld -> %ld>", static_cast<long>(now.tv_usec), boot_usec, usec,
                usec / 10000);
        const long long diff = static_cast<long long>(sec) * 100 + usec / 10000;
        // Wraps like the manager's TimeTicks: modulo 2^32, a clock set back before the
        // boot record included.
        ticks = static_cast<uint32_t>(static_cast<unsigned long long>(diff));
        if (diff < 0)
            PDU_LOG(8, "<T:uptime [%lld] -> [%lu]>", diff, static_cast<unsigned long>(ticks));
    }
    PDU_LOG(8, "<T:uptime [%lu]>", static_cast<unsigned long>(ticks));
    PDU_LOG(8, "<E:SnmpPdu_GetOccurTime.>");
    return ticks;
}

namespace {

struct BindingStep {
    const char* EVTRAP_TRAP_INFO::*name;
    uint8_t type;
    const char* name_failure;
};

// The order managers read the event in.
constexpr BindingStep kBindings[] = {
    {&EVTRAP_TRAP_INFO::message, kTagOctetString, "<M:Failed to set snmpTrapOID message.>"},
    {&EVTRAP_TRAP_INFO::evtid, kTagInteger, "<M:Failed to set snmpTrapOID id.>"},
    {&EVTRAP_TRAP_INFO::timestamp, kTagOctetString, "<M:Failed to set snmpTrapOID datetime.>"},
    {&EVTRAP_TRAP_INFO::srchost, kTagOctetString, "<M:Failed to set snmpTrapOID svrname.>"},
    {&EVTRAP_TRAP_INFO::modtype, kTagOctetString, "<M:Failed to set snmpTrapOID modname.>"},
};

const void* binding_value(const EVTRAP_EVENT_INFO& event, size_t index) {
    switch (index) {
        case 0:
            return event.message;
        case 1:
            return &event.id;
        case 2:
            return event.datetime;
        case 3:
            return event.srvname;
        default:
            return event.modname;
    }
}

}  // namespace

void SnmpPdu_Construct(EVTRAP_SNMP_PDU* pdu, const EVTRAP_EVENT_INFO* event,
                       const EVTRAP_TRAP_INFO* trap) {
    PDU_LOG(8, "<S:SnmpPdu_Construct.>");
    pdu->m_dwVersion = trap->version;
    if (trap->community != nullptr) SnmpPdu_SetCommunity(pdu, trap->community);
    pdu->m_dwOccurTime = SnmpPdu_GetOccurTime();
    if (trap->version == EVTRAP_SNMP_VERSION_V1) {
        pdu->m_dwVersion = 0;
        pdu->m_ucPduType = kPduTrapV1;
        pdu->m_dwAgentAddress =
            trap->agentaddr != nullptr ? inet_addr(trap->agentaddr) : INADDR_NONE;
    } else if (trap->version == EVTRAP_SNMP_VERSION_V2C) {
        pdu->m_dwVersion = 1;
        pdu->m_ucPduType = kPduTrapV2;
        pdu->m_dwAgentAddress = 0;
    } else {
        pdu->m_dwVersion = 0xFFFFFFFF;
        PDU_LOG(8, "<E:SnmpPdu_Construct.>");
        return;
    }
    pdu->m_dwGenericTrap = kGenericEnterpriseSpecific;
    pdu->m_dwSpecificTrap = event->severity;
    SnmpPdu_SetEnterprise(pdu, trap->enterprise);
    pdu->m_dwRequestId = 0;
    pdu->m_dwErrorStatus = 0;
    pdu->m_dwErrorIndex = 0;

    EVTRAP_VAR_BIND work;
    for (size_t i = 0; i < std::size(kBindings); ++i) {
        const BindingStep& step = kBindings[i];
        VarBindConstruct(&work);
        const char* name = trap->*step.name;
        if (!VarBindSetName(&work, name, name != nullptr ? std::strlen(name) : 0)) {
            PDU_LOG(1, "%s", step.name_failure);
            break;
        }
        if (step.type == kTagInteger) PDU_LOG(8, "<T:eventID value.><%d>", event->id);
        if (!VarBindSetValue(&work, step.type, binding_value(*event, i), 0)) {
            PDU_LOG(1, "<M:Failed to set snmpTrapOID value.>");
            break;
        }
        VarBindAddTail(&pdu->m_inaVarBindList, &work);
    }
    VarBindDestruct(&work);
    PDU_LOG(8, "<E:SnmpPdu_Construct.>");
}
