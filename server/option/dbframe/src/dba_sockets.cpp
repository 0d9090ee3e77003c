// The check's connections, told from the daemon's own descriptors by a list taken when the
// check starts. Only stream sockets count: the trace and event transports are datagram
// sockets a library may open during a check and keeps for the daemon's life.
#include "dba_sockets.h"

#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

namespace dba {

std::vector<SocketId> stream_sockets() {
    std::vector<SocketId> out;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return out;
    const int own = dirfd(dir);
    while (const dirent* e = readdir(dir)) {
        int fd = -1;
        const char* end = e->d_name + std::strlen(e->d_name);
        if (std::from_chars(e->d_name, end, fd).ptr != end || fd == own) continue;
        struct stat st {};
        if (fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
        int type = 0;
        socklen_t len = sizeof type;
        if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM) continue;
        out.push_back({fd, st.st_ino});
    }
    closedir(dir);
    return out;
}

int shut_down_new_sockets(const std::vector<SocketId>& before) {
    int count = 0;
    for (const SocketId& s : stream_sockets()) {
        if (std::find(before.begin(), before.end(), s) != before.end()) continue;
        if (shutdown(s.fd, SHUT_RDWR) == 0 || errno == ENOTCONN) ++count;
    }
    return count;
}

}  // namespace dba
