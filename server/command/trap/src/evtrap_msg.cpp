// The trap message in BER: small encoders, each producing one whole item, joined from the
// inside out (bindings, PDU, message) because every length precedes its content. Managers
// compare nothing but these bytes, so the forms are fixed: minimal integers, the shortest
// length form, base-128 sub-identifiers.
#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <random>
#include <string>

#include "evtrap_log.h"
#include "evtrap_msg.h"

#define MSG_LOG(level, ...) EVTRAP_LOG("src/evtrap_msg.c", level, __VA_ARGS__)

namespace {

int g_initevtrap = 0;

// Traces the entry line at once and the result line when the encoder returns.
class EncoderTrace {
  public:
    explicit EncoderTrace(const char* name) : name_(name) {}
    EncoderTrace(const EncoderTrace&) = delete;
    EncoderTrace& operator=(const EncoderTrace&) = delete;
    ~EncoderTrace() { MSG_LOG(8, "<E:%s[%s]>", name_, truth(ok_)); }
    bool done(bool ok) { return ok_ = ok; }

  private:
    const char* name_;
    bool ok_ = false;
};

// Tag, length and content in one item. Vectors meet an exhausted heap here and in append.
bool make_item(uint8_t tag, const uint8_t* content, size_t size, Bytes& out) {
    Bytes length;
    if (size > UINT32_MAX || !EncodeLength(static_cast<uint32_t>(size), length)) return false;
    try {
        out.reserve(1 + length.size() + size);
        out.push_back(tag);
        out.insert(out.end(), length.begin(), length.end());
        if (size != 0) out.insert(out.end(), content, content + size);
    } catch (const std::bad_alloc&) {
        out.clear();
        MSG_LOG(1, "<M:Memory overflow.>");
        return false;
    }
    return true;
}

bool append(Bytes& to, const Bytes& piece) {
    try {
        to.insert(to.end(), piece.begin(), piece.end());
    } catch (const std::bad_alloc&) {
        MSG_LOG(1, "<M:Memory overflow.>");
        return false;
    }
    return true;
}

bool encode_int32(int32_t value, Bytes& out) {
    const uint32_t network = htonl(static_cast<uint32_t>(value));
    return EncodeInteger(reinterpret_cast<const uint8_t*>(&network), sizeof network, out);
}

// One generator per process: two messages built within the same second still carry
// different request ids.
uint32_t next_request_id() {
    static std::mt19937 generator{std::random_device{}()};
    return std::uniform_int_distribution<uint32_t>{0, 0x7FFFFFFF}(generator);
}

}  // namespace

bool EncodeLength(uint32_t length, Bytes& out) {
    out.clear();
    int count = 1;
    if (length & 0xFF000000u) {
        count = 4;
    } else if (length & 0x00FF0000u) {
        count = 3;
    } else if (length & 0x0000FF00u) {
        count = 2;
    }
    try {
        if (count == 1 && length < 0x80) {
            out.push_back(static_cast<uint8_t>(length));
            return true;
        }
        out.push_back(static_cast<uint8_t>(0x80 + count));
        for (int i = count - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(length >> (8 * i)));
    } catch (const std::bad_alloc&) {
        out.clear();
        MSG_LOG(1, "<M:Memory overflow.>");
        return false;
    }
    return true;
}

bool EncodeInteger(const uint8_t* src, long count, Bytes& out) {
    MSG_LOG(8, "<S:EncodeInteger(%p,%ld)>", static_cast<const void*>(src), count);
    EncoderTrace trace("EncodeInteger");
    out.clear();
    if (src == nullptr || count <= 0) {
        MSG_LOG(1, "<M:Input parameter is NULL.>");
        return trace.done(false);
    }
    for (long i = 0; i < count; ++i) MSG_LOG(8, "<S:EncodeInteger(0x%x)>", src[i]);
    long first = 0;
    uint8_t extend = 0;
    bool put_back = false;
    if (src[0] & 0x80) {
        while (count - first >= 2 && src[first] == 0xFF) ++first;
        put_back = (src[first] & 0x80) == 0;
        extend = 0xFF;
    } else {
        while (count - first >= 2 && src[first] == 0x00) ++first;
        put_back = (src[first] & 0x80) != 0;
        extend = 0x00;
    }
    Bytes content;
    if (put_back) content.push_back(extend);
    content.insert(content.end(), src + first, src + count);
    MSG_LOG(8, "<T:EncodeInteger():nAllocSize(%zu)>", content.size());
    return trace.done(make_item(kTagInteger, content.data(), content.size(), out));
}

