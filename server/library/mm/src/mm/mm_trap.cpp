// Decoding of one received trap datagram: a walk over its BER elements, in place, to the
// specific-trap and the BMC's message in the first variable binding, and the trap kinds of
// the BMC support levels. Every read is checked against the datagram's end: the datagram
// comes from the network, and a length field may claim anything.
#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "cs_text.h"
#include "mm.h"

// Written by mm_bmc_chktrap only for kind 19, with the name of the server that sent the trap, and
// read by mm_snmp_monqueue right after the call.
char excludesvr[256];

namespace {

// The answer for a datagram that asks for no action. It differs from 0 and from 16 to 20, the
// other results of mm_bmc_chktrap.
constexpr int kTrapUnknown = 12;
// Offsets in the BMC's message.
constexpr long kSeverityAt = 26;
// Four bytes, lowest first, directly followed by the text: 65 + 4 = 69.
constexpr long kCodeAt = 65;
constexpr long kTextAt = 69;

// `end` is one past the last byte and may not be read. `cur` stays between `pdu` and `end`; after
// each successful step it stands on a byte that can be read.
struct Walk {
    uint8_t* pdu;
    uint8_t* end;
    uint8_t* cur;
    long off(const uint8_t* p) const { return static_cast<long>(p - pdu); }
};

void cannot_analyze(const Walk& w) {
    MMLOG_AS("mm_bmc_chktrap", 1, "cannot analyze trap pdu.(cur:%#p,pdu:%#p(+%#lx))",
             static_cast<void*>(w.cur), static_cast<void*>(w.pdu), w.off(w.cur));
}

void buffer_end(const Walk& w) {
    MMLOG_AS("mm_bmc_chktrap", 1, "buffer end.(cur:%#p,pdu:%#p(+%#lx))", static_cast<void*>(w.cur),
             static_cast<void*>(w.pdu), w.off(w.cur));
}

// Reads the element at the walk's position: its value's position, or null (logged) when
// its header cannot be read within the datagram.
uint8_t* header(Walk& w, int* tag, unsigned long* len) {
    // Does not move the walk, so a failure is logged with the position of the element that caused
    // it. The length is only what the datagram claims, and the value may begin right at the end;
    // the callers check both.
    uint8_t* v = mm_ber_getvalue(w.cur, w.end, tag, len);
    if (v == nullptr) cannot_analyze(w);
    return v;
}

// One step of the walk: a constructed element is entered, a primitive one skipped. False
// (logged) when the element cannot be read, is an empty primitive, or the walk reaches the
// datagram's end.
bool step(Walk& w) {
    int tag = 0;
    unsigned long len = 0;
    uint8_t* v = header(w, &tag, &len);
    if (v == nullptr) return false;
    // Bit 0x20 of the tag marks an element made of others. Entering it passes only its header:
    // from 30 2c 02 01 00 the first step lands on the 02, and the second, on a primitive of length
    // 1, passes the 00.
    if ((tag & 0x20) != 0) {
        w.cur = v;
    } else {
        if (len == 0) {
            cannot_analyze(w);
            return false;
        }
        // Compares the length with the bytes left instead of adding it to the pointer, which a
        // huge length would carry out of the buffer. Equality is refused as well: a value that
        // ends with the datagram leaves no next element to stand on.
        if (len >= static_cast<unsigned long>(w.end - v)) {
            w.cur = w.end;
            buffer_end(w);
            return false;
        }
        w.cur = v + len;
    }
    if (w.cur >= w.end) {
        buffer_end(w);
        return false;
    }
    return true;
}

// A primitive's value that lies wholly within the datagram; null (logged) otherwise.
uint8_t* primitive(Walk& w, int* tag, unsigned long* len) {
    uint8_t* v = header(w, tag, len);
    if (v == nullptr) return nullptr;
    // Equality is allowed here, unlike in step(), because the value is wanted even when it is the
    // last thing in the datagram. past() then reports the end.
    if (*len > static_cast<unsigned long>(w.end - v)) {
        buffer_end(w);
        return nullptr;
    }
    return v;
}

// Moves past a value read with primitive(); false at the datagram's end.
bool past(Walk& w, uint8_t* v, unsigned long len) {
    // Relies on primitive() having checked `len`; an unchecked length could point outside the
    // datagram.
    w.cur = v + len;
    if (w.cur >= w.end) {
        buffer_end(w);
        return false;
    }
    return true;
}

}  // namespace

