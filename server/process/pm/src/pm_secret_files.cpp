// The files that hold the cluster's secrets, looked at once when the manager starts:
// mox.conf when it holds a password or a community (pm_secret_scan.cpp: web, database and
// load balancer passwords in clear, BMC and VM passwords packed by a library every local
// user can run) and the cluster key file that mox.conf names.
//
// A file readable by group or others is made 0600 and the change is logged once: the
// cluster still starts after a copy from the sample or a restore, and the exposure ends at
// once; the log tells the administrator that what it held may have been read. A key file
// owned by another user, or shorter than 16 bytes, cannot be mended here: the start ends,
// since that user, or a guess, could speak for a server on the interconnects.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "cs_fd.h"
#include "cs_mac.h"
#include "moxxml.h"
#include "pm.h"
#include "pm_secret_files.h"

namespace {

constexpr off_t kMinKeyBytes = 16;

bool read_all(int fd, std::string& out) {
    char buf[8192];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n == 0) return true;
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        out.append(buf, static_cast<size_t>(n));
    }
}

// Group and other bits taken away through the descriptor the file was judged by.
void make_private(int fd, const std::string& path, const struct stat& st, const char* what) {
    if (fchmod(fd, 0600) != 0) {
        PMLOG(1, "%s(%s) is readable by group or others (mode %04o); chmod failed(errno:%d)", what,
              path.c_str(), st.st_mode & 07777, errno);
        return;
    }
    PMLOG(1,
          "%s(%s) was readable by group or others (mode %04o): set to 0600; what it holds may "
          "have been read",
          what, path.c_str(), st.st_mode & 07777);
}

void check_configuration(const std::string& path) {
    cs::UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    if ((st.st_mode & 077) == 0) return;
    std::string text;
    if (!read_all(fd.get(), text) || !pm_conf_holds_secret(text)) return;
    make_private(fd.get(), path, st, "configuration file holding a password");
}

// 0, or the exit code of a start that must not go on.
int check_key_file(const std::string& path) {
    cs::UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!fd || fstat(fd.get(), &st) != 0) return 0;  // the heartbeat daemons tell it
    if (!S_ISREG(st.st_mode)) {
        PMLOG(1, "cluster key file(%s) is not a regular file", path.c_str());
        return 1;
    }
    if (st.st_uid != 0) {
        PMLOG(1, "cluster key file(%s) is owned by uid %d, not by root", path.c_str(),
              static_cast<int>(st.st_uid));
        return 1;
    }
    if (st.st_size < kMinKeyBytes) {
        PMLOG(1, "cluster key file(%s) holds %lld bytes, fewer than %lld", path.c_str(),
              static_cast<long long>(st.st_size), static_cast<long long>(kMinKeyBytes));
        return 1;
    }
    if ((st.st_mode & 077) != 0) make_private(fd.get(), path, st, "cluster key file");
    return 0;
}

}  // namespace

int pm_check_secret_files() {
    char install[1024] = "";
    xmllib_get_installpath(install, sizeof install);
    check_configuration(std::string(install) + "/etc/mox.conf");
    char key[1024] = "";
    int size = sizeof key;
    if (xmllib_get_value(cs::kClusterKeyPath, MOXXML_VALUE_STRING, key, &size) != 0 ||
        key[0] == '\0')
        return 0;
    std::string path = key;
    if (path[0] != '/') path = std::string(install) + "/" + path;
    return check_key_file(path);
}
