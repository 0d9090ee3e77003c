// Converter round trips for every record from the one table, golden wire bytes for the
// fields that travel in sender order or as 16-bit ports, and payloads cut short or lying
// about their counts (run under the sanitizers).
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "apiconv.h"

using namespace apiconv;

namespace {

std::vector<uint8_t> pattern(size_t n, uint8_t seed = 1) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>((i * 7 + seed) % 251 + 1);
    return v;
}

void put32(std::vector<uint8_t>& b, size_t off, uint32_t v) {
    std::memcpy(b.data() + off, &v, 4);
}

uint32_t get32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

void put_text(std::vector<uint8_t>& b, size_t off, size_t width, const char* s) {
    std::memset(b.data() + off, 0, width);
    std::memcpy(b.data() + off, s, std::strlen(s));
}

// A payload that exercises the whole converter: its head, two tail entries, and for the
// type-dispatched records each known type in turn.
std::vector<std::vector<uint8_t>> samples(const Converter& c) {
    std::vector<std::vector<uint8_t>> out;
    size_t head = c.head ? c.head->size : 0;
    switch (c.tail) {
        case Tail::none: {
            // A port carried in a 32-bit field holds 16 bits; the upper two bytes are zero.
            auto b = pattern(head);
            for (const FieldSpec& f : c.head->fields)
                if (f.conv == Conv::port16in32) b[f.offset + 2] = b[f.offset + 3] = 0;
            out.push_back(b);
            break;
        }
        case Tail::entries:
            out.push_back(pattern(head + 2 * c.entry->size));
            break;
        case Tail::paramnum: {
            auto b = pattern(head + 2 * c.entry->size);
            put32(b, c.count_offset, 2);
            out.push_back(b);
            break;
        }
        case Tail::value_chain: {
            auto b = pattern(2 * sizeof(MOX_VALUE) + 8);
            put32(b, offsetof(MOX_VALUE, type), MOX_VALUE_TYPE_INT);
            put32(b, offsetof(MOX_VALUE, offset), sizeof(MOX_VALUE) + 8);
            size_t second = sizeof(MOX_VALUE) + 8;
            put32(b, second + offsetof(MOX_VALUE, type), MOX_VALUE_TYPE_CHAR);
            put32(b, second + offsetof(MOX_VALUE, offset), 0);
            out.push_back(b);
            break;
        }
        case Tail::rsc_type:
        case Tail::mon_type: {
            auto types = c.tail == Tail::rsc_type ? rsc_type_records() : mon_type_records();
            for (const TypeRecord& t : types) {
                auto b = pattern(t.spec->size);
                put_text(b, offsetof(MOX_RSC_INFO, type), 32, t.type);
                out.push_back(b);
            }
            break;
        }
    }
    return out;
}

TEST(ApiConv, EveryConverterRoundTrips) {
    ASSERT_EQ(converters().size(), 50u);
    for (const Converter& c : converters()) {
        for (const auto& original : samples(c)) {
            SCOPED_TRACE(c.name);
            auto b = original;
            convert(c, b.data(), b.size(), Dir::hton);
            EXPECT_NE(b, original) << "nothing converted";
            convert(c, b.data(), b.size(), Dir::ntoh);
            EXPECT_EQ(b, original);
        }
    }
}

// For the fixed records the table says exactly which bytes change and how.
TEST(ApiConv, FixedRecordsChangeExactlyTheirTableFields) {
    for (const Converter& c : converters()) {
        if (c.tail != Tail::none) continue;
        SCOPED_TRACE(c.name);
        auto original = pattern(c.head->size, 3);
        auto expect = original;
        for (const FieldSpec& f : c.head->fields) {
            uint8_t* p = expect.data() + f.offset;
            if (f.conv == Conv::port16in32) {
                std::swap(p[0], p[1]);
                p[2] = p[3] = 0;
            } else {
                std::reverse(p, p + f.width);
            }
        }
        auto b = original;
        convert(c, b.data(), b.size(), Dir::hton);
        EXPECT_EQ(b, expect);
    }
}

