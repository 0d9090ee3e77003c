// The trap encoder against bytes written by hand: one table of items (lengths, integers,
// object identifiers, bit strings, refusals), the two whole messages a manager receives for
// one event, the PDU as the event fills it, and the event's command line.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/time.h>
#include <utmpx.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "evtrap_msg.h"
#include "trap.h"

namespace {

Bytes hex(const std::string& text) {
    Bytes out;
    for (size_t i = 0; i + 1 < text.size();) {
        if (text[i] == ' ') {
            ++i;
            continue;
        }
        out.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
        i += 2;
    }
    return out;
}

Bytes be32(uint32_t v) {
    return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
}

struct ItemCase {
    const char* name;
    bool (*encode)(Bytes&);
    const char* expected;  // nullptr: the encoder refuses
};

#define ITEM(name, call, expected)                      \
    ItemCase {                                          \
        name, [](Bytes& out) { return call; }, expected \
    }

bool oid(const char* text, Bytes& out) {
    return EncodeOid(text, long(std::strlen(text)), out);
}
bool integer(uint32_t v, Bytes& out) {
    const Bytes b = be32(v);
    return EncodeInteger(b.data(), 4, out);
}
bool ticks(uint32_t v, Bytes& out) {
    const Bytes b = be32(v);
    return EncodeUnsignedInteger(0x43, b.data(), 4, out);
}
const uint8_t kFFFF[] = {0xFF, 0xFF};

const ItemCase kItems[] = {
    ITEM("length 0", EncodeLength(0, out), "00"),
    ITEM("length 127", EncodeLength(127, out), "7F"),
    ITEM("length 128", EncodeLength(128, out), "81 80"),
    ITEM("length 255", EncodeLength(255, out), "81 FF"),
    ITEM("length 256", EncodeLength(256, out), "82 01 00"),
    ITEM("length 65536", EncodeLength(65536, out), "83 01 00 00"),
    ITEM("length 2^24", EncodeLength(0x1000000, out), "84 01 00 00 00"),
    ITEM("integer 0", integer(0, out), "02 01 00"),
    ITEM("integer 127", integer(127, out), "02 01 7F"),
    ITEM("integer 128", integer(128, out), "02 02 00 80"),
    ITEM("integer 255", integer(255, out), "02 02 00 FF"),
    ITEM("integer -1", integer(uint32_t(-1), out), "02 01 FF"),
    ITEM("integer -129", integer(uint32_t(-129), out), "02 02 FF 7F"),
    ITEM("integer -128", integer(uint32_t(-128), out), "02 01 80"),
    ITEM("integer 2^31-1", integer(0x7FFFFFFF, out), "02 04 7F FF FF FF"),
    ITEM("integer -2^31", integer(0x80000000, out), "02 04 80 00 00 00"),
    ITEM("integer of no bytes", EncodeInteger(kFFFF, 0, out), nullptr),
    ITEM("ticks 0", ticks(0, out), "43 01 00"),
    ITEM("ticks 300", ticks(300, out), "43 02 01 2C"),
    ITEM("ticks 2^31", ticks(0x80000000, out), "43 05 00 80 00 00 00"),
    ITEM("ticks 2^32-1", ticks(0xFFFFFFFF, out), "43 05 00 FF FF FF FF"),
    ITEM("oid 1.3", oid("1.3", out), "06 01 2B"),
    ITEM("oid 2.100.3", oid("2.100.3", out), "06 03 81 34 03"),
    ITEM("oid leading dot", oid(".1.3.6.1", out), "06 04 01 03 06 01"),
    ITEM("oid empty elements", oid("1..3", out), "06 02 28 03"),
    ITEM("oid sub-identifiers", oid("1.3.0.127.128.300.4294967295", out),
         "06 0C 2B 00 7F 81 00 82 2C 8F FF FF FF 7F"),
    ITEM("oid wraps at 2^32", oid("1.3.4294967296", out), "06 02 2B 00"),
    ITEM("oid enterprise", oid("1.3.6.1.4.1.58317", out), "06 08 2B 06 01 04 01 83 C7 4D"),
    ITEM("oid empty text", oid("", out), "06 00"),
    ITEM("oid dot terminated", oid("1.3.", out), nullptr),
    ITEM("oid no element", oid("1", out), nullptr),
    ITEM("oid not a number", oid("1.3.x", out), nullptr),
    ITEM("oid of 4097 elements",
         oid(std::string(4096, '.').insert(0, "1").append("1").c_str(), out), nullptr),
    ITEM("bit string 3 pad bits", EncodeBitString(kFFFF, 2, 3, out), "03 03 03 FF F8"),
    ITEM("bit string 8 pad bits", EncodeBitString(kFFFF, 2, 8, out), "03 02 00 FF"),
    ITEM("bit string all pad", EncodeBitString(kFFFF, 2, 16, out), "03 01 00"),
    ITEM("bit string of nothing", EncodeBitString(nullptr, 2, 0, out), "03 01 00"),
    ITEM("octet string empty", EncodeOctetString(0x04, nullptr, 0, out), "04 00"),
    ITEM("octet string", EncodeOctetString(0x04, kFFFF, 2, out), "04 02 FF FF"),
    ITEM("null", EncodeNullValue(0x05, out), "05 00"),
    ITEM("noSuchObject", EncodeNullValue(0x80, out), "80 00"),
    ITEM("ip address", EncodeIpaddr(hex("0A 00 00 01").data(), 4, out), "40 04 0A 00 00 01"),
    ITEM("ip address of 2 bytes", EncodeIpaddr(kFFFF, 2, out), nullptr),
    ITEM("no bindings", EncodeVarBindList(nullptr, out), "30 00"),
};

TEST(EvtrapEncoder, ItemsAsWrittenByHand) {
    for (const ItemCase& c : kItems) {
        Bytes out{0xEE};
        const bool ok = c.encode(out);
        if (c.expected == nullptr) {
            EXPECT_FALSE(ok) << c.name;
            EXPECT_TRUE(out.empty()) << c.name;
        } else {
            EXPECT_TRUE(ok) << c.name;
            EXPECT_EQ(out, hex(c.expected)) << c.name;
        }
    }
}

TEST(EvtrapEncoder, LongContentTakesTheLongLengthForm) {
    const std::string text(300, 'a');
    Bytes out;
    ASSERT_TRUE(EncodeOctetString(0x04, reinterpret_cast<const uint8_t*>(text.data()), 300, out));
    ASSERT_EQ(out.size(), 304u);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 4), hex("04 82 01 2C"));
}

