// Performance counters: the snapshot's layout, the collectors of calls 81 and 82, and the
// totals the I/O paths keep.
#include <algorithm>

#include "mirkern_core.h"
#include "mirkern_world.h"

using namespace mkworld;

namespace {

template <class T>
std::vector<uint8_t> record_bytes(const T& r) {
    const auto* p = reinterpret_cast<const uint8_t*>(&r);
    return {p, p + sizeof r};
}

}  // namespace

// Each field set by name to its own value is found at the offset collectors read it from.
TEST(MirkernRecords, PerfSnapshotOffsets) {
    PG_NMP_GET_PERF get{};
    PG_PERF_INFO& p = get.perf;
    uint32_t v = 0;
// the packed fields are copied, never bound by reference
#define AT(offset, field) \
    { offset, static_cast<uint32_t>(p.field = ++v) }
    const std::vector<std::pair<size_t, uint32_t>> at = {
        AT(0, nmp_writ_byte_total),
        AT(8, nmp_read_byte_total),
        AT(16, dpa_writ_byte_total),
        AT(24, dpa_read_byte_total),
        AT(32, dps_writ_byte_total),
        AT(40, dps_read_byte_total),
        AT(48, dpr_writ_byte_total),
        AT(56, dpr_read_byte_total),
        AT(64, writ_req_cnt),
        AT(68, writ_req_cnt_peak),
        AT(72, tcp_send_byte_total),
        AT(80, eco_send_byte_total),
        AT(88, org_sync_byte_total),
        AT(96, cmp_sync_byte_total),
        AT(104, org_rcvr_byte_total),
        AT(112, cmp_rcvr_byte_total),
        AT(120, send_req_byte),
        AT(128, send_req_byte_delta_peak),
        AT(136, send_req_cnt),
        AT(140, send_req_cnt_peak),
        AT(144, ack1_cnt_total),
        AT(152, ack1_msec_total),
        AT(160, ack1_msec_delta_peak),
        AT(164, ack0_msec),
        AT(168, ack0_msec_peak),
        AT(172, ack1_msec),
        AT(176, ack1_msec_peak),
        AT(180, ack2_msec),
        AT(184, ack2_msec_peak),
        AT(188, dcpq_cnt),
        AT(192, dcpq_cnt_peak),
        AT(196, icmp_reply_msec),
        AT(200, icmp_reply_msec_peak),
        AT(204, sync_wait_rcvr_msec_total),
        AT(212, rcvr_wait_sync_msec_total),
        AT(220, lastupdate_on_deactive_cnt),
        AT(228, lastupdate_on_deactive_byte),
        AT(236, ack2_cnt_total),
        AT(244, ack2_timeout_cnt_total),
    };
#undef AT
    get.pid = 0x4321;
    const auto bytes = record_bytes(get);
    ASSERT_EQ(bytes.size(), 260u);
    EXPECT_EQ(bytes[4], 0x21);
    for (const auto& [offset, value] : at) {
        uint32_t w = 0;
        std::memcpy(&w, bytes.data() + 8 + offset, 4);
        EXPECT_EQ(w, value) << "perf offset " << offset;
    }
    PG_NMP_SET_PERF set{1, 2, 3, 4, 5, 6};
    const auto s = record_bytes(set);
    ASSERT_EQ(s.size(), 24u);
    for (uint32_t i = 0; i < 6; i++) EXPECT_EQ(s[i * 4], i + 1) << "set field " << i;
}

class Perf : public World {
  protected:
    int set(int pid, bool enable, bool clear_all = false, uint32_t interval = 60, int minor = 5) {
        PG_NMP_SET_PERF r{};
        r.enable = enable;
        r.clear_all = clear_all;
        r.collect_flags = 0x7FFFFFFF;
        r.pid = pid;
        r.collect_interval = interval;
        call(minor, MIRKERN_NMP_SET_PERF, r);
        return r.error;
    }
    int get(int pid, PG_PERF_INFO* out = nullptr, int minor = 5) {
        PG_NMP_GET_PERF r{};
        r.pid = pid;
        call(minor, MIRKERN_NMP_GET_PERF, r);
        if (out) std::memcpy(out, &r.perf, sizeof *out);
        return r.error;
    }
};

