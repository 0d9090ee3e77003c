// The "rec" output kind of the host scripts: records built by field name equal the structs
// filled in C++, value chains link themselves, and a fixture's mistakes are refused when
// the script is loaded.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "moxapi.h"
#include "records.h"
#include "script.h"

namespace {

// Runs one rule through a fresh script under code 7 and returns the reply as plain bytes. The call
// hands over a heap buffer that is released here with free once it is copied; a rule that fails to
// load is reported but does not stop the test.
std::vector<uint8_t> answer(const std::string& rule) {
    ApiScript s;
    EXPECT_EQ(s.load("7 0 " + rule + "\n"), "") << rule;
    void* out = nullptr;
    int size = 0;
    EXPECT_EQ(s.call(7, nullptr, 0, &out, &size), 0);
    std::vector<uint8_t> b(static_cast<uint8_t*>(out), static_cast<uint8_t*>(out) + size);
    std::free(out);
    return b;
}

// Appends the object's memory as it stands, in host byte order and with the unused tail of each
// text field, so the structs compared must start out zeroed.
template <typename T>
void append(std::vector<uint8_t>& b, const T& v) {
    const auto* p = reinterpret_cast<const uint8_t*>(&v);
    b.insert(b.end(), p, p + sizeof v);
}

TEST(HostRecords, FieldsByNameEqualTheStructs) {
    std::vector<uint8_t> want;
    MOX_GRP_INFO g{};
    std::strcpy(g.name, "g1");
    std::strcpy(g.comment, "the first group");
    g.failover = 1;
    // The rule writes this as -1: a signed value in the script lands in the unsigned field with
    // the same 32 bits.
    g.failback = 0xffffffff;
    append(want, g);
    append(want, uint32_t{2});
    append(want, uint32_t{0});
    EXPECT_EQ(answer("rec MOX_GRP_INFO name=g1 comment=the%20first%20group failover=1 "
                     "failback=-1 u32=2 u32=0"),
              want);

    want.clear();
    append(want, uint32_t{2});
    MOX_NAME n{};
    std::strcpy(n.name, "lanhb1");
    std::strcpy(n.type, "lanhb");
    append(want, n);
    std::strcpy(n.name, "lanhb2");
    // The first record was already copied with priority 0, which the rule matches by leaving the
    // field out. Reusing n works because both names have equal length, so no old characters remain
    // behind the terminator.
    n.priority = 1;
    append(want, n);
    EXPECT_EQ(answer("rec u32=2 MOX_NAME name=lanhb1 type=lanhb MOX_NAME name=lanhb2 "
                     "type=lanhb priority=1"),
              want);

    want.clear();
    MOX_CLS_INFO c{};
    c.hbport = 65535;
    c.stall = -3;
    append(want, c);
    MOX_NP_PING_ADDR_LIST l{};
    l.ipaddrnum = 2;
    std::strcpy(l.ipaddr[0], "198.18.5.1");
    // Slot 1 stays empty, matching the empty item between the two commas in the rule. The count of
    // 2 comes from the rule's own ipaddrnum, not from the list.
    std::strcpy(l.ipaddr[2], "fd00::1");
    append(want, l);
    EXPECT_EQ(answer("rec MOX_CLS_INFO hbport=0xffff stall=-3 MOX_NP_PING_ADDR_LIST ipaddrnum=2 "
                     "ipaddr=198.18.5.1,,fd00::1"),
              want);
}

TEST(HostRecords, ValueChainsLinkTheirRecords) {
    std::vector<uint8_t> b = answer(
        "rec MOX_VALUE name=a offset=next i32=7 MOX_VALUE name=b "
        "offset=next text=32:on MOX_VALUE name=c offset=next");
    ASSERT_EQ(b.size(), 3 * sizeof(MOX_VALUE) + 4 + 32);
    // Copies the record out before reading it, as a position in the byte vector need not be
    // aligned for the struct.
    auto offset_at = [&](size_t at) {
        MOX_VALUE v;
        std::memcpy(&v, b.data() + at, sizeof v);
        return v.offset;
    };
    // Offsets count from the start of the reply: a 304-byte record plus its 4-byte integer puts
    // the second at 308, and 304 + 32 more puts the third at 644. The last record also says
    // "next", but with no follower it gets 0.
    EXPECT_EQ(offset_at(0), 308);
    EXPECT_EQ(offset_at(308), 308 + 304 + 32);
    EXPECT_EQ(offset_at(308 + 304 + 32), 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data() + 308 + 304)), "on");
}

TEST(HostRecords, MistakesAreRefusedWhenLoaded) {
    const struct {
        const char* rule;
        const char* error;
    } mistakes[] = {
        {"rec MOX_NOSUCH", "unknown record kind MOX_NOSUCH"},
        {"rec MOX_NAME colour=1", "colour=1: MOX_NAME has no such field"},
        {"rec name=x", "name=x: no record to set it in"},
        {"rec MOX_CLS_INFO hbport=65536", "hbport=65536: not a 16-bit integer"},
        {"rec MOX_CLS_INFO hbto=x1", "hbto=x1: not a 32-bit integer"},
        {"rec MOX_NAME type=aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "text longer than 31"},
        {"rec MOX_NAME name=a%2", "bad %HH escape"},
        {"rec MOX_NAME name=a%zz", "bad %HH escape"},
        {"rec MOX_NP_PING_ADDR_LIST ipaddr=1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17",
         "more texts than the field holds"},
        {"rec text=2:abc", "text=N:VALUE expected"},
        {"rec u32=0x100000000", "not a 32-bit integer"},
    };
    for (const auto& c : mistakes) {
        ApiScript s;
        std::string err = s.load(std::string("7 0 ") + c.rule + "\n");
        EXPECT_NE(err.find(c.error), std::string::npos) << c.rule << ": " << err;
        // Searching backwards from position 0 can match only at the very start, so this checks a
        // prefix.
        EXPECT_EQ(err.rfind("line 1: ", 0), 0u) << err;
    }
}

TEST(HostRecords, LayoutsComeFromTheStructs) {
    const RecordLayout* l = find_record_layout("MOX_SRV_INFO_EX");
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->size, sizeof(MOX_SRV_INFO_EX));
    for (const RecordLayout& k : record_layouts()) {
        // End of the previous field; gaps for padding are accepted, overlaps are not.
        size_t end = 0;
        for (const RecordField& f : k.fields) {
            EXPECT_GE(f.offset, end) << k.kind << "." << f.name;  // in order, no overlap
            end = f.offset + f.size;
        }
        EXPECT_LE(end, k.size) << k.kind;
    }
    const std::string json = record_layouts_json();
    // Literal numbers rather than sizeof, so a changed struct layout fails here. In a field entry
    // they are offset, total bytes and bytes per element: ipaddr has 736 / 46 = 16 texts, list
    // 12224 / 764 = 16 records.
    EXPECT_NE(json.find("\"MOX_SRV_INFO_EX\":{\"size\":2108,"), std::string::npos);
    EXPECT_NE(json.find("[\"vmflag\",528,4,\"i\",4]"), std::string::npos);
    EXPECT_NE(json.find("[\"ipaddr\",12,736,\"s\",46]"), std::string::npos);
    EXPECT_NE(json.find("[\"list\",24,12224,\"r\",764]"), std::string::npos);
}

}  // namespace