TEST(ApiConv, TableFieldsLieInsideTheirRecordsAndDoNotOverlap) {
    auto check = [](const RecordSpec& r) {
        SCOPED_TRACE(r.name);
        std::vector<int> used(r.size, 0);
        for (const FieldSpec& f : r.fields) {
            ASSERT_LE(f.offset + f.width, r.size);
            for (unsigned i = 0; i < f.width; ++i)
                EXPECT_EQ(used[f.offset + i]++, 0) << "offset " << f.offset;
        }
    };
    for (const Converter& c : converters()) {
        if (c.head) check(*c.head);
        if (c.entry) check(*c.entry);
    }
    for (const TypeRecord& t : rsc_type_records()) check(*t.spec);
    for (const TypeRecord& t : mon_type_records()) check(*t.spec);
}

// Golden wire bytes, written out by hand rather than derived from the tables.
struct Golden {
    const char* name;
    int32_t code;
    size_t payload;
    size_t offset;  // inside the payload
    uint32_t host;
    std::vector<uint8_t> wire;
};

TEST(ApiConv, GoldenWireBytes) {
    const Golden cases[] = {
        {"SRV_ENUM priority stays little-endian", 0x2000000c, 2 * 560, 560 + 512, 5, {5, 0, 0, 0}},
        {"SRVGRP_SRV_ENUM priority is big-endian", 0x20000044, 560, 512, 5, {0, 0, 0, 5}},
        {"GRP_SRVGRP_ENUM priority is big-endian", 0x2000004b, 560, 512, 5, {0, 0, 0, 5}},
        {"CLSADD_INFO wmport in the first two bytes",
         0x2000002a,
         1604,
         8,
         29002,
         {0x71, 0x4a, 0, 0}},
        {"CLSADD_INFO lankhbport", 0x2000002a, 1604, 4, 29002, {0x71, 0x4a, 0, 0}},
        {"CLSADD_INFO apito is 32-bit", 0x2000002a, 1604, 0, 29002, {0, 0, 0x71, 0x4a}},
        {"CLS_INFO hbport is 16-bit", 0x20000011, 556, 540, 0x714a, {0x71, 0x4a, 0, 0}},
        {"GRP_INFO migflag stays", 0x20000013, 572, 552, 1, {1, 0, 0, 0}},
        {"GRP_INFO failover", 0x20000013, 572, 544, 1, {0, 0, 0, 1}},
        {"SRV_INFO_EX reserve2 stays", 0x2000002e, 2108, 532, 7, {7, 0, 0, 0}},
        {"SRVADD_INFO reserve_int stays", 0x20000042, 1056 + 2100, 108, 7, {7, 0, 0, 0}},
        {"SRVADD_INFO device id stays",
         0x20000042,
         1056 + 2100,
         1056 + 32,
         20000,
         {0x20, 0x4e, 0, 0}},
        {"SRV_INFO device id converted",
         0x20000012,
         564 + 2100,
         564 + 32,
         20000,
         {0, 0, 0x4e, 0x20}},
        {"MON_COMMON icon stays", 0x2000003e, 1420, 1388, 3, {3, 0, 0, 0}},
        {"MON_COMMON class stays", 0x2000003e, 1420, 1392, 3, {3, 0, 0, 0}},
        {"MON_COMMON getdumpflag stays", 0x2000003e, 1420, 1408, 3, {3, 0, 0, 0}},
        {"MON_COMMON_EX actmigflag stays", 0x20000053, 1496, 1424, 3, {3, 0, 0, 0}},
        {"RSC_COMMON icon converted", 0x2000003c, 1900, 1868, 3, {0, 0, 0, 3}},
        {"MONSRV_STAT norecovery stays", 0x20000020, 532 + 8, 512, 1, {1, 0, 0, 0}},
        {"MONSRV_STAT second state", 0x20000020, 532 + 8, 536, 0x101, {0, 0, 1, 1}},
        {"EVT_INFO reserved stays", 0x20000040, 792, 784, 9, {9, 0, 0, 0}},
        {"NP_PING_INFO list ipaddrnum stays", 0x20000038, 12248, 24 + 8, 2, {2, 0, 0, 0}},
        {"NP_PING_INFO timeout", 0x20000038, 12248, 8, 2, {0, 0, 0, 2}},
        {"OCWMINFO_SET request is converted", 0x1000005d, 432, 32, 2, {0, 0, 0, 2}},
        {"MD resource port is 16-bit", 0x20000014, 9720, 1612, 0x1234, {0x12, 0x34, 0, 0}},
        {"earlier IC status stays", 0x2000004c, 536, 528, 3, {3, 0, 0, 0}},
        {"talk reply stays", 0x20000001, 8, 0, 3, {3, 0, 0, 0}},
        {"ALLGRP_FAILOVER result", 0x20000048, 264, 256, 0x8000010, {0x08, 0, 0, 0x10}},
    };
    for (const Golden& g : cases) {
        SCOPED_TRACE(g.name);
        std::vector<uint8_t> msg(MOXAPI_HDR_SIZE + g.payload, 0);
        auto* hdr = reinterpret_cast<MOXAPI_HDR*>(msg.data());
        hdr->code = g.code;
        hdr->size = hdr->allsize = static_cast<uint32_t>(g.payload);
        if (g.code == 0x20000014) std::memcpy(msg.data() + MOXAPI_HDR_SIZE + 256, "md", 2);
        if (g.code == 0x20000042) {
            put32(msg, MOXAPI_HDR_SIZE + 8, 1);  // nwnum: the device group is present
        }
        uint8_t* field = msg.data() + MOXAPI_HDR_SIZE + g.offset;
        std::memcpy(field, &g.host, 4);
        auto before = msg;
        int unknown = convert_message(msg.data(), Dir::hton);
        EXPECT_EQ(unknown, g.code == 0x2000004c ? -1 : 0);
        EXPECT_EQ(std::vector<uint8_t>(field, field + 4), g.wire);
        EXPECT_EQ(get32(msg.data() + offsetof(MOXAPI_HDR, code)),
                  htonl(static_cast<uint32_t>(g.code)));
        EXPECT_EQ(get32(msg.data() + offsetof(MOXAPI_HDR, size)),
                  htonl(static_cast<uint32_t>(g.payload)));
        convert_message(msg.data(), Dir::ntoh);
        EXPECT_EQ(msg, before);
    }
}

