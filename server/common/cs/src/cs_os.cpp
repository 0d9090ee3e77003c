// OS description and release: lsb_release, else /etc/os-release, once (see cs_os.h).
#include "cs_os.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <system_error>

#include "cs_run.h"

namespace cs {
namespace {

// Runs lsb_release twice, for description and release, and falls back to the os-release file only
// for an answer whose program could not be found. A program that ran but failed leaves its value
// unset rather than taking the file's. The process-wide identity is worked out on first use and
// then kept, so later changes to the system are not seen.
constexpr size_t value_max = 255;

void strip_quotes(std::string& v) {
    if (!v.empty() && v.front() == '"') v.erase(0, 1);
    if (!v.empty() && v.back() == '"') v.pop_back();
}

OsQuery ask(const std::optional<std::string>& program, const char* option) {
    OsQuery q;
    if (!program) {
        // The same result as a start that failed with ENOENT, so missing() covers both cases.
        q.result = {ChildEnd::not_started, ENOENT};
        return q;
    }
    q.found = true;
    ChildSpec spec;
    spec.path = *program;
    spec.argv = {"lsb_release", option, "-s"};
    CapturedRun run = run_captured_merged(spec, std::chrono::seconds(30), 4096);
    q.result = run.result;
    q.output = std::move(run.output);
    return q;
}

// The value of a reporting run, or nothing when the run failed or said nothing.
std::optional<std::string> reported(const OsQuery& q) {
    if (q.result.end != ChildEnd::exited || q.result.value != 0) return std::nullopt;
    auto line = q.first_line();
    if (!line) return std::nullopt;
    // Cut before the quotes are stripped: a quoted value longer than this loses its closing quote
    // to the cut and only the opening one to strip_quotes.
    if (line->size() > value_max) line->resize(value_max);
    strip_quotes(*line);
    return line;
}

// Reads the two keys; a line longer than the reader's 255 characters is one line.
void read_os_release(std::string_view path, OsIdentity& id) {
    FILE* f = std::fopen(std::string(path).c_str(), "r");
    if (f == nullptr) {
        id.os_release_errno = errno;
        return;
    }
    char buf[256];
    while (std::fgets(buf, sizeof buf, f) != nullptr) {
        std::string line(buf);
        bool whole = !line.empty() && line.back() == '\n';
        if (whole) line.pop_back();
        for (auto [key, value] : {std::pair{"PRETTY_NAME=", &id.pretty_name},
                                  std::pair{"VERSION_ID=", &id.version_id}}) {
            // The first line with a key wins, even one with an empty value.
            if (!*value && line.rfind(key, 0) == 0) {
                std::string v = line.substr(std::strlen(key));
                strip_quotes(v);
                *value = std::move(v);
            }
        }
        // Skips the rest of an overlong line, or a tail that happens to begin with a key would be
        // read as a line of its own.
        while (!whole && std::fgets(buf, sizeof buf, f) != nullptr) {
            size_t n = std::strlen(buf);
            whole = n > 0 && buf[n - 1] == '\n';
        }
    }
    std::fclose(f);
}

}  // namespace

bool OsQuery::missing() const {
    return result.end == ChildEnd::not_started && result.value == ENOENT;
}

std::optional<std::string> OsQuery::first_line() const {
    if (output.empty()) return std::nullopt;
    // Without a newline find gives npos and the whole output is the line; output that starts with
    // a newline gives an empty string, not nullopt.
    return output.substr(0, output.find('\n'));
}

OsIdentity find_os_identity(std::string_view os_release) {
    OsIdentity id;
    auto program = find_program("lsb_release");
    try {
        // Both runs may take up to 30 seconds, so they overlap. The lambda borrows program, which
        // outlives the future.
        auto release = std::async(std::launch::async, [&program] { return ask(program, "-r"); });
        id.description = ask(program, "-d");
        id.release = release.get();
    } catch (const std::system_error&) {  // no thread to spare: one after the other
        id.description = ask(program, "-d");
        id.release = ask(program, "-r");
    }
    if (id.description.missing() || id.release.missing()) read_os_release(os_release, id);
    if (auto v = reported(id.description)) {
        id.name = *v;
    } else if (id.description.missing() && id.pretty_name) {
        id.name = *id.pretty_name;
    }
    if (auto v = reported(id.release)) {
        id.version = *v;
    } else if (id.release.missing() && id.version_id) {
        id.version = *id.version_id;
    }
    if (id.name.size() > value_max) id.name.resize(value_max);
    if (id.version.size() > value_max) id.version.resize(value_max);
    return id;
}

const OsIdentity& os_identity() {
    // Initialisation of a local static is thread-safe: concurrent first callers wait for the one
    // doing the queries.
    static const OsIdentity identity = find_os_identity("/etc/os-release");
    return identity;
}

}  // namespace cs
