// moxping's pieces: the command line, the resolved targets and the echo exchange.
//
// The command line is parsed into rounds and target texts (ping_args.cpp), the targets are
// resolved to socket addresses, and ping_icmp.cpp sends one echo request per target and
// round over a raw ICMP/ICMPv6 socket (root) or the ICMP datagram socket, and matches
// replies by identifier, sequence and source.
#pragma once

#include <sys/socket.h>

#include <optional>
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

// Sends echo rounds one second apart and returns the exit status: 0 at the first reply,
// 1 after `rounds` silent rounds, 2 when no socket can be opened.
int ping_targets(const std::vector<Target>& targets, int rounds);

}  // namespace moxping
