// The mirror agent client's time budget and result receive, and the display codes of the
// mirror pages, over tables of what the agent may send.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/times.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "mirror_queries.h"
#include "webmc.h"

namespace {

// Values below 1 come back as 1 and values above 999 as 999, so 0 and -5 both give 1 and 5000
// gives 999. The setting is global and stays at 5000 after the loop, so a test that depends on the
// timeout has to set its own.
TEST(WebmcMdagent, TimeoutIsHeldWithinOneTo999Seconds) {
    const std::pair<int, int> cases[] = {{0, 1},   {-5, 1},    {1, 1},
                                         {30, 30}, {999, 999}, {5000, 999}};
    for (auto [configured, want] : cases) {
        g_conf.wm_timeout = configured;
        EXPECT_EQ(agent_timeout_seconds(), want) << configured;
    }
}

// One record goes through its whole life here, and each step builds on the state left by the one
// before: the first accepted call sets init and starts the clock, and later calls only measure
// what is left.
TEST(WebmcMdagent, BudgetStartsRunsOutAndStartsAgain) {
    WM_TIME_RECORD t;
    EXPECT_EQ(set_and_check_timeout(&t, 0), WM_TIMEOUT);  // no budget of 0 seconds
    EXPECT_EQ(t.init, 0);
    ASSERT_EQ(set_and_check_timeout(&t, 10), 0);
    EXPECT_EQ(t.init, 1);
    EXPECT_EQ(set_and_check_timeout(&t, 10), 0);
    EXPECT_GT(t.rest_clock_ticks, 0);
    // Ten seconds are 1000 ticks at 100 ticks a second, so the remainder can't exceed that.
    EXPECT_LE(t.rest_clock_ticks, 1000);
    // Used up: the check that notices it clears the budget, the next one starts anew.
    t.start_clock_ticks -= 1000;
    // Moving the start back by 1000 ticks uses up the whole ten seconds without the test having to
    // sleep.
    EXPECT_EQ(set_and_check_timeout(&t, 10), WM_TIMEOUT);
    EXPECT_EQ(t.init, 0);
    EXPECT_EQ(set_and_check_timeout(&t, 10), 0);
    EXPECT_EQ(t.init, 1);
    // A start just behind a wrapped counter still counts as elapsed time.
    struct tms tm;
    t.start_clock_ticks = MOX_TIMES(&tm) - 20;
    EXPECT_EQ(set_and_check_timeout(&t, 10), 0);
    // With 20 of the 1000 ticks already gone at most 980 remain; it is an upper bound because more
    // ticks may pass before the call.
    EXPECT_LE(t.rest_clock_ticks, 980);
}

// Builds an agent result: two 32-bit words in network byte order, size then status, followed by
// filler. The size field is independent of the bytes really present, so a case can claim 592 and
// carry only 108.
std::string result(int size_field, int status, size_t body) {
    std::string r(8 + body, 'b');
    uint32_t h[2] = {htonl(static_cast<uint32_t>(size_field)),
                     htonl(static_cast<uint32_t>(status))};
    r.replace(0, 8, reinterpret_cast<const char*>(h), 8);
    return r;
}

TEST(WebmcMdagent, ResultSizeRefusedOutsideTheBuffer) {
    struct Case {
        const char* name;
        std::string bytes;
        int asked;
        int rv;       // receive's code or length
        // A refused result leaves the caller's asked size unchanged.
        int size;     // the size it reports
        bool unread;  // bytes behind the header left unread
    };
    // Where a size is refused, the body must stay in the socket. "closed early" differs: its size
    // is valid, so the 100 body bytes are consumed before the end of the stream shows that 484 are
    // missing. In the last case the asked size of 4 is refused while header bytes are still
    // unread.
    const Case cases[] = {
        {"as asked", result(592, 0x200000, 584), 592, 592, 592, false},
        {"larger than asked, within the buffer", result(700, 0x200000, 692), 592, 700, 700, false},
        {"header alone", result(8, 0x270012, 0), 592, 8, 8, false},
        {"beyond the buffer", result(20000, 0x200000, 2000), 592, WM_FAILED, 592, true},
        {"below the header (4)", result(4, 0x200000, 100), 592, WM_FAILED, 592, true},
        {"below the header (7)", result(7, 0x200000, 100), 592, WM_FAILED, 592, true},
        {"negative", result(-1, 0x200000, 100), 592, WM_FAILED, 592, true},
        {"closed early", result(592, 0x200000, 100), 592, WM_FAILED, 592, false},
        {"asked below the header", result(8, 0x200000, 0), 4, WM_FAILED, 4, true},
    };
    g_conf.wm_timeout = 5;
    for (const Case& c : cases) {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        ASSERT_EQ(write(sv[0], c.bytes.data(), c.bytes.size()),
                  static_cast<ssize_t>(c.bytes.size()));
        // Ending the stream makes a short result fail at once instead of waiting for the timeout.
        shutdown(sv[0], SHUT_WR);
        ASSERT_EQ(start_page_budget(), 0);
        // The 64 extra bytes are a zeroed guard area; the filler is 'b', so body bytes written
        // past WM_BUF_SIZE would show up there.
        std::vector<char> buf(WM_BUF_SIZE + 64, 0);
        int size = c.asked;
        EXPECT_EQ(recv_response(sv[1], buf.data(), &size), c.rv) << c.name;
        EXPECT_EQ(size, c.size) << c.name;
        char probe;
        // The probe gets one byte if something was left and 0 at the end of the stream; it must
        // not block.
        EXPECT_EQ(recv(sv[1], &probe, 1, MSG_DONTWAIT) == 1, c.unread) << c.name;
        for (size_t i = WM_BUF_SIZE; i < buf.size(); ++i) ASSERT_EQ(buf[i], 0) << c.name;
        close(sv[0]);
        close(sv[1]);
    }
}

TEST(WebmcMdagent, DisplayCodes) {
    // Codes up to 8 stay as they are and the ones from 16 on are halved, so 8 and 16 share a
    // colour.
    const std::pair<int, int> colours[] = {{1, 1},  {2, 2},   {4, 4},  {8, 8},
                                           {16, 8}, {32, 16}, {64, 32}};
    for (auto [in, out] : colours) EXPECT_EQ(make_mirror_color_change(in), out) << in;
    const std::pair<int, int> actives[] = {{0, 0}, {1, 1}, {2, 1}, {3, 2}, {9, 3}, {-1, 3}};
    for (auto [in, out] : actives) EXPECT_EQ(make_mirror_active_flag(in), out) << in;
    const std::pair<int, int> diffs[] = {{0, 0}, {1, 1}, {2, -1}, {7, -2}, {-1, -2}};
    for (auto [in, out] : diffs) EXPECT_EQ(make_mirror_diff_copy_flag(in), out) << in;
    EXPECT_EQ(make_mirror_error_flag(0, 0), 0);
    EXPECT_EQ(make_mirror_error_flag(0, 1), 1);
    EXPECT_EQ(make_mirror_error_flag(2, 0), -1);
    EXPECT_EQ(make_mirror_dirty_flag(0, 1), 1);
    EXPECT_EQ(make_mirror_dirty_flag(0, 0), 0);
    std::string t;
    ASSERT_TRUE(format_time(0, t));
    EXPECT_EQ(t, "--");
    ASSERT_TRUE(format_time(86400 * 365, t));
    // Only the length is compared, which holds in any time zone.
    EXPECT_EQ(t.size(), 19u);
}

TEST(WebmcMdagent, ServerBlocksReadWithinTheResult) {
    // Two groups of the hybrid-disk server list, the second claiming more than was sent.
    auto block = [](const char* group, std::vector<std::pair<std::string, int>> servers,
                    int claimed) {
        // A block is a 292-byte head, with the group name at 32 and the server count at 288,
        // followed by 260-byte entries: a 256-byte name and a 4-byte status.
        std::string b(292, '\0');
        b.replace(32, std::strlen(group), group);
        uint32_t n = htonl(static_cast<uint32_t>(claimed));
        b.replace(288, 4, reinterpret_cast<const char*>(&n), 4);
        for (auto& [name, status] : servers) {
            std::string e(260, 'x');  // a name filling its field
            e.replace(0, name.size(), name);
            // A 256-byte name gets no terminator, so its reader has to stop at the field's end or
            // run into the status.
            if (name.size() < 256) e[name.size()] = '\0';
            uint32_t st = htonl(static_cast<uint32_t>(status));
            e.replace(256, 4, reinterpret_cast<const char*>(&st), 4);
            b += e;
        }
        return b;
    };
    for (int claimed : {1, 2, 1000, -1}) {
        std::string body = block("alpha", {{"s1", 1}, {std::string(256, 'n'), 2}}, 2) +
                           block("zeta", {{"s3", 9}}, claimed);
        std::string r = result(0, 0x200000, 0) + body;
        // The header, the 812-byte first block and the 552-byte second one make 1372 bytes,
        // already above 1112, so no padding follows that could pass for another entry.
        r.resize(std::max<size_t>(r.size(), 1112), '\0');
        // The size field is filled in last, once the final length is known.
        uint32_t len = htonl(static_cast<uint32_t>(r.size()));
        r.replace(0, 4, reinterpret_cast<const char*>(&len), 4);
        HdInfo hd;
        int rv = get_hd_srv_list_info_from_message(r.data(), static_cast<int>(r.size()), hd);
        // The result carries one entry of the second block: any more runs past it.
        if (claimed != 1) {
            EXPECT_EQ(rv, WM_FAILED) << claimed;
            // A bad count in the second group also leaves the well-formed first group empty, so a
            // caller never sees half a list.
            EXPECT_TRUE(hd.g[0].servers.empty() && hd.g[1].servers.empty());
        } else {
            ASSERT_EQ(rv, 0) << claimed;
            ASSERT_EQ(hd.g[0].servers.size(), 2u);
            EXPECT_EQ(hd.g[0].servers[1].name, std::string(256, 'n'));
            EXPECT_EQ(hd.g[1].servers[0].name, "s3");
            EXPECT_EQ(hd.g[1].servers[0].status, 9);
        }
    }
}

}  // namespace