// Registration outcomes in order: each step's result and the line it logs.
TEST_F(Perf, CollectorsRegisterAndStop) {
    ASSERT_EQ(bring_up(), PG_DRV_OK);
    struct Step {
        const char* what;
        std::function<int()> call;
        int result;
        const char* line;
    };
    const std::vector<Step> steps = {
        {"read unregistered", [&] { return get(11); }, PG_DRV_NO_COLLECTOR,
         "<event: 293> NMP5 statistics information not found. (PID=11)"},
        {"stop unregistered", [&] { return set(11, false); }, PG_DRV_NO_COLLECTOR,
         "NMP5 logging statistics information stopped. (PID=11, already stopped)"},
        {"start", [&] { return set(11, true); }, PG_DRV_OK,
         "<event: 290> NMP5 logging statistics information started.  (PID=11)"},
        {"read", [&] { return get(11); }, PG_DRV_OK, nullptr},
        {"start again", [&] { return set(11, true); }, PG_DRV_OK,
         "NMP5 logging statistics information started.  (PID=11, already started)"},
        {"stop", [&] { return set(11, false); }, PG_DRV_OK,
         "<event: 291> NMP5 logging statistics information stopped.  (PID=11)"},
        {"read stopped", [&] { return get(11); }, PG_DRV_NO_COLLECTOR, nullptr},
        {"start on a missing NMP", [&] { return set(11, true, false, 60, 7); }, PG_DRV_NO_NMP,
         "NMP7 device does not exist. (mirkern_nmp_set_perf)"},
        {"read on a missing NMP", [&] { return get(11, nullptr, 7); }, PG_DRV_NO_NMP,
         "NMP7 device does not exist. (mirkern_nmp_get_perf)"},
    };
    for (const auto& s : steps) {
        mkuser::log_clear();
        EXPECT_EQ(s.call(), s.result) << s.what;
        if (s.line) {
            EXPECT_EQ(mkuser::log_count(s.line), 1u) << s.what;
        }
    }
}

TEST(MirkernPerf, TotalsGoOnFromTheRemainderPast2To50) {
    constexpr uint64_t top = uint64_t{1} << 50;
    const struct {
        uint64_t total, n, after;
    } cases[] = {
        {0, 4096, 4096},
        {top - 4097, 4096, top - 1},
        {top - 4096, 4096, 0},
        {top - 1, 4096, 4095},
    };
    for (const auto& k : cases)
        EXPECT_EQ(mirkern_perf_total_add(k.total, k.n), k.after) << k.total << " + " << k.n;
}

// Writes and reads through the NMP count on the NMP and on the active DP; a second start
// of the same collector still clears.
TEST_F(Perf, IoTotals) {
    open_for_writes();
    ASSERT_EQ(set(11, true), PG_DRV_OK);
    ASSERT_EQ(write(0, std::vector<uint8_t>(8192, 1)), 0);
    std::vector<uint8_t> back(4096);
    ASSERT_EQ(mkuser::io(5, false, 0, {std::span<uint8_t>(back)}), 0);
    PG_PERF_INFO p{};
    ASSERT_EQ(get(11, &p), PG_DRV_OK);
    EXPECT_EQ(p.nmp_writ_byte_total, 8192u);
    EXPECT_EQ(p.dpa_writ_byte_total, 8192u);
    EXPECT_EQ(p.nmp_read_byte_total, 4096u);
    EXPECT_EQ(p.dpa_read_byte_total, 4096u);
    EXPECT_EQ(p.writ_req_cnt, 0u) << "no write left in flight";
    EXPECT_EQ(p.writ_req_cnt_peak, 1u);

    ASSERT_EQ(set(11, true, true), PG_DRV_OK);
    EXPECT_EQ(mkuser::log_count("<event: 292> NMP5 logging statistics information cleared."), 1u);
    ASSERT_EQ(get(11, &p), PG_DRV_OK);
    EXPECT_EQ(p.nmp_writ_byte_total, 0u);
    EXPECT_EQ(p.dpa_read_byte_total, 0u);
}

// A collector that stops reading is removed when one registered before it reads after
// three of its intervals; its own read then finds nothing.
TEST_F(Perf, SilentCollectorIsRemovedAtAnothersRead) {
    ASSERT_EQ(bring_up(), PG_DRV_OK);
    ASSERT_EQ(set(21, true, false, 60), PG_DRV_OK);
    ASSERT_EQ(set(22, true, false, 0), PG_DRV_OK);  // ahead of 21: its interval has no length
    const char* removed = "NMP5 logging statistics information stopped.  (PID=22, timeout)";
    EXPECT_TRUE(testwait::eventually([&] {
        EXPECT_EQ(get(21), PG_DRV_OK);
        return mkuser::log_count(removed) == 1;
    }));
    EXPECT_EQ(get(22), PG_DRV_NO_COLLECTOR);
    EXPECT_EQ(get(21), PG_DRV_OK) << "the reader itself stays";
}

namespace {

size_t count_of(const std::string& text, char c) {
    return static_cast<size_t>(std::count(text.begin(), text.end(), c));
}

}  // namespace