bool EncodeUnsignedInteger(uint8_t tag, const uint8_t* src, long count, Bytes& out) {
    MSG_LOG(8, "<S:EncodeUnsignedInteger(0x%02X,%p,%ld)>", tag, static_cast<const void*>(src),
            count);
    EncoderTrace trace("EncodeUnsignedInteger");
    out.clear();
    if (src == nullptr || count <= 0) {
        MSG_LOG(1, "<M:Input parameter is NULL.>");
        return trace.done(false);
    }
    long first = 0;
    if ((src[0] & 0x80) == 0) {
        while (count - first >= 2 && src[first] == 0x00) ++first;
    }
    Bytes content;
    if (src[first] & 0x80) content.push_back(0x00);
    content.insert(content.end(), src + first, src + count);
    MSG_LOG(8, "<T:EncodeUnsignedInteger():nAllocSize(%zu)>", content.size());
    return trace.done(make_item(tag, content.data(), content.size(), out));
}

bool EncodeOctetString(uint8_t tag, const uint8_t* src, long count, Bytes& out) {
    MSG_LOG(8, "<S:EncodeOctetString(0x%02X,%p,%ld)>", tag, static_cast<const void*>(src), count);
    EncoderTrace trace("EncodeOctetString");
    out.clear();
    if (src == nullptr || count <= 0) return trace.done(make_item(tag, nullptr, 0, out));
    MSG_LOG(8, "<T:EncodeOctetString():nSrcLen(%ld)>", count);
    return trace.done(make_item(tag, src, static_cast<size_t>(count), out));
}

bool EncodeNullValue(uint8_t tag, Bytes& out) {
    MSG_LOG(8, "<S:EncodeNull(0x%02X)>", tag);
    EncoderTrace trace("EncodeNull");
    out.clear();
    return trace.done(make_item(tag, nullptr, 0, out));
}

bool EncodeIpaddr(const uint8_t* src, long count, Bytes& out) {
    MSG_LOG(8, "<S:EncodeIpaddr(%p,%ld)>", static_cast<const void*>(src), count);
    EncoderTrace trace("EncodeIpaddr");
    out.clear();
    if (src == nullptr || count != 4) {
        MSG_LOG(1, "<M:Input parameter is NULL or wrong.>");
        return trace.done(false);
    }
    return trace.done(make_item(kTagIpAddress, src, 4, out));
}

bool EncodeOid(const char* text, long length, Bytes& out) {
    MSG_LOG(8, "<S:EncodeOid(%p,%ld)>", static_cast<const void*>(text), length);
    EncoderTrace trace("EncodeOid");
    out.clear();
    if (text == nullptr || length <= 0) return trace.done(make_item(kTagOid, nullptr, 0, out));
    constexpr size_t kMaxElements = 4096;
    std::vector<uint32_t> elements;
    try {
        elements.reserve(16);
        elements.push_back(0);
        for (long i = 0; i < length; ++i) {
            const char ch = text[i];
            if (ch == '.') {
                if (i == length - 1) {
                    MSG_LOG(1, "<M:Wrong format(dot terminate).>");
                    return trace.done(false);
                }
                if (elements.size() >= kMaxElements) {
                    MSG_LOG(1, "<M:Buffer overflow.>");
                    return trace.done(false);
                }
                elements.push_back(0);
            } else if (ch >= '0' && ch <= '9') {
                elements.back() = elements.back() * 10u + static_cast<uint32_t>(ch - '0');
            } else {
                MSG_LOG(1, "<M:Wrong format(not number).>");
                return trace.done(false);
            }
        }
    } catch (const std::bad_alloc&) {
        MSG_LOG(1, "<M:Memory overflow.>");
        return trace.done(false);
    }
    if (elements.size() < 2) {
        MSG_LOG(1, "<M:Wrong format(no element).>");
        return trace.done(false);
    }
    Bytes content;
    auto put = [&content](uint32_t sub) {
        uint8_t groups[5];
        int n = 0;
        do {
            groups[n++] = static_cast<uint8_t>(sub & 0x7F);
            sub >>= 7;
        } while (sub != 0);
        while (n > 1) content.push_back(static_cast<uint8_t>(groups[--n] | 0x80));
        content.push_back(groups[0]);
    };
    try {
        put(40u * elements[0] + elements[1]);
        for (size_t i = 2; i < elements.size(); ++i) put(elements[i]);
    } catch (const std::bad_alloc&) {
        MSG_LOG(1, "<M:Memory overflow.>");
        return trace.done(false);
    }
    MSG_LOG(8, "<T:EncodeOid():nSum(%zu)>", content.size());
    return trace.done(make_item(kTagOid, content.data(), content.size(), out));
}

