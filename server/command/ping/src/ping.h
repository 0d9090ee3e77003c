// moxping's pieces: the command line, the resolved targets and the echo exchange.
//
// The command line is parsed into rounds and target texts (ping_args.cpp), the targets are
// resolved to socket addresses, and ping_icmp.cpp sends one echo request per target and
// round over a raw ICMP/ICMPv6 socket (root) or the ICMP datagram socket, and matches
// replies by identifier, sequence and source.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace moxping {

inline constexpr int exit_answered = 0;
inline constexpr int exit_silent = 1;
inline constexpr int exit_no_verdict = 2;

struct Request {
    int rounds = 0;
    std::vector<std::string> targets;
};

// The command line after argv[0]; nothing on bad usage, with the reason in `error`.
std::optional<Request> parse_args(const std::vector<std::string>& args, std::string& error);

struct Target {
    std::string text;  // as given on the command line
    sockaddr_storage addr{};
    socklen_t addr_len = 0;
};

// Resolves a literal or a name to its first address; nothing when it has none.
std::optional<Target> resolve_target(const std::string& text);

// What a received datagram must match to count as a reply: the socket's family, whether
// the socket hands over the IP header first (raw ICMP), our identifier and the last
// sequence number sent.
struct ReplyFilter {
    int family;
    bool ip_header;
    uint16_t id;
    int last_seq;
};

// The target a datagram from `from` answers, with its sequence and ICMP length, or null.
const Target* match_reply(std::span<const uint8_t> datagram, const sockaddr_storage& from,
                          const ReplyFilter& filter, const std::vector<Target>& targets,
                          uint16_t& seq, ssize_t& icmp_len);

// Sends echo rounds one second apart and returns the exit status: 0 at the first reply,
// 1 after `rounds` silent rounds, 2 when no socket can be opened.
int ping_targets(const std::vector<Target>& targets, int rounds);

}  // namespace moxping
