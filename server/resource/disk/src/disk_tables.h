// Texts the disk agent reads from the system: the mount table ("/proc/mounts"), the file
// system table ("/etc/fstab") and option words of its configuration. Pure functions over
// the text, so every reader of them is one tested and fuzzed piece.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cs_mounts.h"

namespace disktab {

// The mount table's escapes and counts, shared with the mirror library.
using cs::count_mounts;
using cs::mount_escape;

struct FstabEntry {
    std::string fstype;
    std::string options;
};
// The first entry whose first field is `name`; comment and blank lines are skipped.
std::optional<FstabEntry> fstab_find(std::string_view fstab, std::string_view name);

// Whether a comma-separated option list holds `option`.
bool has_option(std::string_view options, std::string_view option);

// A configured option text split at blanks and tabs into words.
std::vector<std::string> words(std::string_view text);

}  // namespace disktab
