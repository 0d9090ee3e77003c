// The marks the control daemon leaves for a lost server. The first says its forced stop
// failed: such a server may still be running and writing its disks, so whatever takes over a disk
// the two servers share (a mirror's activation) asks for the administrator's word while the mark
// stands. The daemon removes it when a forced stop of that server succeeds and when the
// server is seen again. The mark is an empty file named after the server below the install
// path; it lives in work/ so that it outlasts a restart of the daemons.
#ifndef MOX_FSTOP_MARK_H
#define MOX_FSTOP_MARK_H

#include <string>
#include <string_view>

namespace mox {

inline constexpr std::string_view kFstopFailedDir = "work/fstop";

inline std::string fstop_failed_mark(std::string_view install_path, std::string_view server) {
    std::string path(install_path);
    path += '/';
    path += kFstopFailedDir;
    path += '/';
    path += server;
    path += ".failed";
    return path;
}

// The mark of a forced stop of `server` that succeeded in its present down period: that
// server is off, and cannot be taking over from this one. Set and removed beside the
// failed mark (a failure removes it, a success removes the other); removed too when the
// server is seen again.
inline std::string fstop_done_mark(std::string_view install_path, std::string_view server) {
    std::string path = fstop_failed_mark(install_path, server);
    path.resize(path.size() - std::string_view(".failed").size());
    path += ".forced";
    return path;
}

}  // namespace mox

#endif
