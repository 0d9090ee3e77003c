// A driver world for the unit tests: the core loaded through the user layer, with DP and
// CP on loop devices, brought up by the control calls user space sends.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "mirkern_user.h"
#include "pg_driver.h"
#include "testloop.h"
#include "testwait.h"

namespace mkworld {

constexpr int kCpFd = 100;  // the descriptor numbers a caller names in call 102
constexpr int kDpFd = 101;

template <class T>
std::span<uint8_t> bytes(T& record) {
    return {reinterpret_cast<uint8_t*>(&record), sizeof record};
}

inline const mkuser::Caller& admin() {
    static const mkuser::Caller caller;
    return caller;
}

template <class T>
int call(int minor, unsigned cmd, T& record, const mkuser::Caller& caller = admin()) {
    return mkuser::control(minor, cmd, bytes(record), caller);
}

// A loop device opened by the test, as user space holds it for call 102.
struct Disk {
    Disk(const std::string& image, long size, int sector) : loop(image, size, sector) {
        if (loop.device().empty()) return;
        fd = open(loop.device().c_str(), O_RDWR | O_CLOEXEC);
        struct stat st {};
        if (fd >= 0 && fstat(fd, &st) == 0) rdev = st.st_rdev;
    }
    ~Disk() {
        if (fd >= 0) close(fd);
    }
    // Bytes [offset, offset + len) as the device holds them now.
    std::vector<uint8_t> read(uint64_t offset, size_t len) const {
        const uint64_t start = offset & ~uint64_t{4095};
        const size_t span = ((offset + len - start) + 4095) & ~size_t{4095};
        void* buf = nullptr;
        std::vector<uint8_t> out;
        if (posix_memalign(&buf, 4096, span) != 0) return out;
        const int dfd = open(loop.device().c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
        if (dfd >= 0 &&
            pread(dfd, buf, span, static_cast<off_t>(start)) == static_cast<ssize_t>(span))
            out.assign(static_cast<uint8_t*>(buf) + (offset - start),
                       static_cast<uint8_t*>(buf) + (offset - start) + len);
        if (dfd >= 0) close(dfd);
        std::free(buf);
        return out;
    }
    // Writes bytes in place (read-modify-write of the 4 KiB blocks around them).
    bool write(uint64_t offset, const std::vector<uint8_t>& data) const {
        const uint64_t start = offset & ~uint64_t{4095};
        const size_t span = ((offset + data.size() - start) + 4095) & ~size_t{4095};
        std::vector<uint8_t> around = read(start, span);
        if (around.size() != span) return false;
        std::memcpy(around.data() + (offset - start), data.data(), data.size());
        void* buf = nullptr;
        if (posix_memalign(&buf, 4096, span) != 0) return false;
        std::memcpy(buf, around.data(), span);
        const int dfd = open(loop.device().c_str(), O_WRONLY | O_DIRECT | O_CLOEXEC);
        const bool ok = dfd >= 0 && pwrite(dfd, buf, span, static_cast<off_t>(start)) ==
                                        static_cast<ssize_t>(span);
        if (dfd >= 0) close(dfd);
        std::free(buf);
        return ok;
    }
    uint8_t byte(uint64_t offset) const {
        auto b = read(offset, 1);
        return b.empty() ? 0xEE : b[0];
    }
    uint32_t word(uint64_t offset) const {
        auto b = read(offset, 4);
        uint32_t w = 0xEEEEEEEE;
        if (b.size() == 4) std::memcpy(&w, b.data(), 4);
        return w;
    }
    testloop::LoopDevice loop;
    int fd = -1;
    uint64_t rdev = 0;
};

// Call 102's record with one or two MDCs, filled as the function library fills it.
struct NmpInit {
    PG_DRIVER_NMP_INIT r{};
    PG_NETCARD_DETAIL second{};

    NmpInit(const Disk& dp, const Disk& cp, const std::string& path) {
        r.magic = PG_DRIVER_MAGIC;
        r.major = static_cast<uint16_t>(major(dp.rdev));
        r.minor = static_cast<uint16_t>(minor(dp.rdev));
        r.cp_major = static_cast<uint16_t>(major(cp.rdev));
        r.cp_minor = static_cast<uint16_t>(minor(cp.rdev));
        r.port = 29051;
        r.bmp_blksize = 64;
        std::snprintf(r.nmp_path, sizeof r.nmp_path, "%s", path.c_str());
        r.cp_fd = kCpFd;
        r.dp_fd = kDpFd;
        r.sync_mode = 1;
        r.hb_interval = 10;
        r.hb_recv_timeout = 2;
        r.hb_recv_retry = 8;
        r.hb_port = 29031;
        r.ack2port = 29071;
        r.connect_timeout = 10;
        r.send_timeout = 30;
        r.keepalive_time = 30;
        r.keepalive_probe = 3;
        r.keepalive_interval = 1;
        r.lastupdate_delay = 5;
        r.ack_timeout = 100;
        r.receive_normal_timeout = 100;
        r.ip_version = 4;
        r.mdc_cnt = 1;
        r.isCurrent = 1;
        r.compress_type = 1;
        const uint8_t own[4] = {198, 18, 1, 1}, peer[4] = {198, 18, 1, 2};
        std::memcpy(r.mdc_list[0].own_ip + 12, own, 4);
        std::memcpy(r.mdc_list[0].other_ip + 12, peer, 4);
    }
};
static_assert(sizeof(NmpInit) == 1240, "call 102 with two MDCs");

inline PG_DRIVER_NETWORK_INFO network_info(int interval = 100, int cachenum = 256) {
    PG_DRIVER_NETWORK_INFO r{};
    r.magic = PG_DRIVER_MAGIC;
    r.remote_bitmap_write_timeout = interval;
    r.max_cachenum = cachenum;
    r.driver_adj.queue_limits_method = 1;
    return r;
}

// The driver loaded with NMP5 and NMP7; NMP5 on its own DP and CP.
class World : public ::testing::Test {
  protected:
    void TearDown() override {
        mkuser::unload();
        mkuser::clear_faults();
        mkuser::log_clear();
        dp.reset();
        cp.reset();
    }