// Reads one BER header and returns where its value starts, which may be `end` itself. `*len` is
// set only on success and is not compared with the bytes left. `*tag` can already be written when
// null is returned.
uint8_t* mm_ber_getvalue(uint8_t* pos, const uint8_t* end, int* tag, unsigned long* len) {
    if (pos == nullptr) {
        MMLOG(1, "ptr is null");
        return nullptr;
    }
    if (pos >= end) return nullptr;
    uint8_t* p = pos;
    *tag = *p;
    // All five low bits set means that the tag number goes on in the next octets, up to the first
    // without the high bit. In bf 8a 05 two octets are skipped and `*tag` holds 0xbf, the first
    // octet alone.
    if ((*p & 0x1f) == 0x1f) {
        int skipped = 0;
        do {
            if (++p >= end) return nullptr;
            ++skipped;
        } while ((*p & 0x80) != 0);
        MMLOG(2, "BER:tag=%#04lx:%#018lx(skip %d octet)", static_cast<unsigned long>(*tag),
              static_cast<unsigned long>(p - pos), skipped);
    }
    if (++p >= end) return nullptr;
    const uint8_t first = *p++;
    unsigned long n = 0;
    // Below 0x80 the octet is the length itself: 0x2c is 44. Otherwise its low seven bits count
    // the length octets that follow: 82 01 0a gives 0x010a, or 266.
    if (first < 0x80) {
        n = first;
    } else {
        const int count = first & 0x7f;
        // Checked before the length octets are read or passed over, so neither can run beyond the
        // datagram.
        if (count > static_cast<long>(end - p)) return nullptr;
        // Five or more octets are skipped and the length stays 0, as it does for 0x80, which has
        // no length octets. step() then refuses a primitive but still enters a constructed
        // element, as it does not use the length there.
        if (count >= 5) {
            MMLOG(2, "BER:tag=%#04lx,len=%#04lx:%#018lx(more than %d octet)",
                  static_cast<unsigned long>(*tag), static_cast<unsigned long>(first),
                  static_cast<unsigned long>(p - pos), 4);
        } else {
            for (int i = 0; i < count; ++i) n = (n << 8) | p[i];
        }
        p += count;
    }
    *len = n;
    MMLOG(8, "BER:tag=%#04lx,len=%#04lx,val_head=%#018lx,val_ptr=%#p",
          static_cast<unsigned long>(*tag), n, static_cast<unsigned long>(p - pos),
          static_cast<void*>(p));
    return p;
}

