// The stream sockets a check opened, found by what the process holds before the check and
// at its give-up. A client library's blocking call (a connect to a server that never
// answers, a read of a reply that never comes) retries its interrupted waits and keeps
// its own time-outs; shutting its connection down is the one wake-up every library
// heeds: the connect fails, the read sees the end, and the check comes back to be joined.
// The sockets stay open for the library to close.
#pragma once

#include <sys/types.h>

#include <vector>

namespace dba {

struct SocketId {
    int fd;
    ino_t inode;  // a number closed and taken again during the check is another socket
    bool operator==(const SocketId&) const = default;
};

// The stream sockets open in the process now.
std::vector<SocketId> stream_sockets();

// Shuts down, both ways, every stream socket open now that is not in `before`; returns
// how many.
int shut_down_new_sockets(const std::vector<SocketId>& before);

}  // namespace dba