TEST(ApiConv, HeaderOnlyAndParameterReplies) {
    std::vector<uint8_t> msg(MOXAPI_HDR_SIZE + 4, 0);
    auto* hdr = reinterpret_cast<MOXAPI_HDR*>(msg.data());
    hdr->code = 0x20000028;
    hdr->status = 0x8000010;
    hdr->size = hdr->allsize = 4;
    put32(msg, MOXAPI_HDR_SIZE, 42);
    auto text = msg;
    convert_param_message(msg.data(), 1, Dir::hton);
    EXPECT_EQ(get32(msg.data() + MOXAPI_HDR_SIZE), htonl(42));
    EXPECT_EQ(get32(msg.data() + offsetof(MOXAPI_HDR, status)), htonl(0x8000010));
    convert_param_message(text.data(), 2, Dir::hton);
    EXPECT_EQ(get32(text.data() + MOXAPI_HDR_SIZE), 42u) << "a text value is never converted";

    // A payload of size 0 converts the header alone, whatever the code says.
    std::vector<uint8_t> bare(MOXAPI_HDR_SIZE, 0);
    auto* h = reinterpret_cast<MOXAPI_HDR*>(bare.data());
    h->code = 0x20000012;
    EXPECT_EQ(convert_message(bare.data(), Dir::hton), 0);
    EXPECT_EQ(convert_message(nullptr, Dir::hton), -2);
}

TEST(ApiConv, TailCounts) {
    // MOX_GRP_INFO: 572 bytes carry no policy entry, 580 carry two.
    auto b = pattern(580);
    auto original = b;
    grpinfo_hton(reinterpret_cast<MOX_GRP_INFO*>(b.data()), 580);
    EXPECT_EQ(get32(b.data() + 576), __builtin_bswap32(get32(original.data() + 576)));
    b = original;
    grpinfo_hton(reinterpret_cast<MOX_GRP_INFO*>(b.data()), 572);
    EXPECT_EQ(0, std::memcmp(b.data() + 572, original.data() + 572, 8));

    // MOX_MTW_INFO: only `num` after the common part, the names stay as they are.
    b = pattern(1156 + 3 * 32);
    put_text(b, 256, 32, "mtw");
    put32(b, 1136, 3);
    original = b;
    moninfo_hton(reinterpret_cast<MOX_MON_INFO*>(b.data()), static_cast<int>(b.size()));
    EXPECT_EQ(get32(b.data() + 1136), htonl(3));
    EXPECT_EQ(0, std::memcmp(b.data() + 1140, original.data() + 1140, b.size() - 1140));

    // An unknown resource type converts the common part only.
    b = pattern(3000);
    put_text(b, 256, 32, "strange");
    original = b;
    rscinfo_hton(reinterpret_cast<MOX_RSC_INFO*>(b.data()), 3000);
    EXPECT_EQ(0, std::memcmp(b.data() + 1612, original.data() + 1612, 3000 - 1612));
}