bool EncodeBitString(const uint8_t* src, long count, long pad_bits, Bytes& out) {
    MSG_LOG(8, "<S:EncodeBitString(%p,%ld,%ld)>", static_cast<const void*>(src), count, pad_bits);
    EncoderTrace trace("EncodeBitString");
    out.clear();
    if (pad_bits < 0) pad_bits = 0;
    const long copied = count - pad_bits / 8;
    const int unused = static_cast<int>(pad_bits % 8);
    if (src == nullptr || copied <= 0) {
        const uint8_t none = 0;
        return trace.done(make_item(kTagBitString, &none, 1, out));
    }
    MSG_LOG(8, "<T:EncodeBitString():nCopyByte+1(%ld)>", copied + 1);
    Bytes content;
    content.push_back(static_cast<uint8_t>(unused));
    content.insert(content.end(), src, src + copied);
    content.back() &= static_cast<uint8_t>(0xFF << unused);
    return trace.done(make_item(kTagBitString, content.data(), content.size(), out));
}

bool EncodeVarBind(const EVTRAP_VAR_BIND& bind, Bytes& out) {
    MSG_LOG(8, "<S:EncodeVarBind(%p)>", static_cast<const void*>(&bind));
    EncoderTrace trace("EncodeVarBind");
    out.clear();
    if (bind.m_pVarName.empty()) {
        MSG_LOG(1, "<M:Name is empty.>");
        return trace.done(false);
    }
    Bytes name;
    if (!EncodeOid(reinterpret_cast<const char*>(bind.m_pVarName.data()),
                   static_cast<long>(bind.m_pVarName.size()), name)) {
        MSG_LOG(1, "<M:Failed to encode var-bind name.>");
        return trace.done(false);
    }
    const uint8_t* data = bind.m_pVarValue.empty() ? nullptr : bind.m_pVarValue.data();
    const long size = static_cast<long>(bind.m_pVarValue.size());
    const uint8_t type = bind.m_ucVarType;
    Bytes value;
    bool ok;
    switch (type) {
        case kTagInteger:
            ok = EncodeInteger(data, size, value);
            break;
        case kTagBitString:
            ok = EncodeBitString(data, size, bind.m_lOption, value);
            break;
        case kTagOctetString:
        case 0x44:
        case 0x45:
            ok = EncodeOctetString(type, data, size, value);
            break;
        case kTagNull:
        case 0x80:
        case 0x81:
        case 0x82:
            ok = EncodeNullValue(type, value);
            break;
        case kTagOid:
            ok = EncodeOid(reinterpret_cast<const char*>(data), size, value);
            break;
        case kTagIpAddress:
            ok = EncodeIpaddr(data, size, value);
            break;
        case 0x41:
        case 0x42:
        case kTagTimeTicks:
        case 0x46:
        case 0x47:
            ok = EncodeUnsignedInteger(type, data, size, value);
            break;
        default:
            MSG_LOG(1, "<M:Bad value-type(0x%02X).>", type);
            return trace.done(false);
    }
    if (!ok) {
        MSG_LOG(1, "<M:Failed to encode var-bind value.>");
        return trace.done(false);
    }
    Bytes content = std::move(name);
    if (!append(content, value)) return trace.done(false);
    MSG_LOG(8, "<T:EncodeVarBind():nAmibLen+nValLen(%zu),&lpLen(%p)>", content.size(),
            static_cast<void*>(&out));
    return trace.done(make_item(kTagSequence, content.data(), content.size(), out));
}

