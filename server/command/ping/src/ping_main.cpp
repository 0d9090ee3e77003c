// moxping: pings every target once a second, at most N rounds; exit 0 at the first reply,
// 1 when all rounds stayed silent, 2 without a verdict.
#include <cstdio>

#include "ping.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    std::string error;
    auto req = moxping::parse_args(args, error);
    if (!req) {
        std::fprintf(stderr, "moxping: %s\n", error.c_str());
        return moxping::exit_no_verdict;
    }
    std::vector<moxping::Target> targets;
    for (const auto& text : req->targets) {
        auto target = moxping::resolve_target(text);
        if (!target) {
            std::fprintf(stderr, "moxping: unknown host %s\n", text.c_str());
            return moxping::exit_no_verdict;
        }
        targets.push_back(*target);
    }
    return moxping::ping_targets(targets, req->rounds);
}
