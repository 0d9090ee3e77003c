// A stand-in BMC for tests, installed behind libmoxbmc's device interface. It plays the
// device nodes that exist, records every request exactly as the library handed it to the
// driver, and answers from a script: an answer's bytes, or a failure of the send, of the
// wait (EINTR or another error, any number of times), of readability or of the receive.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace bmc_standin {

struct Request {
    int addr_type = 0;
    int channel = 0;
    int lun = 0;
    unsigned addr_len = 0;
    long msgid = 0;
    int netfn = 0;
    int cmd = 0;
    std::vector<uint8_t> data;
};

struct Reply {
    std::vector<uint8_t> answer = {0x00};  // completion code first
    int send_errno = 0;                    // the send control call fails with this
    std::vector<int> wait_errnos;          // failed waits before the one that succeeds
    bool not_readable = false;             // the wait returns without the device readable
    int receive_errno = 0;                 // the receive control call fails with this
    // The wait never sees an answer, as a BMC that stopped answering: it blocks in poll
    // until the thread's stop descriptor (bmc_wait_stop_fd) is readable, then fails with
    // ECANCELED; without one it blocks for good.
    bool hang = false;
};

class StandIn {
  public:
    StandIn();   // installs itself; only one at a time
    ~StandIn();  // restores the kernel driver
    StandIn(const StandIn&) = delete;
    StandIn& operator=(const StandIn&) = delete;

    // Device nodes that open; every other path fails with ENOENT.
    void set_nodes(std::set<std::string> nodes) { nodes_ = std::move(nodes); }
    // Replies for the next requests, in order; without one the BMC answers {0x00}.
    void script(Reply reply) { replies_.push_back(std::move(reply)); }
    // Chooses each reply from the request instead (the scripted replies are then unused).
    void respond_with(std::function<Reply(const Request&)> responder) {
        responder_ = std::move(responder);
    }

    const std::vector<Request>& requests() const { return requests_; }
    const std::vector<std::string>& open_attempts() const { return open_attempts_; }
    int open_descriptors() const { return static_cast<int>(open_fds_.size()); }
    int waits() const { return waits_; }

    // Entry points of the device interface.
    int open_dev(const char* path);
    int close_dev(int fd);
    int ioctl_dev(int fd, unsigned long request, void* arg);
    int wait_dev(int fd, int* readable);

  private:
    std::set<std::string> nodes_;
    std::deque<Reply> replies_;
    std::function<Reply(const Request&)> responder_;
    std::vector<Request> requests_;
    std::vector<std::string> open_attempts_;
    std::set<int> open_fds_;
    int next_fd_ = 1000;
    int waits_ = 0;
    int silent_[2] = {-1, -1};  // a pipe nobody writes: what a hanging wait polls
    Reply current_;
    bool pending_ = false;
};

}  // namespace bmc_standin