bool EncodeVarBindList(const EVTRAP_VAR_BIND_LIST* head, Bytes& out) {
    MSG_LOG(8, "<S:EncodeVarBindList(%p)>", static_cast<const void*>(head));
    EncoderTrace trace("EncodeVarBindList");
    out.clear();
    Bytes content;
    for (const auto* node = head != nullptr ? head->next.get() : nullptr; node != nullptr;
         node = node->next.get()) {
        MSG_LOG(8, "<T:EncodeVarBindList(%p)>", static_cast<const void*>(node));
        Bytes bind;
        if (!EncodeVarBind(node->inAtt, bind) || !append(content, bind)) return trace.done(false);
    }
    MSG_LOG(8, "<T:EncodeVarBindList():nSumLen(%zu)>", content.size());
    return trace.done(make_item(kTagSequence, content.data(), content.size(), out));
}

namespace {

// The version 1 parameters: enterprise, agent address, generic and specific trap, time.
bool encode_v1_parameters(const EVTRAP_SNMP_PDU& pdu, Bytes& params) {
    Bytes piece;
    if (pdu.m_pEnterprise.empty()) {
        MSG_LOG(1, "<M:Enterprise-ID is empty.>");
        return false;
    }
    if (!EncodeOid(reinterpret_cast<const char*>(pdu.m_pEnterprise.data()),
                   static_cast<long>(pdu.m_pEnterprise.size()), piece)) {
        MSG_LOG(1, "<M:Failed to encode enterprise-ID.>");
        return false;
    }
    if (!append(params, piece)) return false;
    const uint32_t agent = pdu.m_dwAgentAddress;
    if (!EncodeIpaddr(reinterpret_cast<const uint8_t*>(&agent), sizeof agent, piece)) {
        MSG_LOG(1, "<M:Failed to encode agent-address.>");
        return false;
    }
    if (!append(params, piece)) return false;
    if (!encode_int32(static_cast<int32_t>(pdu.m_dwGenericTrap), piece)) {
        MSG_LOG(1, "<M:Failed to encode generic-trap.>");
        return false;
    }
    if (!append(params, piece)) return false;
    if (!encode_int32(static_cast<int32_t>(pdu.m_dwSpecificTrap), piece)) {
        MSG_LOG(1, "<M:Failed to encode specific-trap.>");
        return false;
    }
    if (!append(params, piece)) return false;
    const uint32_t ticks = htonl(pdu.m_dwOccurTime);
    if (!EncodeUnsignedInteger(kTagTimeTicks, reinterpret_cast<const uint8_t*>(&ticks),
                               sizeof ticks, piece)) {
        MSG_LOG(1, "<M:Failed to encode occurrence-time.>");
        return false;
    }
    return append(params, piece);
}

// The version 2c parameters, and the two bindings every SNMPv2 trap starts with put in
// front of the working list (the PDU's own list is left as it is).
bool encode_v2_parameters(const EVTRAP_SNMP_PDU& pdu, Bytes& params, EVTRAP_VAR_BIND_LIST& work) {
    Bytes piece;
    if (!encode_int32(static_cast<int32_t>(next_request_id()), piece)) {
        MSG_LOG(1, "<M:Failed to encode Request-ID.>");
        return false;
    }
    if (!append(params, piece)) return false;
    if (!encode_int32(0, piece)) {
        MSG_LOG(1, "<M:Failed to encode error-status.>");
        return false;
    }
    if (!append(params, piece)) return false;
    if (!encode_int32(0, piece)) {
        MSG_LOG(1, "<M:Failed to encode error-index.>");
        return false;
    }
    if (!append(params, piece)) return false;

    // Only enterprise-specific traps are ever built: the enterprise names every trap.
    if (pdu.m_pEnterprise.empty()) {
        MSG_LOG(1, "<M:Enterprise-ID is empty.>");
        return false;
    }
    if (pdu.m_pEnterprise.size() > 1000) {
        MSG_LOG(1, "<M:Buffer overflow.>");
        return false;
    }
    std::string trap_oid(pdu.m_pEnterprise.begin(), pdu.m_pEnterprise.end());
    trap_oid += "." + std::to_string(pdu.m_dwSpecificTrap);
    EVTRAP_VAR_BIND bind;
    static constexpr char kTrapOidName[] = "1.3.6.1.6.3.1.1.4.1.0";
    if (!VarBindSetName(&bind, kTrapOidName, sizeof kTrapOidName - 1)) {
        MSG_LOG(1, "<M:Failed to set snmpTrapOID name.>");
        return false;
    }
    if (!VarBindSetValue(&bind, kTagOid, trap_oid.c_str(), 0)) {
        MSG_LOG(1, "<M:Failed to set snmpTrapOID value.>");
        return false;
    }
    if (VarBindAddHead(&work, &bind) == nullptr) return false;
    VarBindConstruct(&bind);
    static constexpr char kUpTimeName[] = "1.3.6.1.2.1.1.3.0";
    if (!VarBindSetName(&bind, kUpTimeName, sizeof kUpTimeName - 1)) {
        MSG_LOG(1, "<M:Failed to set sysUpTime name.>");
        return false;
    }
    const auto ticks = static_cast<int32_t>(pdu.m_dwOccurTime);
    if (!VarBindSetValue(&bind, kTagTimeTicks, &ticks, 0)) {
        MSG_LOG(1, "<M:Failed to set sysUpTime value.>");
        return false;
    }
    return VarBindAddHead(&work, &bind) != nullptr;
}

// The PDU's bindings copied behind the encoder's own two, so the PDU keeps what it owns.
bool copy_list(const EVTRAP_VAR_BIND_LIST& from, EVTRAP_VAR_BIND_LIST& to) {
    EVTRAP_VAR_BIND_LIST* tail = &to;
    while (tail->next) tail = tail->next.get();
    try {
        for (const auto* node = from.next.get(); node != nullptr; node = node->next.get()) {
            tail->next = std::make_unique<EVTRAP_VAR_BIND_LIST>();
            tail = tail->next.get();
            tail->inAtt = node->inAtt;
        }
    } catch (const std::bad_alloc&) {
        MSG_LOG(1, "<M:Memory overflow.>");
        return false;
    }
    return true;
}

void release_list(EVTRAP_VAR_BIND_LIST& list) {
    auto node = std::move(list.next);
    while (node) node = std::move(node->next);
}

}  // namespace