// Returns 12 for a trap of no interest. A BMC notice gives 0, or on model 3 one of 16 to 20, taken
// from the severity byte. The walk takes the elements in the fixed order of an SNMPv1 trap, so no
// step can be left out or moved. The buffer may be changed, as a NUL can be written into the
// message.
int mm_bmc_chktrap(uint8_t* pdu, int size) {
    int result = kTrapUnknown;
    if (pdu == nullptr || size <= 0) return result;
    const bool rusa = gmmpol.machinemodel == 3;
    Walk w{pdu, pdu + size, pdu};
    int tag = 0;
    unsigned long len = 0;
    // message SEQUENCE, version, community
    for (int i = 0; i < 3; ++i)
        if (!step(w)) return result;
    if (header(w, &tag, &len) == nullptr) return result;
    // 0xA4 is the tag of the SNMPv1 Trap-PDU. It is tested before the walk enters the element,
    // because other PDUs have a different layout inside.
    if (tag != 0xA4) {
        MMLOG(1, "not snmpv1 trap pdu.(cur:%#p,pdu:%#p(+%#lx))", static_cast<void*>(w.cur),
              static_cast<void*>(w.pdu), w.off(w.cur));
        return result;
    }
    if (!step(w)) return result;  // into the Trap-PDU
    if (!step(w)) return result;  // enterprise
    char server[256] = {};
    bool own = false;
    // Model 3 needs the sender's address, because the results for degraded performance and
    // predicted failure count only on the server they concern. The other models just step over it.
    if (rusa) {
        uint8_t* v = primitive(w, &tag, &len);
        if (v == nullptr) return result;
        if (len != 4) {
            cannot_analyze(w);
            return result;
        }
        char ip[INET_ADDRSTRLEN];
        std::snprintf(ip, sizeof ip, "%u.%u.%u.%u", v[0], v[1], v[2], v[3]);
        // An address that belongs to no known server ends the decoding with 12.
        if (mm_check_hostname(ip, server) != 0) {
            MMLOG(4, "SNMP trap recv from %s(on Server:No Match)", ip);
            return result;
        }
        MMLOG(4, "SNMP trap recv from %s(on Server:%s)", ip, server);
        own = std::strcmp(server, ghostname) == 0;
        if (!past(w, v, len)) return result;
    } else if (!step(w)) {  // agent-addr
        return result;
    }
    if (!step(w)) return result;  // generic-trap
    uint8_t* v = primitive(w, &tag, &len);
    if (v == nullptr) return result;
    if (tag != 0x02) {
        MMLOG(1, "not snmpv1 trap pdu.(cur:%#p,end:%#p(+%#lx))", static_cast<void*>(w.cur),
              static_cast<void*>(w.end), w.off(w.end));
        return result;
    }
    // At most four octets fit into `spec`.
    if (len == 0 || len > 4) {
        cannot_analyze(w);
        return result;
    }
    uint32_t spec = 0;
    for (unsigned long i = 0; i < len; ++i) spec = (spec << 8) | v[i];
    // Bits 16 to 23 must all be set. The octets 00 ff 12 34 give 0x00ff1234 and pass; a single
    // octet ff gives 0x000000ff and does not, as the sign is not extended.
    if (((spec >> 16) & 0xff) != 0xff) {
        if (rusa) {
            MMLOG(4, "not bmcnotice trap pdu.(spectrap:0x%02x,cur:%#p,end:%p(+%#lx))", spec,
                  static_cast<void*>(w.cur), static_cast<void*>(w.end), w.off(w.end));
        } else {
            MMLOG(4, "not bmcnotice trap pdu.(spectrap:%#x,cur:%#p,end:%p(+%#lx))", spec,
                  static_cast<void*>(w.cur), static_cast<void*>(w.end), w.off(w.end));
        }
        return result;
    }
    if (rusa) {
        MMLOG(4, "bmcnotice trap pdu.(spectrap:0x%02x,cur:%#p,end:%#p(+%#lx))", spec,
              static_cast<void*>(w.cur), static_cast<void*>(w.end), w.off(w.end));
    } else {
        MMLOG(4, "bmcnotice trap pdu.(spectrap:%#x,cur:%#p,end:%#p(+%#lx))", spec,
              static_cast<void*>(w.cur), static_cast<void*>(w.end), w.off(w.end));
        // From here on the other models return 0 even if the rest cannot be read: the
        // specific-trap alone decides. Model 3 keeps 12 until the severity is known.
        result = 0;
    }
    if (!past(w, v, len)) return result;
    // time-stamp, variable-bindings, first VarBind, its name
    for (int i = 0; i < 4; ++i)
        if (!step(w)) return result;
    uint8_t* msg = mm_ber_getvalue(w.cur, w.end, &tag, &len);
    if (msg == nullptr) {
        cannot_analyze(w);
        return result;
    }
    if (tag != 0x04) {
        MMLOG(1, "not from bmc.(cur:%#p,end:%#p(+%#lx))", static_cast<void*>(w.cur),
              static_cast<void*>(w.end), w.off(w.end));
        return result;
    }
    // Makes sure that all `len` bytes can be read, which each index into `msg` below depends on.
    if (len > static_cast<unsigned long>(w.end - msg)) {
        MMLOG(1, "buffer end.(cur_end:%#p(+%#lx),pdu:%#p(+%#lx))", static_cast<void*>(msg),
              static_cast<unsigned long>(w.off(msg)) + len, static_cast<void*>(w.pdu),
              static_cast<long>(size));
        return result;
    }
    MMLOG(4, "> var-bind[ptr:%#p,len:%#lx]", static_cast<void*>(msg), len);
    // The length test keeps `len - 2` from wrapping below zero. The NUL goes into the datagram
    // itself and bounds the text.
    if (len >= 2 && msg[len - 2] != '\0') {
        if (rusa) {
            MMLOG(2, "> ocf msg is not end of null.(%#p:0x%02x)", static_cast<void*>(&msg[len - 2]),
                  msg[len - 2]);
        } else {
            MMLOG(2, "> ocf msg is not end of null.(%#p:%#x)", static_cast<void*>(&msg[len - 2]),
                  msg[len - 2]);
        }
        msg[len - 2] = '\0';
    }
    // In a message of 100 bytes the text starts at 69, and the NUL at 98 leaves it at most 29
    // characters. A message of 69 bytes or fewer has no text.
    const long n = static_cast<long>(len);
    // The text ends at the first NUL or at the message's end, whichever comes first.
    const std::string text = n > kTextAt
                                 ? std::string(reinterpret_cast<const char*>(msg + kTextAt),
                                               strnlen(reinterpret_cast<const char*>(msg + kTextAt),
                                                       static_cast<std::size_t>(n - kTextAt)))
                                 : std::string();
    // Put together byte by byte, since the message may start at any address: 78 56 34 12 gives
    // 0x12345678 on every host. The code is 0 when the message ends before its fourth byte.
    const uint32_t code = n >= kCodeAt + 4 ? static_cast<uint32_t>(msg[kCodeAt]) |
                                                 static_cast<uint32_t>(msg[kCodeAt + 1]) << 8 |
                                                 static_cast<uint32_t>(msg[kCodeAt + 2]) << 16 |
                                                 static_cast<uint32_t>(msg[kCodeAt + 3]) << 24
                                           : 0;
    if (!rusa) {
        if (n > kTextAt) {
            MMLOG(4, "> msg[code:%#010x,str:%s]", code, text.c_str());
            MMEVENT(mm_ev::bmc_notice, "msg", text.c_str());
        }
        return 0;
    }
    // Also protects the read of the severity byte at 26.
    if (n <= kTextAt) {
        cannot_analyze(w);
        return result;
    }
    const uint8_t sev = msg[kSeverityAt];
    MMLOG(4, "evt_severity : %#02x", sev);
    // Tested first, so bit 0x10 outweighs the others: 0x30 is fatal, not degraded performance.
    // Fatal traps are reported whichever known server sent them.
    if ((sev & 0x10) != 0) {
        if (code == 0xFFFFFFFFu) {
            // Has to be stored before the return, because the caller reacts to 19 by passing this
            // name on.
            cs::copy_field(excludesvr, server);
            MMLOG(4, "> msg[code:%#010x,str:%s]", code, "NoData");
            MMEVENT(mm_ev::bmc_fatal_nodata, static_cast<const char*>(server), "msg");
            return 19;
        }
        MMLOG(4, "> msg[code:%#010x,str:%s]", code, text.c_str());
        MMEVENT(mm_ev::bmc_fatal, static_cast<const char*>(server), "msg", text.c_str());
        return 20;
    }
    if ((sev & 0x08) != 0) {
        // A trap from another server counts as unknown here, so no monitor on this one starts a
        // recovery for it.
        if (!own) return kTrapUnknown;
        MMLOG(4, "> msg[code:%#010x,str:%s]", code, text.c_str());
        // With bit 0x08 set, bit 0x20 only chooses between the two kinds: 0x28 gives 18 and 0x08
        // gives 17. 0x20 alone is handled below and gives 16.
        if ((sev & 0x20) != 0) {
            MMEVENT(mm_ev::bmc_predictive_perf, "msg", text.c_str());
            return 18;
        }
        MMEVENT(mm_ev::bmc_predictive, "msg", text.c_str());
        return 17;
    }
    if ((sev & 0x20) != 0) {
        if (!own) return kTrapUnknown;
        MMLOG(4, "> msg[code:%#010x,str:%s]", code, text.c_str());
        MMEVENT(mm_ev::bmc_perf_degraded, "msg", text.c_str());
        return 16;
    }
    MMLOG(4, "> msg [code:%#010x,str:%s]", code, text.c_str());
    return kTrapUnknown;
}
