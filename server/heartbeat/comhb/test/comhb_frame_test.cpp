// The serial heartbeat frame, the line settings and the collection of a frame from a real
// pseudo-terminal pair; the limits of the serial daemon's settings.
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "comhb_frame.h"
#include "comhb_settings.h"

namespace {

TEST(ComhbFrame, DefaultPasswordFrames) {
    EXPECT_EQ(comhb_make_frame("MOX", false), (comhb_frame{0x02, 'M', 'O', 'X', 'A', 0x03, 0x18}));
    EXPECT_EQ(comhb_make_frame("MOX", true), (comhb_frame{0x02, 'M', 'O', 'X', 'B', 0x03, 0x1B}));
}

TEST(ComhbFrame, ChecksInOrder) {
    auto with = [](int pos, uint8_t v, bool fix_lrc) {
        comhb_frame f = comhb_make_frame("MOX", false);
        f[pos] = v;
        if (fix_lrc) f[6] = f[1] ^ f[2] ^ f[3] ^ f[4] ^ f[5];
        return f;
    };
    struct Case {
        const char* name;
        comhb_frame frame;
        ComhbFrameCheck expect;
    } cases[] = {
        {"heartbeat", comhb_make_frame("MOX", false), ComhbFrameCheck::ok},
        {"down", comhb_make_frame("MOX", true), ComhbFrameCheck::ok},
        {"check byte", with(6, 0x19, false), ComhbFrameCheck::lrc},
        {"password", with(2, 'Q', true), ComhbFrameCheck::password},
        {"password and check byte", with(2, 'Q', false), ComhbFrameCheck::lrc},
        {"status", with(4, 'C', true), ComhbFrameCheck::status},
        {"etx", with(5, 0x04, true), ComhbFrameCheck::etx},
        {"other password", comhb_make_frame("ABC", false), ComhbFrameCheck::password},
    };
    for (const Case& c : cases) EXPECT_EQ(comhb_check_frame(c.frame, "MOX"), c.expect) << c.name;
    EXPECT_STREQ(comhb_check_message(ComhbFrameCheck::lrc), "LRC error.");
    EXPECT_STREQ(comhb_check_message(ComhbFrameCheck::password), "PW error.");
    EXPECT_STREQ(comhb_check_message(ComhbFrameCheck::status), "NO error.");
    EXPECT_STREQ(comhb_check_message(ComhbFrameCheck::etx), "ETX error.");
}

TEST(ComhbFrame, PasswordSetting) {
    struct Case {
        std::string text;
        bool ok;
    } cases[] = {
        {"MOX", true},     {"abc", true},           {"MO", false},
        {"MOXX", false},   {"M\x02X", false},       {"M\x03X", false},
        {"M\xC4X", false}, {"\x4E\x40\x00", false},  // embedded zero: too short as text
        {"AAO", false},                              // "A" frame check byte 0x0D
        {"AAL", false},                              // "B" frame check byte 0x0D
    };
    for (const Case& c : cases)
        EXPECT_EQ(comhb_password_ok(std::string(c.text.c_str())), c.ok) << c.text;
}

TEST(ComhbSettings, Limits) {
    int taken = 0;
    for (auto [in, out] : {std::pair{1200, 9600},
                           {115200, 115200},
                           {2400, 2400},
                           {230400, 230400},
                           {0, 9600},
                           {-9600, 9600}}) {
        comhb_speed(in, &taken);
        EXPECT_EQ(taken, out) << in;
    }
    EXPECT_EQ(comhb_speed(115200, &taken), static_cast<speed_t>(B115200));
    for (auto [in, out] :
         {std::pair{100, 16384}, {16383, 16384}, {16384, 16384}, {0, 0}, {-5, 0}, {65536, 65536}})
        EXPECT_EQ(comhb_stacksize(in), out) << in;
    for (auto [in, out] : {std::pair{0, 0}, {1, 1}, {2, 0}, {-1, 0}})
        EXPECT_EQ(comhb_reopenflag(in), out) << in;
    EXPECT_TRUE(comhb_reopen_too_short(15000, 3000));  // below 3 x 3000 + 7000 + 1000
    EXPECT_TRUE(comhb_reopen_too_short(15999, 3000));
    EXPECT_FALSE(comhb_reopen_too_short(16000, 3000));
    EXPECT_FALSE(comhb_reopen_too_short(90000, 3000));
}

// A pseudo-terminal pair with the daemon's settings on the side it reads.
class Line : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
        termios t{};
        ASSERT_EQ(tcgetattr(slave_, &t), 0);
        comhb_line_settings(&t, B9600);
        ASSERT_EQ(tcsetattr(slave_, TCSAFLUSH, &t), 0);
        alarm(10);  // a read that never completes ends the test instead of hanging it
    }
    void TearDown() override {
        alarm(0);
        if (master_ >= 0) close(master_);
        if (slave_ >= 0) close(slave_);
    }
    void send(const std::vector<uint8_t>& bytes) {
        ASSERT_EQ(write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    int collect(bool valchk, comhb_frame* f, int wake_fd = -1) {
        ComhbReadHooks hooks;
        hooks.invalid = [this](int index, int ch) { invalid_.push_back({index, ch}); };
        hooks.zero_read = [this] {
            if (++zero_reads_ == 3) {  // ends the loop with a read error
                close(slave_);
                slave_ = -1;
            }
        };
        return comhb_collect_frame(slave_, valchk, "MOX", hooks, f, wake_fd);
    }
    int master_ = -1, slave_ = -1, zero_reads_ = 0;
    std::vector<std::pair<int, int>> invalid_;
};

TEST_F(Line, SettingsAreOnTheLine) {
    termios t{};
    ASSERT_EQ(tcgetattr(slave_, &t), 0);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_NE(t.c_iflag & IGNCR, 0u);
    EXPECT_NE(t.c_iflag & ISTRIP, 0u);
    EXPECT_EQ(t.c_iflag & (IXON | ICRNL), 0u);
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(t.c_cflag & PARENB, 0u);
    EXPECT_EQ(t.c_cc[VMIN], 1);
    EXPECT_EQ(t.c_cc[VTIME], 1);
    EXPECT_EQ(cfgetispeed(&t), static_cast<speed_t>(B9600));
}

TEST_F(Line, NoiseBeforeTheStartIsDropped) {
    const comhb_frame hb = comhb_make_frame("MOX", false);
    std::vector<uint8_t> bytes = {'x', 0x03, 'A', '\r'};
    bytes.insert(bytes.end(), hb.begin(), hb.end());
    send(bytes);
    comhb_frame f{};
    ASSERT_EQ(collect(false, &f), 0);
    EXPECT_EQ(f, hb);
    EXPECT_TRUE(invalid_.empty());
}

TEST_F(Line, ValidityCheckDropsStrayBytesAndKeepsTheFrame) {
    // A carriage return never reaches the reader (the line discards it); the eighth bit
    // is stripped, so 0xCD arrives as 'M'.
    send({0x02, 0xCD, 'z', '\r', 'O', 'X', 'q', 'A', 0x07, 0x03, 0x18});
    comhb_frame f{};
    ASSERT_EQ(collect(true, &f), 0);
    EXPECT_EQ(f, comhb_make_frame("MOX", false));
    EXPECT_EQ(invalid_, (std::vector<std::pair<int, int>>{{2, 'z'}, {5, 'q'}, {510, 0x07}}));
}

TEST_F(Line, WithoutValidityCheckTheSixBytesAreTakenAsTheyCome) {
    send({0x02, 'M', 'z', 'O', 'X', 'A', 0x03, 0x18});
    comhb_frame f{};
    ASSERT_EQ(collect(false, &f), 0);
    EXPECT_EQ(f, (comhb_frame{0x02, 'M', 'z', 'O', 'X', 'A', 0x03}));
    EXPECT_EQ(comhb_check_frame(f, "MOX"), ComhbFrameCheck::lrc);
}

TEST_F(Line, HangUpEndsTheCollectionWithAnError) {
    close(master_);
    master_ = -1;
    comhb_frame f{};
    // A hung-up line reads 0 bytes (the caller waits each time) or fails at once.
    EXPECT_NE(collect(false, &f), 0);
}

// A line with no peer: the collection waits on it until the wake-up comes, then ends
// with ECANCELED, wherever in the frame it was, and its thread is joined.
TEST_F(Line, WakeUpEndsAWaitOnASilentLine) {
    struct Case {
        const char* name;
        std::vector<uint8_t> before;  // what the line carried before falling silent
        bool woken_first;
    };
    const Case cases[] = {
        {"nothing sent", {}, false},
        {"inside a frame", {0x02, 'M', 'O'}, false},
        {"noise only", {'x', 'y'}, false},
        {"woken before the collection", {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        ASSERT_GE(wake, 0);
        tcflush(slave_, TCIFLUSH);
        if (!c.before.empty()) send(c.before);
        const uint64_t one = 1;
        if (c.woken_first) {
            ASSERT_EQ(write(wake, &one, sizeof one), 8);
        }
        comhb_frame f{};
        auto collected = std::async(std::launch::async, [&] { return collect(true, &f, wake); });
        if (!c.woken_first) {
            // Still waiting: the line is silent.
            EXPECT_EQ(collected.wait_for(std::chrono::milliseconds(300)),
                      std::future_status::timeout);
            ASSERT_EQ(write(wake, &one, sizeof one), 8);
        }
        ASSERT_EQ(collected.wait_for(std::chrono::seconds(5)), std::future_status::ready);
        EXPECT_EQ(collected.get(), ECANCELED);
        close(wake);
    }
}

// With a wake-up descriptor that stays quiet a frame is read as before.
TEST_F(Line, WakeUpLeavesAFrameThatComesFirst) {
    const int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ASSERT_GE(wake, 0);
    const comhb_frame down = comhb_make_frame("MOX", true);
    send(std::vector<uint8_t>(down.begin(), down.end()));
    comhb_frame f{};
    EXPECT_EQ(collect(true, &f, wake), 0);
    EXPECT_EQ(f, down);
    close(wake);
}

}  // namespace