bool EncodeTrapPdu(const EVTRAP_SNMP_PDU* pdu, Bytes& out) {
    MSG_LOG(8, "<S:EncodeTrapPdu(%p)>", static_cast<const void*>(pdu));
    EncoderTrace trace("EncodeTrapPdu");
    out.clear();
    if (pdu == nullptr) {
        MSG_LOG(1, "<M:Input parameter is NULL.>");
        return trace.done(false);
    }
    Bytes params;
    Bytes list;
    if (pdu->m_ucPduType == kPduTrapV1) {
        if (!encode_v1_parameters(*pdu, params)) return trace.done(false);
        if (!EncodeVarBindList(&pdu->m_inaVarBindList, list)) return trace.done(false);
    } else {
        EVTRAP_VAR_BIND_LIST work;
        bool ok = encode_v2_parameters(*pdu, params, work) &&
                  copy_list(pdu->m_inaVarBindList, work) && EncodeVarBindList(&work, list);
        release_list(work);
        if (!ok) return trace.done(false);
    }
    if (!append(params, list)) return trace.done(false);
    MSG_LOG(8, "<T:EncodeTrapPdu():dwTrapParamLen+nVarLen(%zu)>", params.size());
    return trace.done(make_item(pdu->m_ucPduType, params.data(), params.size(), out));
}

int evtrap_msg_init(const char* modtype) {
    if (modtype == nullptr || modtype[0] == '\0') {
        std::fprintf(stderr, "invalid parameter(modtype).\n");
        return EVTRAP_ERR_PARAM;
    }
    ++g_initevtrap;
    std::fprintf(stderr, "initialized by \"%s\".\n", modtype);
    return EVTRAP_OK;
}

