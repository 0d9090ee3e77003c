#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>

#include "cs_fd.h"
#include "cs_io.h"
#include "sim_wire.h"

namespace mksim {

namespace {

// The header with the descriptors alongside its first byte.
bool send_header(int fd, const Header& h, std::span<const int> fds) {
    if (fds.empty()) return true;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFds)] = {};
    iovec iov{const_cast<Header*>(&h), sizeof h};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
    ssize_t sent;
    do {
        sent = sendmsg(fd, &msg, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return sent == static_cast<ssize_t>(sizeof h);
}

}  // namespace

namespace {

cs::UniqueFd connect_to(const std::string& path) {
    cs::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (!fd || path.size() >= sizeof addr.sun_path) return {};
    // A request of up to 1 MiB leaves in one go: at the default send buffer (208 KiB) it
    // crossed in five rounds, the client and the simulator waking each other for each.
    const int sndbuf = static_cast<int>(kMaxPayload);
    setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
    std::memcpy(addr.sun_path, path.c_str(), path.size());
    if (connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return {};
    return fd;
}

// One request and its answer on a connected socket. `answered` tells whether any of the
// answer came: before that, a connection the simulator had already closed is told apart
// from a request it failed.
bool exchange(int fd, const Header& h, std::span<const uint8_t> payload, int32_t& result,
              std::vector<uint8_t>& data, std::span<const int> fds, bool& answered) {
    answered = false;
    const cs::IoLimits limits{cs::deadline_in(std::chrono::seconds(120)), 0, nullptr};
    Answer answer{};
    const std::vector<int32_t> numbers(fds.begin(), fds.end());
    if ((fds.empty() ? !cs::write_all(fd, &h, sizeof h, limits).ok() : !send_header(fd, h, fds)) ||
        !cs::write_all(fd, numbers.data(), numbers.size() * sizeof(int32_t), limits).ok() ||
        !cs::write_all(fd, payload.data(), payload.size(), limits).ok())
        return false;
    const cs::IoOutcome got = cs::read_exact(fd, &answer, sizeof answer, limits);
    answered = got.done > 0;
    if (!got.ok() || answer.magic != kMagic || answer.len > kMaxPayload) return false;
    data.resize(answer.len);
    result = answer.result;
    return cs::read_exact(fd, data.data(), data.size(), limits).ok();
}

}  // namespace

bool ask(const std::string& path, const Header& h, std::span<const uint8_t> payload,
         int32_t& result, std::vector<uint8_t>& data, std::span<const int> fds) {
    if (fds.size() != h.nfds || fds.size() > kMaxFds) return false;
    cs::UniqueFd fd = connect_to(path);
    bool answered;
    return fd && exchange(fd.get(), h, payload, result, data, fds, answered);
}

bool Connection::ask(const Header& h, std::span<const uint8_t> payload, int32_t& result,
                     std::vector<uint8_t>& data) {
    if (h.nfds != 0) return false;
    const bool reused = static_cast<bool>(fd_);
    if (!fd_) fd_ = connect_to(path_);
    if (!fd_) return false;
    bool answered;
    if (exchange(fd_.get(), h, payload, result, data, {}, answered)) return true;
    fd_.reset();
    // A kept connection may have outlived its simulator (stopped, or replaced by a new
    // one at the same path): the request is tried once more on a fresh connection.
    if (!reused || answered) return false;
    fd_ = connect_to(path_);
    if (fd_ && exchange(fd_.get(), h, payload, result, data, {}, answered)) return true;
    fd_.reset();
    return false;
}

}  // namespace mksim
