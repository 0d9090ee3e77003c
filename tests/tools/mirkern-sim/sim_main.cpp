// mirkern-sim: the mirror driver's core and user layer as one process per simulated
// server, loaded with the module's parameters. Its Unix socket serves numbered control
// calls, sector reads and writes and the status files (sim_proto.h); its log file holds
// the driver's lines as `dmesg -r` shows them. SIGTERM, or the unload request, unloads
// the driver in order and ends the process; a panic ends it with status 70.
//
//   mirkern-sim --socket PATH --log PATH [g_mirkern_major=N] [nmp_minor=M,...]
//               [g_nmp_count=N]
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "cs_fd.h"
#include "cs_io.h"
#include "sim_proto.h"

namespace {

std::atomic<bool> stopping{false};
volatile sig_atomic_t signalled = 0;

void on_signal(int) {
    signalled = 1;
}

bool parse_int(std::string_view text, int& out) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size();
}

bool parse_params(int argc, char** argv, mkuser::LoadParams& params, std::string& socket_path,
                  std::string& log_path) {
    for (int i = 1; i < argc; i++) {
        const std::string_view a = argv[i];
        if ((a == "--socket" || a == "--log") && i + 1 < argc) {
            (a == "--socket" ? socket_path : log_path) = argv[++i];
        } else if (a.starts_with("g_mirkern_major=")) {
            if (!parse_int(a.substr(16), params.major)) return false;
        } else if (a.starts_with("g_nmp_count=")) {
            if (!parse_int(a.substr(12), params.nmp_count)) return false;
        } else if (a.starts_with("nmp_minor=")) {
            std::string_view list = a.substr(10);
            while (!list.empty()) {
                const auto comma = list.find(',');
                int minor = 0;
                if (!parse_int(list.substr(0, comma), minor) || params.minors.size() >= 16)
                    return false;
                params.minors.push_back(minor);
                list = comma == std::string_view::npos ? "" : list.substr(comma + 1);
            }
        } else {
            return false;
        }
    }
    return !socket_path.empty() && !log_path.empty();
}

// The header, with any descriptors sent along with its first bytes.
bool receive_header(int fd, uint8_t (&header)[sizeof(mksim::Header)], std::vector<int>& fds) {
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * mksim::kMaxFds)];
    iovec iov{header, sizeof header};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t got;
    do {
        got = recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
    } while (got < 0 && errno == EINTR);
    if (got <= 0) return false;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        const size_t n = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < n; i++) {
            int received;
            std::memcpy(&received, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
            fds.push_back(received);
        }
    }
    if (msg.msg_flags & MSG_CTRUNC) return false;
    const size_t rest = sizeof header - static_cast<size_t>(got);
    cs::IoLimits limits{cs::deadline_in(std::chrono::seconds(10)), 0, &stopping};
    return rest == 0 || cs::read_exact(fd, header + got, rest, limits).ok();
}

void serve_connection(int fd) {
    ucred cred{};
    socklen_t cred_len = sizeof cred;
    mkuser::Caller caller;
    caller.admin = getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &cred_len) == 0 && cred.uid == 0;
    caller.pid = cred.pid;
    // One payload buffer for the connection's life: a fresh 1 MiB for each write would be
    // mapped, faulted in page by page and unmapped again every time.
    std::vector<uint8_t> payload;
    for (;;) {
        uint8_t raw[sizeof(mksim::Header)];
        std::vector<int> received;
        const bool got = receive_header(fd, raw, received);
        std::vector<cs::UniqueFd> owned;
        for (int r : received) owned.emplace_back(r);
        if (!got) return;
        const auto header = mksim::parse_header(raw);
        if (!header || received.size() != header->nfds) return;  // not our protocol: hang up
        cs::IoLimits limits{cs::deadline_in(std::chrono::seconds(10)), 0, &stopping};
        std::vector<int32_t> numbers(header->nfds);
        payload.resize(header->len);
        if (!cs::read_exact(fd, numbers.data(), numbers.size() * sizeof(int32_t), limits).ok() ||
            !cs::read_exact(fd, payload.data(), payload.size(), limits).ok())
            return;
        caller.fds.clear();
        for (size_t i = 0; i < numbers.size(); i++) caller.fds[numbers[i]] = owned[i].get();
        const mksim::Reply reply = mksim::serve(*header, payload, caller);
        const mksim::Answer answer{mksim::kMagic, reply.result,
                                   static_cast<uint32_t>(reply.data.size()), 0};
        // The driver may hold a request far longer than its arrival may take (a synchronous
        // write waits for its ACK1 up to the ACK time-out, or for a connect to a lost peer):
        // the answer's own deadline starts once the driver has ended it.
        const cs::IoLimits answer_limits{cs::deadline_in(std::chrono::seconds(10)), 0, &stopping};
        if (!cs::write_all(fd, &answer, sizeof answer, answer_limits).ok() ||
            !cs::write_all(fd, reply.data.data(), reply.data.size(), answer_limits).ok())
            return;
        if (reply.stop) {
            stopping = true;
            return;
        }
    }
}