int evtrap_msg_term(const char* modtype) {
    if (modtype == nullptr || modtype[0] == '\0') {
        std::fprintf(stderr, "invalid parameter(modtype).\n");
        return EVTRAP_ERR_PARAM;
    }
    if (g_initevtrap <= 0) {
        std::fprintf(stderr, "not initialized.\n");
        return EVTRAP_ERR_NOTINIT;
    }
    --g_initevtrap;
    std::fprintf(stderr, "terminated by \"%s\".\n", modtype);
    return EVTRAP_OK;
}

namespace {

int encode_message(const EVTRAP_SNMP_PDU& pdu, const EVTRAP_TRAP_INFO& trap, Bytes& msg) {
    MSG_LOG(8, "<T:SNMP-version.>");
    if (pdu.m_dwVersion != 0 && pdu.m_dwVersion != 1) {
        MSG_LOG(1, "<M:Wrong SNMP-version(%u).>", static_cast<unsigned>(trap.version));
        return EVTRAP_ERR_ENCODE;
    }
    Bytes content;
    Bytes piece;
    if (!encode_int32(static_cast<int32_t>(pdu.m_dwVersion), piece) || !append(content, piece)) {
        MSG_LOG(1, "<M:Failed to encode SNMP-version.>");
        return EVTRAP_ERR_ENCODE;
    }
    MSG_LOG(8, "<T:SNMP-community.>");
    if (trap.community == nullptr || trap.community[0] == '\0') {
        MSG_LOG(1, "<M:SNMP-community is empty.>");
        return EVTRAP_ERR_ENCODE;
    }
    if (!EncodeOctetString(kTagOctetString, reinterpret_cast<const uint8_t*>(trap.community),
                           static_cast<long>(std::strlen(trap.community)), piece) ||
        !append(content, piece)) {
        MSG_LOG(1, "<M:Failed to encode SNMP-community.>");
        return EVTRAP_ERR_ENCODE;
    }
    MSG_LOG(8, "<T:SNMP-pdu.>");
    if (!EncodeTrapPdu(&pdu, piece) || !append(content, piece)) {
        MSG_LOG(1, "<M:Failed to encode SNMPtrap-pdu.>");
        return EVTRAP_ERR_ENCODE;
    }
    MSG_LOG(8, "<T:SNMP-length.>");
    MSG_LOG(8, "<T:evtrap_msg_build_msg():nVerLen + nCommLen + nPduLen(%zu)>", content.size());
    if (!make_item(kTagSequence, content.data(), content.size(), msg)) {
        MSG_LOG(1, "<M:Failed to encode SNMP-length.>");
        return EVTRAP_ERR_ENCODE;
    }
    return EVTRAP_OK;
}

}  // namespace

int evtrap_msg_build_msg(const EVTRAP_EVENT_INFO* event, const EVTRAP_TRAP_INFO* trap, Bytes* msg) {
    if (g_initevtrap <= 0) {
        std::fprintf(stderr, "not initialized.\n");
        return EVTRAP_ERR_NOTINIT;
    }
    const char* missing = event == nullptr  ? "evtinfo"
                          : trap == nullptr ? "trapinfo"
                          : msg == nullptr  ? "buf"
                                            : nullptr;
    if (missing != nullptr) {
        std::fprintf(stderr, "invalid parameter(%s).\n", missing);
        return EVTRAP_ERR_PARAM;
    }
    msg->clear();
    std::unique_ptr<EVTRAP_SNMP_PDU> pdu;
    try {
        pdu = std::make_unique<EVTRAP_SNMP_PDU>();
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "SNMP PDU allocate error.\n");
        return EVTRAP_ERR_NOMEM;
    }
    SnmpPdu_Construct(pdu.get(), event, trap);
    Bytes built;
    const int rc = encode_message(*pdu, *trap, built);
    SnmpPdu_Destruct(pdu.get());
    if (rc == EVTRAP_OK) *msg = std::move(built);
    return rc;
}
