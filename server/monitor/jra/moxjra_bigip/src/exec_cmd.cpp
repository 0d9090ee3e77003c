#include "exec_cmd.h"

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "cs_run.h"

namespace {

constexpr std::string_view kMarker = "The percent of the load is \"";
constexpr size_t kLineMax = 1023;

// No time-out is a very long one: run_piped always takes a bound.
std::chrono::milliseconds limit(int seconds) {
    if (seconds <= 0) return std::chrono::hours(24 * 365);
    return std::chrono::seconds(seconds);
}

long leading_number(std::string_view s) {
    std::string t(s);
    return std::strtol(t.c_str(), nullptr, 10);
}

}  // namespace

int parseRatio(std::string_view output, int* load) {
    if (load == nullptr) return 99;
    size_t pos = 0;
    while (pos < output.size()) {
        // A line as fgets with a 1024-byte buffer reads it: its newline included, a longer
        // line in pieces.
        size_t end = output.find('\n', pos);
        end = end == std::string_view::npos ? output.size() : end + 1;
        if (end - pos > kLineMax) end = pos + kLineMax;
        const std::string_view line = output.substr(pos, end - pos);
        pos = end;
        const size_t at = line.find(kMarker);
        if (at == std::string_view::npos) continue;
        const std::string_view rest = line.substr(at);
        if (rest.size() < kMarker.size() + 2) return 99;
        const size_t close = rest.find('"', kMarker.size());
        if (close == std::string_view::npos) return 5;
        *load =
            static_cast<int>(leading_number(rest.substr(kMarker.size(), close - kMarker.size())));
        return 0;
    }
    return 5;
}

int setTargetRatio(const std::string& script, int timeout) {
    int load = 0;
    cs::ChildSpec spec;
    spec.path = script;
    spec.argv = {script, "weight"};
    spec.own_process_group = true;
    const cs::PipedRun run = cs::run_piped(spec, limit(timeout));
    if (run.result.end == cs::ChildEnd::not_started) return 0;
    // A marker line written before the time-out counts, as it was read while the script
    // still ran.
    if (parseRatio(run.out, &load) != 0) return 0;
    return load;
}

int recovery_Action(const std::string& cmdline, int timeout) {
    if (cmdline.size() > kLineMax) return EXEC_SIGNAL;
    cs::ChildSpec spec = cs::shell_spec(cmdline);
    spec.own_process_group = true;
    cs::RunIo io;
    io.keep_output = true;
    const cs::PipedRun run = cs::run_piped(spec, limit(timeout), io);
    switch (run.result.end) {
        case cs::ChildEnd::exited:
            return run.result.value == 0 ? EXEC_OK : EXEC_EXIT;
        case cs::ChildEnd::timed_out:
            return EXEC_TIMEOUT;
        case cs::ChildEnd::signalled:
        case cs::ChildEnd::not_started:
            return EXEC_SIGNAL;
        default:
            return 99;
    }
}
