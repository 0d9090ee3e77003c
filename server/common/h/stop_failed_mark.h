// The mark the process manager leaves when the control daemon failed a stop or suspend and
// the daemon's recovery (a halt, as a rule) ran in its place: the groups may not have come
// down cleanly. The command that asked for the stop finds it once the manager has ended,
// directly on this server or through the service-status plug-in from another, and reports a
// failed stop instead of a clean one. The manager removes the mark when it starts and when
// it takes a new request, so a mark always belongs to the manager's last run. A file below
// the install path, in work/ so that it outlasts the daemons it speaks of: the request's code
// on its first line, then "GROUP RESOURCE" for each resource whose stop failed, which the
// command names to the administrator before the server goes down.
#ifndef MOX_STOP_FAILED_MARK_H
#define MOX_STOP_FAILED_MARK_H

#include <algorithm>
#include <string>
#include <string_view>

namespace mox {

inline std::string stop_failed_mark(std::string_view install_path) {
    std::string path(install_path);
    path += "/work/pm.stopfailed";
    return path;
}

// The mark's resource lines, as they travel in the service-status reply after its record.
inline std::string stop_failed_resources(std::string_view mark) {
    const size_t first = mark.find('\n');
    return first == std::string_view::npos ? std::string() : std::string(mark.substr(first + 1));
}

// What the stop command prints below its failed line: one line per "GROUP RESOURCE" line.
inline std::string stop_failed_lines(std::string_view resources) {
    std::string text;
    while (!resources.empty()) {
        const size_t end = std::min(resources.find('\n'), resources.size());
        const std::string_view line = resources.substr(0, end);
        resources.remove_prefix(std::min(end + 1, resources.size()));
        const size_t blank = line.find(' ');
        if (blank == std::string_view::npos || blank == 0 || blank + 1 == line.size()) continue;
        text += "  Resource ";
        text += line.substr(blank + 1);
        text += " of group ";
        text += line.substr(0, blank);
        text += " failed to stop.\n";
    }
    return text;
}

}  // namespace mox

#endif
