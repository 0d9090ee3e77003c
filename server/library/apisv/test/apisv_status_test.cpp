// Status derivation: states and colours from tables of callback rows.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "apisv_test_util.h"
#include "script.h"

namespace {

// One scripted round trip: the rules in script feed the worker of code, run_request returns its
// result, and check inspects the reply. A pair such as n1:1 in a script is a server name with its
// state.
struct StatusCase {
    const char* name;
    const char* script;
    int32_t code;
    const char* request;  // name in the request, null for a header-only request
    int result;           // the worker's result
    // May be null, and then just the result is compared; the case that expects AS_ERROR_OTHER uses
    // this.
    std::function<void(const std::vector<uint8_t>& reply)> check;
};

// Views the bytes behind the 76-byte reply header as a T, starting off bytes into the payload. The
// caller must make sure that off plus sizeof(T) lies inside the reply. In the reply for all
// servers, off 20 is the first server's record and 20 + 532 the second's.
template <typename T>
const T& rec(const std::vector<uint8_t>& r, size_t off = 0) {
    return *reinterpret_cast<const T*>(r.data() + 76 + off);
}

// Reads the i-th 32-bit state after a leading record of head bytes. With head 532 and i 1 it reads
// at 76 + 532 + 4 = 612, the second server's row. The value is in host order because these tests
// call run_request without convert.
uint32_t stat_at(const std::vector<uint8_t>& r, size_t head, size_t i) {
    uint32_t v;
    std::memcpy(&v, r.data() + 76 + head + 4 * i, 4);
    return v;
}

// Interconnects and network-partition resources that never lower a server.
const char* const QUIET = "15 0 names\n40 0 names\n";

// The leading number of a rule is the callback code it answers. An entry may need several rules,
// since a worker can ask for names first and then for the state of each one: 12 lists the groups
// and 24 gives the rows of a group.
const StatusCase cases[] = {
    {"abnormal interconnect lowers online servers",
     "23 0 srvstat n1:1 n2:1\n15 0 names ic1\n27 0 icstat ic1 3 n1:1 n2:2\n",
     MOXAPI_SRVSTAT_ALL_GET, nullptr, 0,
     [](auto& r) {
         // Both servers report 1, but the interconnect's own state 3 turns the colour and both
         // server records to 3. That includes n1, whose row under the interconnect is 1.
         EXPECT_EQ(rec<MOX_ALLSRV_STAT>(r).color, 3u);
         EXPECT_EQ(rec<MOX_SRV_STAT>(r, 20).stat, 3u);
         EXPECT_EQ(rec<MOX_SRV_STAT>(r, 20 + 532).stat, 3u);
         EXPECT_STREQ(rec<MOX_SRV_STAT>(r, 20).name, "n1");
     }},
    {"unused interconnect changes nothing",
     "23 0 srvstat n1:1 n2:1\n15 0 names ic1\n27 0 icstat ic1 15 n1:15\n", MOXAPI_SRVSTAT_ALL_GET,
     nullptr, 0,
     [](auto& r) {
         // Same servers, but the interconnect's state is 15: the colour stays 0 and n1 keeps its
         // reported 1.
         EXPECT_EQ(rec<MOX_ALLSRV_STAT>(r).color, 0u);
         EXPECT_EQ(rec<MOX_SRV_STAT>(r, 20).stat, 1u);
     }},
    {"extended: online and caution", "44 0 srvstat_ex n1:1:1 n2:3:3\n", MOXAPI_SRVSTAT_ALL_GET_EX,
     nullptr, 0, [](auto& r) { EXPECT_EQ(rec<MOX_ALLSRV_STAT_EX>(r).color, 3u); }},
    {"extended: all down is unknown", "44 0 srvstat_ex n1:2:2 n2:2:2\n", MOXAPI_SRVSTAT_ALL_GET_EX,
     nullptr, 0, [](auto& r) { EXPECT_EQ(rec<MOX_ALLSRV_STAT_EX>(r).color, 9u); }},
    {"extended: no rows is unknown", "44 0 srvstat_ex\n", MOXAPI_SRVSTAT_ALL_GET_EX, nullptr, 0,
     [](auto& r) { EXPECT_EQ(rec<MOX_ALLSRV_STAT_EX>(r).color, 9u); }},
    {"extended: all online", "44 0 srvstat_ex n1:1:1 n2:1:1\n", MOXAPI_SRVSTAT_ALL_GET_EX, nullptr,
     0, [](auto& r) { EXPECT_EQ(rec<MOX_ALLSRV_STAT_EX>(r).color, 0u); }},
    {"extended: abnormal partition resource lowers its server",
     "44 0 srvstat_ex n1:1:1 n2:1:1\n15 0 names\n40 0 names np1\n45 0 npstat np1 4 n1:1 n2:2\n",
     MOXAPI_SRVSTAT_ALL_GET_EX, nullptr, 0,
     [](auto& r) {
         // Unlike the interconnect case, the partition resource lowers just the server whose own
         // row is bad: n1 has 1 and stays 1, n2 has 2 and drops to 3. One lowered server is enough
         // for colour 3. Records start at 28 here and are 544 bytes apart.
         EXPECT_EQ(rec<MOX_SRV_STAT_EX>(r, 28).stat2, 1u);
         EXPECT_EQ(rec<MOX_SRV_STAT_EX>(r, 28 + 544).stat2, 3u);
         EXPECT_EQ(rec<MOX_ALLSRV_STAT_EX>(r).color, 3u);
     }},
    {"extended: a server with no row", "44 0 srvstat_ex n1:1:1\n", MOXAPI_SRVSTAT_GET_EX, "n9",
     AS_ERROR_OTHER, nullptr},
    {"group across servers: last counting row", "24 0 objstat g1 n1:1 n2:2 n3:0x101\n",
     MOXAPI_GRPSTAT_SRV_GET, "g1", 0,
     [](auto& r) {
         // The rows are 1, 2 and 0x101, and the colour takes the last one, not the first. The next
         // entry shows that 2 is the answer when the rows hold nothing but 2 and 9.
         EXPECT_EQ(rec<MOX_GRPSRV_STAT>(r).color, 0x101u);
         EXPECT_EQ(stat_at(r, 532, 1), 2u);
     }},
    {"group offline or unknown everywhere", "24 0 objstat g1 n1:2 n2:9\n", MOXAPI_GRPSTAT_SRV_GET,
     "g1", 0, [](auto& r) { EXPECT_EQ(rec<MOX_GRPSRV_STAT>(r).color, 2u); }},
    {"all groups: 1 and 4",
     "12 0 names g1 g2\n24 0 name=g1 objstat g1 n1:1\n24 0 name=g2 objstat g2 n1:4\n",
     MOXAPI_GRPSTAT_ALL_GET, nullptr, 0,
     [](auto& r) { EXPECT_EQ(rec<MOX_ALLGRP_STAT>(r).color, 3u); }},
    {"all groups: 4 alone", "12 0 names g1\n24 0 objstat g1 n1:4\n", MOXAPI_GRPSTAT_ALL_GET,
     nullptr, 0, [](auto& r) { EXPECT_EQ(rec<MOX_ALLGRP_STAT>(r).color, 4u); }},
    {"all groups: offline alone", "12 0 names g1\n24 0 objstat g1 n1:2\n", MOXAPI_GRPSTAT_ALL_GET,
     nullptr, 0, [](auto& r) { EXPECT_EQ(rec<MOX_ALLGRP_STAT>(r).color, 0u); }},
    {"all groups: a failed group alone does not colour",
     "12 0 names g1\n24 0 objstat g1 n1:0x101\n", MOXAPI_GRPSTAT_ALL_GET, nullptr, 0,
     [](auto& r) {
         // The colour ignores the failure, but the group's own record must still carry 0x101, so a
         // client can find the failed group there.
         EXPECT_EQ(rec<MOX_ALLGRP_STAT>(r).color, 0u);
         EXPECT_EQ(rec<MOX_GRP_STAT>(r, 20).stat, 0x101u);
     }},
    {"monitor: normal and error", "26 0 objstat m1 n1:1 n2:0x101\n", MOXAPI_MONSTAT_SRV_GET, "m1",
     0, [](auto& r) { EXPECT_EQ(rec<MOX_MONSRV_STAT>(r).color, 3u); }},
    {"monitor: error alone", "26 0 objstat m1 n1:0x101\n", MOXAPI_MONSTAT_SRV_GET, "m1", 0,
     [](auto& r) { EXPECT_EQ(rec<MOX_MONSRV_STAT>(r).color, 4u); }},
    {"monitor: stopped alone", "26 0 objstat m1 n1:2\n", MOXAPI_MONSTAT_SRV_GET, "m1", 0,
     [](auto& r) { EXPECT_EQ(rec<MOX_MONSRV_STAT>(r).color, 0u); }},
    {"monitor: caution 10", "26 0 objstat m1 n1:10\n", MOXAPI_MONSTAT_SRV_GET, "m1", 0,
     [](auto& r) { EXPECT_EQ(rec<MOX_MONSRV_STAT>(r).color, 3u); }},
    {"monitor extended: simulated normal", "65 0 monstat_ex m1 0 n1:0x100001\n",
     MOXAPI_MONSTAT_SRV_GET_EX, "m1", 0,
     [](auto& r) { EXPECT_EQ(rec<MOX_MONSRV_STAT>(r).color, 0x100000u); }},
    {"all monitors extended: recovery off",
     "14 0 names m1 m2\n65 0 name=m1 monstat_ex m1 1 n1:1\n65 0 monstat_ex m2 0 n1:1\n",
     MOXAPI_MONSTAT_ALL_GET_EX, nullptr, 0,
     [](auto& r) { EXPECT_EQ(rec<MOX_ALLMON_STAT>(r).color, 0x1000000u); }},
    {"cluster: servers online, groups abnormal",
     "44 0 srvstat_ex n1:1:1\n12 0 names g1\n24 0 objstat g1 n1:4\n14 0 names\n",
     MOXAPI_CLSSTAT_GET, nullptr, 0, [](auto& r) { EXPECT_EQ(rec<MOX_CLS_STAT>(r).color, 3u); }},
    {"cluster: servers unknown",
     "44 0 srvstat_ex n1:2:2\n12 0 names g1\n24 0 objstat g1 n1:1\n14 0 names\n",
     MOXAPI_CLSSTAT_GET, nullptr, 0, [](auto& r) { EXPECT_EQ(rec<MOX_CLS_STAT>(r).color, 9u); }},
    {"one group on the local server", "12 0 names g1 g2\n24 0 name=g2 objstat g2 n1:2 n2:1\n",
     MOXAPI_GRPSTAT_GRP_GET, "g2", 0,
     [](auto& r) {
         // A found group gives status 0. The state comes from the n1 row, 2, although n2 reports
         // 1, because the loop below starts the workers with index 0.
         EXPECT_EQ(hdr_of(r).status, 0);
         EXPECT_STREQ(rec<MOX_GRP_STAT>(r).name, "g2");
         EXPECT_EQ(rec<MOX_GRP_STAT>(r).stat, 2u) << "row of myindex 0";
     }},
    {"no such group", "12 0 names g1\n24 0 objstat g1 n1:1\n", MOXAPI_GRPSTAT_GRP_GET, "nope", 0,
     [](auto& r) {
         // The worker itself succeeds with 0 and the error travels in the header's status. A
         // 532-byte record is still sent.
         EXPECT_EQ(hdr_of(r).status, AS_ERROR_RANGE);
         EXPECT_EQ(hdr_of(r).size, 532u);
     }},
    {"no group at all", "12 0 names\n", MOXAPI_GRPSTAT_GRP_GET, nullptr, 0,
     [](auto& r) {
         EXPECT_EQ(hdr_of(r).status, AS_ERROR_RANGE);
         // With an empty group list there is no record either, just the header with the same
         // status as for an unknown name.
         EXPECT_EQ(hdr_of(r).size, 0u);
     }},
    {"a group and its resources",
     "13 0 names r1 r2\n25 0 name=r1 objstat r1 n1:1\n25 0 objstat r2 n1:0x101\n24 0 objstat g1 "
     "n1:1\n",
     MOXAPI_GRPSTAT_RSC_GET, "g1", 0,
     [](auto& r) {
         // Three records of 532 bytes: the group first, then r1 and r2 in the order of the names
         // rule. So r2 starts at 532 + 532.
         EXPECT_EQ(hdr_of(r).size, 532u * 3);
         EXPECT_EQ(rec<MOX_GRPRSC_STAT>(r).grpstat, 1u);
         EXPECT_EQ(rec<MOX_RSC_STAT>(r, 532 + 532).stat, 0x101u);
     }},
};

TEST(ApiStatus, ColoursFromRowSets) {
    for (const StatusCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The first matching rule answers: a case's own rules go before the quiet defaults.
        ASSERT_EQ(api_script().load(std::string(c.script) + QUIET), "");
        // The second argument is the index of the local server's row, here the first one.
        init_workers(api_script_callback, 0);
        // Zero-filled, so the copied name is terminated and the rest of its 256-byte field is
        // blank.
        std::vector<uint8_t> payload(256, 0);
        if (c.request) std::strcpy(reinterpret_cast<char*>(payload.data()), c.request);
        std::vector<uint8_t> reply;
        // A header-only case passes length 0, which keeps the zeroed buffer out of the request.
        int rc = run_request(c.code, payload.data(), c.request ? 256 : 0, reply);
        // A wrong result ends the whole test, so the entries after it do not run; a failed check
        // inside a lambda lets the loop go on.
        ASSERT_EQ(rc, c.result);
        if (c.check) {
            c.check(reply);
        }
    }
}

TEST(ApiStatus, LocalRowOutsideTheRowsReadsUnknown) {
    ASSERT_EQ(api_script().load("12 0 names g1\n24 0 objstat g1 n1:1 n2:1\n"), "");
    // Index 7 with two rows: there is no local row, so the group must read 9 instead of either
    // server's 1.
    init_workers(api_script_callback, 7);
    char name[256] = "g1";
    std::vector<uint8_t> reply;
    ASSERT_EQ(run_request(MOXAPI_GRPSTAT_GRP_GET, name, 256, reply), 0);
    EXPECT_EQ(rec<MOX_GRP_STAT>(reply).stat, 9u);
}

TEST(ApiStatus, RowCountsBeyondTheOutputAreCut) {
    // objstat with one row, but a count word claiming a thousand.
    ASSERT_EQ(api_script().load("24 0 zeros 564\n"), "");
    init_workers(
        [](int code, void* in, int insize, void** out, int* outsize) {
            // The script answers first and its buffer is then patched in place, so the size still
            // says 564 while the count inside it lies.
            int rc = api_script_callback(code, in, insize, out, outsize);
            if (*out != nullptr) {
                // The count word sits at 560 and ends at 564, the end of the output, which leaves
                // room for no rows at all. Trusting the 1000 would read past the buffer.
                uint32_t lie = 1000;
                std::memcpy(static_cast<uint8_t*>(*out) + 560, &lie, 4);
            }
            return rc;
        },
        0);
    char name[256] = "g1";
    std::vector<uint8_t> reply;
    ASSERT_EQ(run_request(MOXAPI_GRPSTAT_SRV_GET, name, 256, reply), 0);
    EXPECT_EQ(hdr_of(reply).size, 532u) << "no rows fit behind the object name";
}

}  // namespace
