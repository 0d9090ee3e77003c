// Who is at the other end of a socket when that end is on this host. Daemons that serve the
// cluster's servers also answer loopback and this host's own addresses, which any local
// user can reach; only the kernel's socket tables say which user owns the other end.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <optional>

namespace cs {

enum class PeerKind {
    remote,      // another host
    local_root,  // this host, a socket owned by uid 0
    local_user,  // this host, any other owner, or a socket no longer there or connected
};

// The peer of a connected TCP socket. Loopback and the addresses of this host's interfaces
// are local; a local peer counts as root while the kernel keeps its socket with uid 0 as
// owner, established or closing (a time-wait entry has no owner and never counts).
PeerKind tcp_peer_kind(int fd);

// The owner of this host's UDP socket that sent from `from` (bound to its port, and to its
// address or the wildcard); nullopt when there is none.
std::optional<uid_t> udp_sender_uid(const sockaddr* from);

// Loopback or an address of one of this host's interfaces (IPv4-mapped IPv6 as IPv4): what
// the kernel routes locally.
bool is_local_address(const sockaddr* addr);

}  // namespace cs