    // The last line of "/proc/mirkerninner" for the only NMP.
    std::string inner_status() {
        const std::string text = mkuser::proc_text("mirkerninner");
        const auto end = text.rfind('\n');
        const auto start = text.rfind('\n', end - 1);
        return text.substr(start + 1, end - start - 1);
    }

    // What bring_up sends in call 101.
    PG_DRIVER_NETWORK_INFO net_info = network_info();

    // Loads, sends 101, makes DP and CP and sends 102 (edited by `edit`) for NMP5.
    int bring_up(int cp_sector = 512, long dp_bytes = 64L << 20,
                 const std::function<void(NmpInit&)>& edit = {}) {
        mkuser::drop_echo(true);  // no peer: the heartbeat finds none only after its tries
        EXPECT_EQ(mkuser::load({{5, 7}}), 0);
        auto net = net_info;
        EXPECT_EQ(call(5, MIRKERN_NETWORK_INIT, net), 0);
        EXPECT_EQ(net.error, PG_DRV_OK);
        dp = std::make_unique<Disk>("/tmp/dp5.img", dp_bytes, 512);
        cp = std::make_unique<Disk>("/tmp/cp5.img", 4L << 20, cp_sector);
        if (dp->fd < 0 || cp->fd < 0) {
            ADD_FAILURE() << "no loop devices";
            return -1;
        }
        caller.fds = {{kCpFd, cp->fd}, {kDpFd, dp->fd}};
        NmpInit init(*dp, *cp, "/dev/NMP5");
        if (edit) edit(init);
        call(5, MIRKERN_NMP_INIT, init, caller);
        return init.r.error;
    }

    // bring_up, then the size call and the I/O port opened: local writes go through.
    void open_for_writes(int cp_sector = 512, long dp_bytes = 64L << 20, uint64_t size_kb = 0) {
        ASSERT_EQ(bring_up(cp_sector, dp_bytes), PG_DRV_OK);
        PG_DRIVER_NMP_SIZE size{};
        size.nmp_size = size_kb ? size_kb : static_cast<uint64_t>(dp_bytes / 1024);
        size.bmp_blksize = 64;
        ASSERT_EQ(call(5, MIRKERN_SET_NMP_SIZE, size), 0);
        ASSERT_EQ(size.error, PG_DRV_OK);
        ports(MIRKERN_OPEN_DRV_PORT, PG_PORT_IO);
    }

    // bring_up with NMP5's MDC from 127.0.0.1 to 127.0.0.2 on `port` (a send time-out of
    // `send_timeout` s when not 0), then the size call and the communication port opened.
    void open_to_loopback_peer(int port, int send_timeout = 0) {
        ASSERT_EQ(bring_up(512, 64L << 20,
                           [&](NmpInit& init) {
                               init.r.port = port;
                               if (send_timeout) init.r.send_timeout = send_timeout;
                               std::memset(init.r.mdc_list[0].own_ip, 0, 16);
                               std::memset(init.r.mdc_list[0].other_ip, 0, 16);
                               const uint8_t own[4] = {127, 0, 0, 1}, other[4] = {127, 0, 0, 2};
                               std::memcpy(init.r.mdc_list[0].own_ip + 12, own, 4);
                               std::memcpy(init.r.mdc_list[0].other_ip + 12, other, 4);
                           }),
                  PG_DRV_OK);
        PG_DRIVER_NMP_SIZE size{};
        size.nmp_size = 64 << 10;
        size.bmp_blksize = 64;
        ASSERT_EQ(call(5, MIRKERN_SET_NMP_SIZE, size), 0);
        ASSERT_EQ(size.error, PG_DRV_OK);
        ASSERT_EQ(ports(MIRKERN_OPEN_DRV_PORT, PG_PORT_COM), PG_DRV_OK);
    }

    int ports(unsigned cmd, int flag) {
        PG_DRIVE_PORT_OPERATE p{};
        p.flag = flag;
        call(5, cmd, p);
        return p.error;
    }

    int write(uint64_t sector, std::vector<uint8_t> data) {
        return mkuser::io(5, true, sector, {std::span<uint8_t>(data)});
    }

    // The driver's sync flag word (call 66), and the agent's word once a lost peer is known
    // stale (call 67 with the request bit): writes held back for want of it go on.
    int32_t sync_word() {
        PG_DRIVER_NMP_SYNC_FLAG f{};
        call(5, MIRKERN_GET_NMP_SYNC_FLAG, f);
        return f.flag;
    }
    void let_go() {
        PG_DRIVER_NMP_SYNC_FLAG f{0, (sync_word() & ~kHeldBit) | kGoBit};
        call(5, MIRKERN_SET_NMP_SYNC_FLAG, f);
    }
    static constexpr int32_t kHeldBit = 0x200, kGoBit = 0x400;

    // Waits until the CP byte holds `value` (bitmap writes are the writer thread's).
    bool cp_byte_becomes(uint64_t offset, uint8_t value) {
        return testwait::eventually([&] { return cp->byte(offset) == value; });
    }

    mkuser::Caller caller;
    std::unique_ptr<Disk> dp, cp;
};

}  // namespace mkworld