// The status directory follows each set call's flags: a file per configured minor, the
// NMP that has no record yet says so, writes are taken and dropped, and the trailer
// counts the text before it and the reader's buffer.
TEST_F(Perf, StatusDirectoryFollowsTheFlags) {
    open_for_writes();
    ASSERT_EQ(write(0, std::vector<uint8_t>(8192, 1)), 0);
    bool exists = true;
    mkuser::proc_text("mirkernperf/NMP5", &exists);
    EXPECT_FALSE(exists) << "call 101 without mirkernperf makes none";

    auto set_flags = [&](uint32_t flags) {
        PG_NMP_SET_PERF r{};
        r.enable = 1;
        r.collect_flags = flags;
        r.pid = 11;
        r.collect_interval = 60;
        call(5, MIRKERN_NMP_SET_PERF, r);
        return r.error;
    };
    const std::string trailer_start = "-------------------";
    const struct {
        uint32_t flags;
        bool dir, trailer;
    } steps[] = {
        {0x7FFFFFFF, false, false}, {0x3FFFFFFF, true, false}, {0x2FFFFFFF, true, true},
        {0x2FFFFFFF, true, true},  // a second create keeps the one directory
        {0x40000000, false, false}, {0x00000000, true, true},  // and it comes back
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(testing::Message() << std::hex << s.flags);
        ASSERT_EQ(set_flags(s.flags), PG_DRV_OK);
        const std::string text = mkuser::proc_text("mirkernperf/NMP5", &exists, 1000);
        ASSERT_EQ(exists, s.dir);
        if (!s.dir) continue;
        EXPECT_EQ(text.rfind("[Read/Write]:NMP5 (SYNC)  R/W= 0 / 8192\n", 0), 0u) << text;
        EXPECT_NE(text.find("\n[Request Q ]:Write Now/Peak/Limit= 0 / 1 / "), std::string::npos);
        EXPECT_NE(text.find("\n[Flags     ]:MNT=- IO=Y NW="), std::string::npos);
        EXPECT_NE(text.find("\n            :DiskError=- Rmmod=-\n"), std::string::npos);
        const auto at = text.find(trailer_start);
        EXPECT_EQ(at != std::string::npos, s.trailer);
        if (at != std::string::npos) {
            EXPECT_EQ(text.substr(at),
                      trailer_start + std::to_string(at) + "/1000" + trailer_start + "\n");
        }
        // 25 lines, three for the one MDC, and the trailer
        EXPECT_EQ(count_of(text, '\n'), 28u + s.trailer) << text;
        EXPECT_EQ(mkuser::proc_text("mirkernperf/NMP7"), "NMP7 is not initialized yet.\n");
        EXPECT_EQ(mkuser::proc_write("mirkernperf/NMP5", "x"), 1);
    }
}

// Call 101 with mirkernperf makes the directory before any NMP exists, and mirkernperf
// keeps the trailer that the creation flags would leave out.
TEST_F(Perf, StatusDirectoryFromCall101) {
    ASSERT_EQ(mkuser::load({{5, 7}}), 0);
    auto net = network_info();
    net.driver_adj.mirkernperf = 1;
    ASSERT_EQ(call(5, MIRKERN_NETWORK_INIT, net), 0);
    ASSERT_EQ(net.error, PG_DRV_OK);
    EXPECT_EQ(mkuser::proc_text("mirkernperf/NMP5"), "NMP5 is not initialized yet.\n");
    mkuser::unload();
    ASSERT_EQ(bring_up(), PG_DRV_OK);
    // bring_up's 101 has mirkernperf 0: the unload removed the directory
    bool exists = true;
    mkuser::proc_text("mirkernperf/NMP5", &exists);
    EXPECT_FALSE(exists);
}

// The unload summary: for each NMP its flags allow (or all with printkperf), a head line,
// the status lines and a closing line, all event 294.
TEST_F(Perf, UnloadSummary) {
    const struct {
        uint32_t flags;
        int printkperf;
        bool shown;
    } cases[] = {
        {0x7FFFFFFF, 0, false},
        {0x7FFFFFFF, 1, true},
        {0x5FFFFFFF, 0, true},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << k.flags << " printkperf " << k.printkperf);
        net_info.driver_adj.printkperf = k.printkperf;
        ASSERT_EQ(bring_up(), PG_DRV_OK);
        PG_NMP_SET_PERF r{};
        r.enable = 1;
        r.collect_flags = k.flags;
        r.pid = 11;
        call(5, MIRKERN_NMP_SET_PERF, r);
        ASSERT_EQ(r.error, PG_DRV_OK);
        mkuser::log_clear();
        mkuser::unload();
        EXPECT_EQ(mkuser::log_count("<event: 294> Perf-------------NMP5-------------"), k.shown);
        EXPECT_EQ(mkuser::log_count("<event: 294> Perf[Read/Write]:NMP5 (SYNC)  R/W= 0 / 0"),
                  k.shown);
        EXPECT_EQ(mkuser::log_count("<event: 294> Perf"), k.shown ? 28u + 2u : 0u);
        EXPECT_EQ(mkuser::log_count("Perf-------------NMP7"), 0u) << "NMP7 has no record";
    }
}
