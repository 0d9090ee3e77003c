// The sample pipe's descriptors: the reader's FIFO, its receive with one 10-second budget
// and its recovery, and the writer's one-record write. The record text itself is handled in
// rdcomu_text.cpp.
//
// A stop of the reader must not wait out the receive's budget or the recovery's pauses: an
// eventfd made at init and raised by rdcomu_wake is watched beside the pipe, and once raised
// every later receive ends at once until the next init.
//
// The receive reads no more than the receive area can still take. When the next record would
// not fit whole, the receive returns what it has; a record already cut by the read is kept
// for the next receive, and the rest stays in the FIFO, so nothing is dropped.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>

#include "moxxml.h"
#include "rdcomu_text.h"

namespace {

constexpr size_t kCap = RDCOMU_AREA_SIZE;

// Per process; the daemon uses it from its data thread only.
struct State {
    int rdcomu_pipe_handler = -1;
    std::string recv_data;  // complete records, one per line
    std::string pending;    // a record cut by the last read of a receive that stopped early
    char pipe_path[4111] = {};
} g;

// Read by the stop path of another thread, hence atomic; made before the reader's thread
// starts and closed only by rdcomu_fini after it has been joined.
std::atomic<int> wake_fd{-1};

bool woken() {
    const int fd = wake_fd.load();
    if (fd < 0) return false;
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

// Waits for the pipe (or only the wake-up, for fd -1) up to `ms`: the poll's result, or
// -2 when a stop was asked for.
int wait_ready(int fd, long long ms) {
    pollfd p[2] = {{fd, POLLIN, 0}, {wake_fd.load(), POLLIN, 0}};
    const int ready = ::poll(p, 2, static_cast<int>(std::max<long long>(ms, 0)));
    if (ready > 0 && (p[1].revents & POLLIN) != 0) return -2;
    return ready;
}

int with_errno(int code, int error) {
    return code | ((error & 0xffff) << 16);
}

int build_path() {
    char inst[4096] = {};
    const int ret = xmllib_get_installpath(inst, sizeof inst);
    if (ret != 0) return ret;
    std::snprintf(g.pipe_path, sizeof g.pipe_path, "%s/%s/%s", inst, "tmp", "moxrd_pipe");
    return 0;
}

int open_reader() {
    return ::open(g.pipe_path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
}

// Empties the pipe after a failed receive, so that the next one starts at a record's start.
int recover() {
    char scratch[kCap];
    // The new descriptor is open before the old one closes, so that the pipe never lacks a
    // reader and a writer's open does not fail meanwhile.
    const int fresh = open_reader();
    if (g.rdcomu_pipe_handler >= 0) ::close(g.rdcomu_pipe_handler);
    g.rdcomu_pipe_handler = fresh;
    int kept = 0;
    for (int round = 0; round < 3; ++round) {
        if (g.rdcomu_pipe_handler >= 0) {
            errno = 0;
            ssize_t n = 0;
            do {
                n = ::read(g.rdcomu_pipe_handler, scratch, sizeof scratch);
            } while (n > 0);
            kept = n == 0 ? 0 : errno;
            if (n == 0) break;
            if (kept != EAGAIN) {
                ::close(g.rdcomu_pipe_handler);
                g.rdcomu_pipe_handler = -1;
            }
        }
        if (kept != EAGAIN && g.rdcomu_pipe_handler < 0) g.rdcomu_pipe_handler = open_reader();
        int ready = 0;
        do {
            ready = wait_ready(-1, 5000);
        } while (ready < 0 && errno == EINTR);
        if (ready == -2) break;
    }
    g.recv_data.clear();
    g.pending.clear();
    return with_errno(1, kept);
}

}  // namespace

int rdcomu_init(void) {
    g.recv_data.clear();
    g.pending.clear();
    if (const int ret = build_path(); ret != 0) return with_errno(2, ret);
    struct stat st {};
    if (::lstat(g.pipe_path, &st) == 0) ::unlink(g.pipe_path);
    if (::mkfifo(g.pipe_path, 0660) != 0) return with_errno(3, errno);
    g.rdcomu_pipe_handler = open_reader();
    if (g.rdcomu_pipe_handler < 0) {
        const int error = errno;
        ::unlink(g.pipe_path);
        return with_errno(4, error);
    }
    const int fresh = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fresh < 0) {
        const int error = errno;
        ::close(g.rdcomu_pipe_handler);
        g.rdcomu_pipe_handler = -1;
        ::unlink(g.pipe_path);
        return with_errno(4, error);
    }
    if (const int old = wake_fd.exchange(fresh); old >= 0) ::close(old);
    return 0;
}

void rdcomu_wake(void) {
    if (const int fd = wake_fd.load(); fd >= 0) {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(fd, &one, sizeof one);
    }
}

int rdcomu_fini(void) {
    if (const int old = wake_fd.exchange(-1); old >= 0) ::close(old);
    struct stat st {};
    if (g.pipe_path[0] == '\0' || ::lstat(g.pipe_path, &st) != 0) return 0;
    if (g.rdcomu_pipe_handler >= 0) ::close(g.rdcomu_pipe_handler);
    g.rdcomu_pipe_handler = -1;
    if (::unlink(g.pipe_path) != 0) return with_errno(1, errno);
    return 0;
}

int rdcomu_recv(void) {
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::seconds(RDCOMU_RECV_TIMEOUT_SEC);
    std::string carry = std::move(g.pending);
    g.pending.clear();
    char buf[kCap];
    while (true) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
        const int ready = woken() ? -2 : wait_ready(g.rdcomu_pipe_handler, left);
        if (ready == 0 || ready == -2) {
            g.recv_data.clear();
            g.pending = std::move(carry);
            return 5;
        }
        if (ready < 0) {
            if (errno == EINTR) continue;
            return recover();
        }
        const size_t room = kCap - 1 - g.recv_data.size();
        if (carry.size() >= room) {
            // The area is full up to a record cut by the read: that record waits for the
            // next receive. A record longer than the whole area can never be completed.
            if (g.recv_data.empty()) return recover();
            g.pending = std::move(carry);
            return 0;
        }
        const size_t want = room - carry.size();
        const ssize_t n = ::read(g.rdcomu_pipe_handler, buf, want);
        if (n <= 0) return recover();
        const std::string text = carry + std::string(buf, static_cast<size_t>(n));
        switch (rdcomu::walk_records(text, carry, g.recv_data, kCap)) {
            case rdcomu::Walk::bad:
                return recover();
            case rdcomu::Walk::no_field:
                return 1;
            case rdcomu::Walk::done:
                if (carry.empty()) return 0;
                break;
        }
    }
}

unsigned int rdcomu_get_data_num(void) {
    return static_cast<unsigned int>(std::count(g.recv_data.begin(), g.recv_data.end(), '\n'));
}

int rdcomu_get_data(RDCOMU_RECV_DATA* recv, int datanum) {
    const bool ok =
        recv != nullptr && datanum >= 0 && rdcomu::parse_records(g.recv_data, recv, datanum);
    g.recv_data.clear();
    return ok ? 0 : 1;
}

int rdcomu_trans(time_t datetime, double sys_cpu_util, unsigned int sys_mem_total,
                 unsigned int sys_mem_free) {
    char inst[4096] = {};
    if (xmllib_get_installpath(inst, sizeof inst) != 0) return 1;
    char path[4111];
    std::snprintf(path, sizeof path, "%s/%s/%s", inst, "tmp", "moxrd_pipe");
    const int fd = ::open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return 1;
    const std::string record =
        rdcomu::format_record(datetime, sys_cpu_util, sys_mem_total, sys_mem_free);
    const ssize_t n = record.empty() ? 0 : ::write(fd, record.data(), record.size());
    ::close(fd);
    return n > 0 ? 0 : 1;
}
