// The kernel's mount table ("/proc/mounts") as text: how it writes a path, and how often
// a mount point is listed in it (stacked mounts count once each).
#pragma once

#include <string>
#include <string_view>

namespace cs {

// A path in the form the mount table shows it: blank, tab, newline and backslash written
// as octal escapes ("\040", "\011", "\012", "\134").
std::string mount_escape(std::string_view path);

// Lines of a mount table whose second field equals `point` (already escaped).
int count_mounts(std::string_view table, std::string_view point);

}  // namespace cs
