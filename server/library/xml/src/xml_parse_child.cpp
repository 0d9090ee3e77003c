// The parser for a statically linked program. Such a program cannot load the plug-in (it
// would bring a second C library into the process), so it runs the parse in lib/moxxmlparse
// and takes the tree block back from the helper's answer.
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "cs_run.h"
#include "xml_parse.h"

namespace {

// A parse that takes this long has hung: the helper is ended and the document refused.
constexpr std::chrono::seconds kParseTimeout{60};
// Far above any settings document's tree; a longer answer is not read whole, so refused.
constexpr size_t kMaxAnswer = size_t{64} << 20;

// Beside the program's libraries, as the plug-in is for a dynamically linked one: lib/ of
// the directory above the program's own (bin/ and test-bin/ alike).
std::string helper_path() {
    char exe[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return {};
    std::string path(exe, size_t(n));
    path.erase(path.find_last_of('/') + 1);
    return path + "../lib/moxxmlparse";
}

void tell(void (*report)(const char*), const std::string& line) {
    if (report != nullptr) report((line + "\n").c_str());
}

template <typename T>
bool take(std::string_view& in, T& v) {
    if (in.size() < sizeof v) return false;
    std::memcpy(&v, in.data(), sizeof v);
    in.remove_prefix(sizeof v);
    return true;
}

}  // namespace

MOX_API int moxxml_parse_child(const char* text, size_t len, const char* name,
                               void (*report)(const char* line), char** tree, size_t* size) {
    *tree = nullptr;
    *size = 0;
    const std::string helper = helper_path();
    cs::ChildSpec spec;
    spec.path = helper;
    spec.argv = {helper, text != nullptr ? "-" : "-f", name != nullptr ? name : ""};
    spec.own_process_group = true;
    cs::RunIo io;
    io.input = text != nullptr ? std::string(text, len) : std::string();
    io.max_output = kMaxAnswer;
    const cs::PipedRun run = cs::run_piped(spec, kParseTimeout, io);
    // A caller that ignores SIGCHLD (inherited from whoever started this program) leaves
    // the helper's end unknown: then its answer, whole or not, decides.
    const cs::ChildEnd end = run.result.end;
    if (end == cs::ChildEnd::not_started) {
        tell(report, "cannot run " + helper + ": " + std::strerror(run.result.value));
        return MOXXML_PARSE_REFUSED;
    }
    if (end != cs::ChildEnd::wait_failed && !run.result.ok()) {
        tell(report, helper + " failed (" + std::to_string(run.result.value) + ")");
        return MOXXML_PARSE_REFUSED;
    }
    std::string_view in = run.out;
    int32_t rc = 0;
    if (in.substr(0, sizeof kParseFrameMagic) != std::string_view(kParseFrameMagic, 4)) {
        tell(report, helper + " gave no answer");
        return MOXXML_PARSE_REFUSED;
    }
    in.remove_prefix(sizeof kParseFrameMagic);
    bool whole = take(in, rc);
    for (uint32_t n = 0; whole && take(in, n) && n != kParseFrameEnd;) {
        if (in.size() < n) {
            whole = false;
            break;
        }
        if (report != nullptr) report(std::string(in.substr(0, n)).c_str());
        in.remove_prefix(n);
    }
    uint64_t bytes = 0;
    whole = whole && take(in, bytes) && in.size() == bytes;
    if (!whole) {
        tell(report, helper + " gave a broken answer");
        return MOXXML_PARSE_REFUSED;
    }
    if (rc != MOXXML_PARSE_TREE) return rc == MOXXML_PARSE_EMPTY ? rc : MOXXML_PARSE_REFUSED;
    *tree = static_cast<char*>(std::malloc(bytes > 0 ? bytes : 1));
    if (*tree == nullptr) return MOXXML_PARSE_REFUSED;
    std::memcpy(*tree, in.data(), bytes);
    *size = bytes;
    return MOXXML_PARSE_TREE;
}