struct Connection {
    cs::UniqueFd fd;
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
    bool shut = false;
};

}  // namespace

int main(int argc, char** argv) {
    mkuser::LoadParams params;
    std::string socket_path, log_path;
    if (!parse_params(argc, argv, params, socket_path, log_path)) {
        std::fprintf(stderr,
                     "usage: mirkern-sim --socket PATH --log PATH [g_mirkern_major=N] "
                     "[nmp_minor=M,...] [g_nmp_count=N]\n");
        return 2;
    }
    cs::UniqueFd log(open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (!log) {
        std::perror(log_path.c_str());
        return 2;
    }
    mkuser::set_log_sink([fd = log.get()](const std::string& line) {
        const std::string text = line + "\n";
        if (write(fd, text.data(), text.size()) < 0) {
            // the log is best effort; the driver goes on
        }
    });
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    // The driver takes a private copy of every write, 1 MiB at a time: above glibc's mapping
    // threshold each copy would be a fresh mapping, faulted in page by page and unmapped
    // again. Kept on the heap, the driver's layer hands the same buffer to the next write.
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    if (const int r = mkuser::load(params); r < 0) return -r;

    // The socket is bound under a name of its own and moved to its path once it listens:
    // clients (the tests, the insmod stand-in) take the path's existence for readiness,
    // and a connect between bind and listen would be refused.
    const std::string fresh = socket_path + ".new";
    cs::UniqueFd listener(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    struct stat own {};
    if (!listener || fresh.size() >= sizeof addr.sun_path) {
        mkuser::unload();
        return 2;
    }
    std::memcpy(addr.sun_path, fresh.c_str(), fresh.size());
    unlink(fresh.c_str());
    // Any user may connect: the driver itself refuses calls of callers that are not root.
    if (bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listener.get(), 16) != 0 || chmod(fresh.c_str(), 0666) != 0 ||
        rename(fresh.c_str(), socket_path.c_str()) != 0 || stat(socket_path.c_str(), &own) != 0) {
        std::perror(socket_path.c_str());
        unlink(fresh.c_str());
        mkuser::unload();
        return 2;
    }

    std::list<Connection> connections;
    while (!stopping && !signalled) {
        pollfd p{listener.get(), POLLIN, 0};
        if (poll(&p, 1, 200) <= 0) continue;
        int fd = accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;  // EMFILE and the like pass; the next round tries again
        connections.push_back(Connection{cs::UniqueFd(fd), {}});
        connections.back().thread = std::thread([fd, done = connections.back().done] {
            serve_connection(fd);
            done->store(true);
        });
        // Finished connections are joined as new ones arrive. One whose caller hung up
        // while the driver still holds its request (a synchronous write held until the
        // agent's word) is shut down and joined once the driver has ended it: waiting for
        // it here would leave every later caller unserved, the agent that would let the
        // write go among them.
        for (auto it = connections.begin(); it != connections.end();) {
            if (it->done->load()) {
                it->thread.join();
                it = connections.erase(it);
                continue;
            }
            if (!it->shut && it->fd.get() != fd) {
                pollfd q{it->fd.get(), 0, 0};
                poll(&q, 1, 0);
                if (q.revents & (POLLHUP | POLLERR)) {
                    shutdown(it->fd.get(), SHUT_RDWR);
                    it->shut = true;
                }
            }
            ++it;
        }
    }
    stopping = true;
    for (auto& c : connections) shutdown(c.fd.get(), SHUT_RDWR);
    for (auto& c : connections)
        if (c.thread.joinable()) c.thread.join();
    // Only its own socket: a simulator started after this one may have put its own there.
    struct stat now {};
    if (stat(socket_path.c_str(), &now) == 0 && now.st_dev == own.st_dev &&
        now.st_ino == own.st_ino)
        unlink(socket_path.c_str());
    mkuser::unload();
    return 0;
}
