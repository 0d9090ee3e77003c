// Texts the disk agent reads from the system: the mount table ("/proc/mounts"), the file
// system table ("/etc/fstab") and option words of its configuration. Pure functions over
// the text, so every reader of them is one tested and fuzzed piece.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace disktab {

// A path in the form the mount table shows it: blank, tab, newline and backslash written
// as octal escapes ("\040", "\011", "\012", "\134").
std::string mount_escape(std::string_view path);

// Lines of a mount table whose second field equals `point` (already escaped).
int count_mounts(std::string_view table, std::string_view point);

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