// Every converter on every payload length up to its sample, each in a buffer of exactly that
// length: the sanitizers report any byte touched outside it.
TEST(ApiConv, TruncatedPayloadsStayInside) {
    for (const Converter& c : converters()) {
        for (const auto& sample : samples(c)) {
            size_t step = sample.size() > 4000 ? 7 : 1;
            for (size_t n = 0; n <= sample.size(); n += step) {
                std::vector<uint8_t> cut(sample.begin(),
                                         sample.begin() + static_cast<std::ptrdiff_t>(n));
                cut.shrink_to_fit();
                convert(c, cut.data(), cut.size(), Dir::hton);
                convert(c, cut.data(), cut.size(), Dir::ntoh);
                EXPECT_TRUE(std::equal(cut.begin(), cut.end(), sample.begin()))
                    << c.name << " n=" << n;
            }
        }
    }
}

TEST(ApiConv, LyingCountsAndOffsetsStayInside) {
    // paramnum far beyond the payload.
    for (const char* name : {"rscprop", "monprop"}) {
        const Converter& c = *find_converter(name);
        std::vector<uint8_t> b = pattern(c.head->size + 668 + 100);
        put32(b, c.count_offset, 0xffffffffu);
        convert(c, b.data(), b.size(), Dir::hton);
        put32(b, c.count_offset, htonl(0x7fffffff));
        convert(c, b.data(), b.size(), Dir::ntoh);
    }

    // Value chains that point backwards, at themselves, past the end, or into a record that
    // would not fit; each must end without leaving the buffer or looping.
    const Converter& v = *find_converter("value");
    for (int32_t next : {-1, 0, 1, 8, 303, 304, 305, 400, 600, 608, 0x7fffffff}) {
        std::vector<uint8_t> b = pattern(608);
        put32(b, offsetof(MOX_VALUE, type), MOX_VALUE_TYPE_ONOFF);
        put32(b, offsetof(MOX_VALUE, offset), static_cast<uint32_t>(next));
        if (next >= 304 && next + 304 <= 608)
            put32(b, static_cast<size_t>(next) + offsetof(MOX_VALUE, offset),
                  static_cast<uint32_t>(next));
        auto original = b;
        convert(v, b.data(), b.size(), Dir::hton);
        convert(v, b.data(), b.size(), Dir::ntoh);
        EXPECT_EQ(b, original) << "next=" << next;
    }

    // A type record cut in the middle of its type-specific fields.
    std::vector<uint8_t> b = pattern(1700);
    put_text(b, 256, 32, "fip");
    rscinfo_hton(reinterpret_cast<MOX_RSC_INFO*>(b.data()), 1700);
    EXPECT_NE(get32(b.data() + 544), get32(pattern(1700).data() + 544));
}

TEST(ApiConv, EveryServedReplyCodeHasARule) {
    for (int32_t req = MOXAPI_REQ_FIRST; req <= MOXAPI_REQ_LAST; ++req) {
        CodeRule r = rule_for_code(req);
        bool unused = req == 0x10000024 || req == 0x1000003a || req == 0x1000004c ||
                      req == 0x1000004d || (req >= 0x10000026 && req <= 0x10000029);
        EXPECT_EQ(r.kind == Payload::unknown, unused) << std::hex << req;
        if (r.kind == Payload::record) {
            EXPECT_NE(r.conv, nullptr);
        }
    }
    EXPECT_EQ(rule_for_code(0x2000004d).kind, Payload::unknown);
    EXPECT_EQ(rule_for_code(0x20000028).kind, Payload::param);
    EXPECT_EQ(rule_for_code(0x1000005d).kind, Payload::record);
}

}  // namespace
