// The mark the process manager leaves when the control daemon failed a stop or suspend and
// the daemon's recovery (a halt, as a rule) ran in its place: the groups may not have come
// down cleanly. The command that asked for the stop finds it once the manager has ended,
// directly on this server or through the service-status plug-in from another, and reports a
// failed stop instead of a clean one. The manager removes the mark when it starts and when
// it takes a new request, so a mark always belongs to the manager's last run. An empty file
// below the install path, in work/ so that it outlasts the daemons it speaks of.
#ifndef MOX_STOP_FAILED_MARK_H
#define MOX_STOP_FAILED_MARK_H

#include <string>
#include <string_view>

namespace mox {

inline std::string stop_failed_mark(std::string_view install_path) {
    std::string path(install_path);
    path += "/work/pm.stopfailed";
    return path;
}

}  // namespace mox

#endif