TEST(EvtrapEncoder, BindingsByTypeAndRefusals) {
    struct Case {
        const char* name;
        const char* oid_name;
        uint8_t type;
        const char* value;  // hex bytes of the stored value
        const char* expected;
    } cases[] = {
        {"gauge", "1.3", 0x42, "00 00 00 05", "30 06 06 01 2B 42 01 05"},
        {"empty oid value", "1.3", 0x06, "", "30 05 06 01 2B 06 00"},
        {"endOfMibView", "1.3", 0x82, "", "30 05 06 01 2B 82 00"},
        {"integer without value", "1.3", 0x02, "", nullptr},
        {"no name", "", 0x04, "41", nullptr},
        {"bad name", "1.x", 0x04, "41", nullptr},
        {"unknown type", "1.3", 0x99, "41", nullptr},
    };
    for (const Case& c : cases) {
        EVTRAP_VAR_BIND bind;
        VarBindSetName(&bind, c.oid_name, std::strlen(c.oid_name));
        const Bytes value = hex(c.value);
        _VarBindSetValue(&bind, c.type, value.empty() ? nullptr : value.data(), value.size(), 0);
        Bytes out;
        const bool ok = EncodeVarBind(bind, out);
        if (c.expected == nullptr) {
            EXPECT_FALSE(ok) << c.name;
        } else {
            EXPECT_TRUE(ok) << c.name;
            EXPECT_EQ(out, hex(c.expected)) << c.name;
        }
    }
}

