// moxping's command line: "-c N" (N >= 1) and then one or more targets, nothing else.
// Every caller passes the target last, so a target that looks like an option is refused
// instead of being read as one.
#include <charconv>

#include "cs_text.h"
#include "ping.h"

namespace moxping {

std::optional<Request> parse_args(const std::vector<std::string>& args, std::string& error) {
    if (args.size() < 2 || args[0] != "-c") {
        error = "usage: moxping -c count target...";
        return std::nullopt;
    }
    Request req;
    const std::string& count = args[1];
    const std::optional<int> rounds = cs::parse_int(count);
    if (rounds) req.rounds = *rounds;
    if (!rounds || req.rounds < 1) {
        error = "invalid count: " + count;
        return std::nullopt;
    }
    for (size_t i = 2; i < args.size(); ++i) {
        if (args[i].empty() || args[i][0] == '-') {
            error = "invalid target: " + args[i];
            return std::nullopt;
        }
        req.targets.push_back(args[i]);
    }
    if (req.targets.empty()) {
        error = "no target";
        return std::nullopt;
    }
    return req;
}

}  // namespace moxping
