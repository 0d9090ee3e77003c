// Taking the senders' spool files (the hand-over is described in event_spool.h of the log
// library): the directory is watched, and a file that appeared is taken once the records
// that were queued on the socket before it are in.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "cs_fd.h"
#include "event.h"
#include "event_spool.h"

using event_deliver = std::function<void(EVENTC_LOG_INFO&, const event_sender&)>;

class event_spool {
  public:
    // Makes the directory below the install path (mode 0700, only root's files are taken)
    // and watches it; false when either fails, and nothing is then taken.
    bool open(const std::string& instpath);
    // Readable when a file arrives (for the receiver's wait); -1 when not open.
    int wake_fd() const { return watch_.get(); }
    // True when a file arrived since the last look (and at the first look).
    bool due();
    // Reads the files whose senders held their lock at the take, when they let go.
    void retry(const event_deliver& deliver);
    // The files there now.
    std::vector<std::string> list() const;
    // Takes the named files: each one's records in order, then a line for what it lost.
    void take(const std::vector<std::string>& names, const event_deliver& deliver);

  private:
    struct taken_file {
        cs::UniqueFd fd;
        uid_t owner;
        bool tried;  // its lock was tried before
    };
    void read_out(taken_file& file, const event_deliver& deliver);

    cs::UniqueFd dir_;
    cs::UniqueFd watch_;
    bool look_ = false;
    // Unlinked, but the sender held its lock: read once it has let go, before any
    // receive (its sender writes into it until then).
    std::vector<taken_file> unread_;
};

// How many datagrams the socket's queue can hold at most: the queue is read that far
// before a file is taken, so what its sender sent before spooling comes first.
int event_socket_queue_bound();