// The login database of this test: a boot record `age` seconds old, or none.
class BootRecord {
  public:
    BootRecord() { utmpxname(path_.c_str()); }
    ~BootRecord() {
        std::remove(path_.c_str());
        utmpxname("/var/run/utmp");
    }
    void write(double age) {
        utmpx entry{};
        timeval now{};
        gettimeofday(&now, nullptr);
        const long long boot_us = now.tv_sec * 1000000LL + now.tv_usec - (long long)(age * 1e6);
        entry.ut_type = BOOT_TIME;
        entry.ut_tv.tv_sec = static_cast<int32_t>(boot_us / 1000000);
        entry.ut_tv.tv_usec = static_cast<int32_t>(boot_us % 1000000);
        FILE* f = std::fopen(path_.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(&entry, sizeof entry, 1, f);
        std::fclose(f);
    }
    void none() {
        FILE* f = std::fopen(path_.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fclose(f);
    }

  private:
    std::string path_ = "/tmp/evtrap-utmp";
};

struct Example {
    EVTRAP_EVENT_INFO event;
    EVTRAP_TRAP_INFO trap;
    Example(EVTRAP_SNMP_VERSION version) {
        event.severity = EVTRAP_EVENT_SEVERITY_ERROR;
        event.message = "disk full";
        event.id = 10;
        event.datetime = "12:00:00";
        event.srvname = "server1";
        event.modname = "rm";
        trap.version = version;
        trap.community = "public";
        trap.agentaddr = "10.0.0.1";
        trap.enterprise = "1.3.6.1.4.1.58317";
        trap.message = "1.3.6.1.4.1.58317.1.1";
        trap.evtid = "1.3.6.1.4.1.58317.1.2";
        trap.timestamp = "1.3.6.1.4.1.58317.1.3";
        trap.srchost = "1.3.6.1.4.1.58317.1.4";
        trap.modtype = "1.3.6.1.4.1.58317.1.5";
    }
    int build(Bytes& msg) {
        evtrap_msg_init("trap");
        const int rc = evtrap_msg_build_msg(&event, &trap, &msg);
        evtrap_msg_term("trap");
        return rc;
    }
};

const std::string kFiveBindings =
    "30 17 06 0A 2B 06 01 04 01 83 C7 4D 01 01 04 09 6469736B2066756C6C"
    "30 0F 06 0A 2B 06 01 04 01 83 C7 4D 01 02 02 01 0A"
    "30 16 06 0A 2B 06 01 04 01 83 C7 4D 01 03 04 08 31323A30303A3030"
    "30 15 06 0A 2B 06 01 04 01 83 C7 4D 01 04 04 07 73657276657231"
    "30 10 06 0A 2B 06 01 04 01 83 C7 4D 01 05 04 02 726D";
const std::string kV1 =
    "30 81 95 02 01 00 04 06 7075626C6963 A4 81 87 06 08 2B 06 01 04 01 83 C7 4D"
    "40 04 0A 00 00 01 02 01 06 02 01 03 43 02 01 2C 30 6B" +
    kFiveBindings;
const std::string kV2 =
    "30 81 AE 02 01 01 04 06 7075626C6963 A7 81 A0 02 01 2A 02 01 00 02 01 00 30 81 94"
    "30 0E 06 08 2B 06 01 02 01 01 03 00 43 02 01 2C"
    "30 17 06 0A 2B 06 01 06 03 01 01 04 01 00 06 09 2B 06 01 04 01 83 C7 4D 03" +
    kFiveBindings;

// The time stamp at `at` (43 02 hi lo) read and replaced by 300, checked to lie in range: at
// least the record's 3 s, and less than a second more however loaded the machine.
void expect_ticks_from_300(Bytes& msg, size_t at, const char* what) {
    ASSERT_GT(msg.size(), at + 4) << what;
    ASSERT_EQ(msg[at], 0x43) << what;
    ASSERT_EQ(msg[at + 1], 0x02) << what;
    const unsigned t = msg[at + 2] << 8 | msg[at + 3];
    EXPECT_TRUE(t >= 300 && t < 400) << what << " time stamp " << t;
    msg[at + 2] = 0x01;
    msg[at + 3] = 0x2C;
}

// The request id item (02 L ...) at offset 17 put back as the example's 42; returns the id.
uint32_t mask_request_id(Bytes& msg) {
    EXPECT_EQ(msg.at(17), 0x02);
    const size_t len = msg.at(18);
    EXPECT_TRUE(len >= 1 && len <= 4);
    uint32_t id = 0;
    for (size_t i = 0; i < len; ++i) id = id << 8 | msg.at(19 + i);
    msg.erase(msg.begin() + 17, msg.begin() + 19 + long(len));
    msg.insert(msg.begin() + 17, {0x02, 0x01, 0x2A});
    msg[2] = uint8_t(msg[2] - (len - 1));
    msg[16] = uint8_t(msg[16] - (len - 1));
    return id;
}

TEST(EvtrapMessage, WorkedExamplesByteForByte) {
    BootRecord boot;
    boot.write(3.0);
    Bytes v1;
    ASSERT_EQ(Example(EVTRAP_SNMP_VERSION_V1).build(v1), EVTRAP_OK);
    ASSERT_EQ(v1.size(), 152u);
    expect_ticks_from_300(v1, 39, "v1");
    EXPECT_EQ(v1, hex(kV1));

    Bytes a, b;
    ASSERT_EQ(Example(EVTRAP_SNMP_VERSION_V2C).build(a), EVTRAP_OK);
    ASSERT_EQ(Example(EVTRAP_SNMP_VERSION_V2C).build(b), EVTRAP_OK);
    const uint32_t id_a = mask_request_id(a);
    const uint32_t id_b = mask_request_id(b);
    EXPECT_NE(id_a, id_b) << "two messages of the same second share a request id";
    EXPECT_LE(id_a, 0x7FFFFFFFu);
    for (Bytes* m : {&a, &b}) {
        ASSERT_EQ(m->size(), 177u);
        expect_ticks_from_300(*m, 41, "v2c");
        EXPECT_EQ(*m, hex(kV2));
    }
}

TEST(EvtrapMessage, TimeStampFromTheBootRecord) {
    BootRecord boot;
    boot.none();
    EXPECT_EQ(SnmpPdu_GetOccurTime(), 0u);
    boot.write(3.5);
    const uint32_t t = SnmpPdu_GetOccurTime();
    EXPECT_TRUE(t >= 350 && t <= 360) << t;
    // A clock set back before the boot record wraps like TimeTicks do.
    boot.write(-2.0);
    const uint32_t back = SnmpPdu_GetOccurTime();
    EXPECT_TRUE(back >= 0xFFFFFFFFu - 200 && back <= 0xFFFFFFFFu - 190) << back;
}

TEST(EvtrapMessage, BuilderRefusals) {
    BootRecord boot;
    boot.none();
    struct Case {
        const char* name;
        void (*change)(Example&);
        int expected;
    } cases[] = {
        {"version 3", [](Example& e) { e.trap.version = EVTRAP_SNMP_VERSION_UNKNOWN; },
         EVTRAP_ERR_ENCODE},
        {"empty community", [](Example& e) { e.trap.community = ""; }, EVTRAP_ERR_ENCODE},
        {"no enterprise v1", [](Example& e) { e.trap.enterprise = ""; }, EVTRAP_ERR_ENCODE},
        {"empty binding name", [](Example& e) { e.trap.srchost = ""; }, EVTRAP_ERR_ENCODE},
        {"bad enterprise", [](Example& e) { e.trap.enterprise = "1.3.x"; }, EVTRAP_ERR_ENCODE},
    };
    for (const Case& c : cases) {
        Example e(EVTRAP_SNMP_VERSION_V1);
        c.change(e);
        Bytes msg{1};
        EXPECT_EQ(e.build(msg), c.expected) << c.name;
        EXPECT_TRUE(msg.empty()) << c.name;
    }
    Example v2(EVTRAP_SNMP_VERSION_V2C);
    Bytes msg;
    std::string long_enterprise = "1." + std::string(1000, '1');
    v2.trap.enterprise = long_enterprise.c_str();
    EXPECT_EQ(v2.build(msg), EVTRAP_ERR_ENCODE) << "enterprise over 1000 characters";
    EXPECT_EQ(evtrap_msg_build_msg(&v2.event, &v2.trap, &msg), EVTRAP_ERR_NOTINIT);
}

TEST(EvtrapMessage, EmptyMessageTextIsAnEmptyString) {
    BootRecord boot;
    boot.none();
    Example e(EVTRAP_SNMP_VERSION_V1);
    e.event.message = "";
    Bytes msg;
    ASSERT_EQ(e.build(msg), EVTRAP_OK);
    // The message binding: its name, then 04 00.
    const Bytes binding = hex("30 0E 06 0A 2B 06 01 04 01 83 C7 4D 01 01 04 00");
    EXPECT_NE(std::search(msg.begin(), msg.end(), binding.begin(), binding.end()), msg.end());
}

TEST(EvtrapPdu, FilledFromTheEvent) {
    BootRecord boot;
    boot.none();
    Example v1(EVTRAP_SNMP_VERSION_V1);
    v1.event.id = -1;
    EVTRAP_SNMP_PDU pdu;
    SnmpPdu_Construct(&pdu, &v1.event, &v1.trap);
    EXPECT_EQ(pdu.m_dwVersion, 0u);
    EXPECT_EQ(GetPduType(&pdu), 0xA4);
    EXPECT_EQ(GetGenericTrap(&pdu), 6u);
    EXPECT_EQ(GetSpecificTrap(&pdu), 3u);
    EXPECT_EQ(GetAgentAddress(&pdu), 0x0A000001u);
    EXPECT_EQ(GetAgentAddressByNBO(&pdu), htonl(0x0A000001u));
    std::vector<std::string> names;
    std::vector<uint8_t> types;
    for (auto* n = GetVarBindList(&pdu); n != nullptr; n = n->next.get()) {
        names.emplace_back(n->inAtt.m_pVarName.begin(), n->inAtt.m_pVarName.end());
        types.push_back(n->inAtt.m_ucVarType);
    }
    EXPECT_EQ(names, (std::vector<std::string>{v1.trap.message, v1.trap.evtid, v1.trap.timestamp,
                                               v1.trap.srchost, v1.trap.modtype}));
    EXPECT_EQ(types, (std::vector<uint8_t>{0x04, 0x02, 0x04, 0x04, 0x04}));
    EXPECT_EQ(GetVarBindList(&pdu)->next->inAtt.m_pVarValue, hex("FF FF FF FF"));
    SnmpPdu_Destruct(&pdu);
    EXPECT_EQ(GetVarBindList(&pdu), nullptr);

    Example bad_agent(EVTRAP_SNMP_VERSION_V1);
    bad_agent.trap.agentaddr = "no address";
    EVTRAP_SNMP_PDU p1;
    SnmpPdu_Construct(&p1, &bad_agent.event, &bad_agent.trap);
    EXPECT_EQ(GetAgentAddressByNBO(&p1), 0xFFFFFFFFu);
    SnmpPdu_Destruct(&p1);

    Example v2(EVTRAP_SNMP_VERSION_V2C);
    EVTRAP_SNMP_PDU p2;
    SnmpPdu_Construct(&p2, &v2.event, &v2.trap);
    EXPECT_EQ(GetPduType(&p2), 0xA7);
    EXPECT_EQ(GetAgentAddressByNBO(&p2), 0u);
    SnmpPdu_Destruct(&p2);

    Example other(EVTRAP_SNMP_VERSION_UNKNOWN);
    EVTRAP_SNMP_PDU p3;
    SnmpPdu_Construct(&p3, &other.event, &other.trap);
    EXPECT_EQ(p3.m_dwVersion, 0xFFFFFFFFu);
    EXPECT_TRUE(p3.m_pEnterprise.empty());
    EXPECT_EQ(GetVarBindList(&p3), nullptr);
    SnmpPdu_Destruct(&p3);
}

TEST(TrapArgs, CommandLines) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        bool ok;
        const char* message;
        int evtid;
        EVTRAP_EVENT_SEVERITY level;
    } cases[] = {
        {"complete",
         {"-t", "rm", "-s", "server1", "-i", "10", "-l", "1", "-d", "12:00:00", "-m", "disk full"},
         true,
         "disk full",
         10,
         EVTRAP_EVENT_SEVERITY_ERROR},
        {"--event anywhere",
         {"-t", "rm", "--event", "-s", "s", "-i", "7", "-l", "2", "-d", "d", "-m", "m", "--event"},
         true,
         "m",
         7,
         EVTRAP_EVENT_SEVERITY_WARNING},
        {"value that looks like an option",
         {"-t", "rm", "-s", "s", "-i", "7", "-l", "4", "-d", "d", "-m", "-t"},
         true,
         "-t",
         7,
         EVTRAP_EVENT_SEVERITY_INFORMATION},
        {"empty message",
         {"-t", "rm", "-s", "s", "-i", "7", "-l", "4", "-d", "d", "-m", ""},
         true,
         "",
         7,
         EVTRAP_EVENT_SEVERITY_INFORMATION},
        {"second -m ignored",
         {"-m", "one", "-t", "rm", "-s", "s", "-i", "7", "-l", "1", "-d", "d", "-m", "two"},
         true,
         "one",
         7,
         EVTRAP_EVENT_SEVERITY_ERROR},
        {"unknown argument skipped alone",
         {"-x", "-t", "rm", "-s", "s", "-i", "7", "-l", "1", "-d", "d", "-m", "m"},
         true,
         "m",
         7,
         EVTRAP_EVENT_SEVERITY_ERROR},
        {"no -m",
         {"-t", "rm", "-s", "s", "-i", "7", "-l", "1", "-d", "d"},
         false,
         "",
         7,
         EVTRAP_EVENT_SEVERITY_ERROR},
        {"-m last without value",
         {"-t", "rm", "-s", "s", "-i", "7", "-l", "1", "-d", "d", "-m"},
         false,
         "",
         7,
         EVTRAP_EVENT_SEVERITY_ERROR},
        {"level 3",
         {"-t", "rm", "-s", "s", "-i", "7", "-l", "3", "-d", "d", "-m", "m"},
         false,
         "m",
         7,
         EVTRAP_EVENT_SEVERITY_UNKNOWN},
        {"id 0",
         {"-t", "rm", "-s", "s", "-i", "0", "-l", "1", "-d", "d", "-m", "m"},
         false,
         "m",
         0,
         EVTRAP_EVENT_SEVERITY_ERROR},
        {"id not a number",
         {"-t", "rm", "-s", "s", "-i", "x", "-l", "1", "-d", "d", "-m", "m"},
         false,
         "m",
         0,
         EVTRAP_EVENT_SEVERITY_ERROR},
        {"empty type",
         {"-t", "", "-s", "s", "-i", "7", "-l", "1", "-d", "d", "-m", "m"},
         false,
         "m",
         7,
         EVTRAP_EVENT_SEVERITY_ERROR},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args{"moxtrap", "--event"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        arginfo_t info;
        EXPECT_EQ(trap_get_args(int(argv.size()), argv.data(), info) == 0, c.ok) << c.name;
        EXPECT_EQ(info.message, c.message) << c.name;
        EXPECT_EQ(info.evtid, c.evtid) << c.name;
        EXPECT_EQ(info.level, c.level) << c.name;
    }
    // Texts keep the event record's sizes.
    std::vector<std::string> args{
        "moxtrap",           "-t", std::string(40, 't'), "-s", std::string(300, 's'), "-d",
        std::string(30, 'd')};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    arginfo_t info;
    trap_get_args(int(argv.size()), argv.data(), info);
    EXPECT_EQ(info.modtype.size(), 31u);
    EXPECT_EQ(info.srchost.size(), 255u);
    EXPECT_EQ(info.timestamp.size(), 23u);
}

}  // namespace
