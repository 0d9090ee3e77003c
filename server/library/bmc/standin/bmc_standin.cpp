#include "bmc_standin.h"

#include <fcntl.h>
#include <linux/ipmi.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "moxbmc_device.h"

namespace bmc_standin {

namespace {

StandIn* active = nullptr;

int do_open(const char* path, int) {
    return active->open_dev(path);
}
int do_close(int fd) {
    return active->close_dev(fd);
}
int do_ioctl(int fd, unsigned long request, void* arg) {
    return active->ioctl_dev(fd, request, arg);
}
int do_wait(int fd, int* readable) {
    return active->wait_dev(fd, readable);
}

constexpr BMC_IPMI_DEVICE kDevice = {do_open, do_close, do_ioctl, do_wait};

}  // namespace

StandIn::StandIn() {
    active = this;
    bmc_set_ipmi_device(&kDevice);
}

StandIn::~StandIn() {
    bmc_set_ipmi_device(nullptr);
    active = nullptr;
    for (int fd : silent_)
        if (fd >= 0) close(fd);
}

int StandIn::open_dev(const char* path) {
    open_attempts_.emplace_back(path);
    if (nodes_.count(path) == 0) {
        errno = ENOENT;
        return -1;
    }
    const int fd = next_fd_++;
    open_fds_.insert(fd);
    return fd;
}

int StandIn::close_dev(int fd) {
    if (open_fds_.erase(fd) == 0) {
        errno = EBADF;
        return -1;
    }
    return 0;
}

int StandIn::ioctl_dev(int fd, unsigned long request, void* arg) {
    if (open_fds_.count(fd) == 0) {
        errno = EBADF;
        return -1;
    }
    if (request == IPMICTL_SEND_COMMAND) {
        const auto* req = static_cast<const struct ipmi_req*>(arg);
        Request r;
        struct ipmi_system_interface_addr addr;
        std::memcpy(&addr, req->addr, std::min<size_t>(sizeof addr, req->addr_len));
        r.addr_type = addr.addr_type;
        r.channel = addr.channel;
        r.lun = addr.lun;
        r.addr_len = req->addr_len;
        r.msgid = req->msgid;
        r.netfn = req->msg.netfn;
        r.cmd = req->msg.cmd;
        r.data.assign(req->msg.data, req->msg.data + req->msg.data_len);
        requests_.push_back(std::move(r));
        current_ = Reply{};
        if (responder_) {
            current_ = responder_(requests_.back());
        } else if (!replies_.empty()) {
            current_ = std::move(replies_.front());
            replies_.pop_front();
        }
        if (current_.send_errno != 0) {
            errno = current_.send_errno;
            return -1;
        }
        pending_ = true;
        return 0;
    }
    if (request == IPMICTL_RECEIVE_MSG_TRUNC) {
        auto* recv = static_cast<struct ipmi_recv*>(arg);
        if (!pending_) {
            errno = EAGAIN;
            return -1;
        }
        pending_ = false;
        if (current_.receive_errno != 0) {
            errno = current_.receive_errno;
            return -1;
        }
        const Request& sent = requests_.back();
        recv->recv_type = IPMI_RESPONSE_RECV_TYPE;
        recv->msgid = sent.msgid;
        recv->msg.netfn = static_cast<unsigned char>(sent.netfn | 1);
        recv->msg.cmd = static_cast<unsigned char>(sent.cmd);
        const size_t n = std::min<size_t>(current_.answer.size(), recv->msg.data_len);
        std::memcpy(recv->msg.data, current_.answer.data(), n);
        recv->msg.data_len = static_cast<unsigned short>(n);
        return 0;
    }
    errno = ENOTTY;
    return -1;
}

int StandIn::wait_dev(int fd, int* readable) {
    ++waits_;
    *readable = 0;
    if (open_fds_.count(fd) == 0) {
        errno = EBADF;
        return -1;
    }
    if (!current_.wait_errnos.empty()) {
        errno = current_.wait_errnos.front();
        current_.wait_errnos.erase(current_.wait_errnos.begin());
        return -1;
    }
    if (current_.not_readable) return 0;
    if (current_.hang) {
        if (silent_[0] < 0 && pipe2(silent_, O_CLOEXEC) != 0) return -1;
        const int stop = bmc_wait_stop_fd();
        struct pollfd pfd[2] = {{silent_[0], POLLIN, 0}, {stop, POLLIN, 0}};
        while (poll(pfd, stop >= 0 ? 2 : 1, -1) < 0 && errno == EINTR) {
        }
        errno = ECANCELED;
        return -1;
    }
    *readable = pending_ ? 1 : 0;
    return *readable;
}

}  // namespace bmc_standin
