// The OS description and release that agents and peers are told, found once per process.
//
// lsb_release (found along PATH, its error output on the same stream) is asked for the
// description and the release, the two runs side by side since each takes a second on a
// loaded server. Where there is no lsb_release, "/etc/os-release" gives PRETTY_NAME and
// VERSION_ID; whatever cannot be found takes the defaults "Linux" and the empty text.
// The raw runs are kept so that each program logs a failure in its own words.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cs_child.h"

namespace cs {

// One run of lsb_release as it came.
struct OsQuery {
    bool found = false;  // lsb_release was found along PATH (else `result` is not_started)
    ChildResult result{ChildEnd::not_started, 0};
    std::string output;  // standard output and error as one stream

    // There is no such program (not along PATH, or gone before its exec): the case for
    // /etc/os-release.
    bool missing() const;
    // The output's first line, without its newline; nothing when there was no output.
    std::optional<std::string> first_line() const;
};

struct OsIdentity {
    OsQuery description;  // "lsb_release -d -s"
    OsQuery release;      // "lsb_release -r -s"
    // Read only when lsb_release is missing for one of them: the errno of opening the file (0 when
    // read) and the keys' values as they stand, one pair of quotes removed.
    int os_release_errno = 0;
    std::optional<std::string> pretty_name;
    std::optional<std::string> version_id;
    // What the process reports: a successful run's first line without one pair of quotes
    // (at most 255 characters), else the file's value when lsb_release is missing, else
    // the default.
    std::string name = "Linux";
    std::string version;
};

// Found on the first call; later calls return the same record.
const OsIdentity& os_identity();

// Finds it now, with `os_release` in place of "/etc/os-release".
OsIdentity find_os_identity(std::string_view os_release);

}  // namespace cs
