// Size rotation of the plug-in's files: a file past its limit is renamed with a time
// stamp and compressed; one oldest archive goes per call once too many are kept.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "sra_event_ids.h"
#include "srm.h"

time_t local_syslog_movetime = 0;
time_t trace_log_movetime = 0;
time_t srm_mon_movetime = 0;
time_t srm_ana_movetime = 0;

// The third "."-separated part (empty parts skipped) of an archive name is its stamp.
static bool third_part_is_stamp(const std::string& name) {
    std::vector<std::string> parts;
    std::string cur;
    for (char c : name) {
        if (c == '.') {
            if (!cur.empty()) parts.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) parts.push_back(cur);
    if (parts.size() < 3 || parts[2].size() != 14) return false;
    for (char c : parts[2])
        if (c < '0' || c > '9') return false;
    return true;
}

int srm_com_logctl(const char* path, time_t* movetime, uint64_t size, int32_t keep,
                   int32_t interval, int type) {
    (void)interval;
    (void)type;
    if (size == 0) return 0;
    if (movetime && *movetime == 0) *movetime = std::time(nullptr);
    const std::string file(path);
    const size_t slash = file.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : file.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? file : file.substr(slash + 1);

    DIR* d = ::opendir(dir.c_str());
    if (!d) return 0;
    int count = 0;
    std::string oldest;
    while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name.size() <= base.size() || name.compare(0, base.size(), base) != 0) continue;
        if (!third_part_is_stamp(name)) continue;
        const bool plain = name.size() == base.size() + 15;
        const bool zipped =
            name.size() == base.size() + 19 && name.compare(name.size() - 4, 4, ".zip") == 0;
        if (!plain && !zipped) continue;
        if (plain) {
            if (srm_util_compress((dir + name).c_str()) != 0) continue;
            name += ".zip";
        }
        ++count;
        if (oldest.empty() || name < oldest) oldest = name;
    }
    ::closedir(d);

    struct stat st {};
    if (::stat(path, &st) != 0) {
        lcom_putlog(SRM_TRACE, "File is none. file name = %s, errno = %d.", path, errno);
        return -1;
    }
    int result = 0;
    if (static_cast<uint64_t>(st.st_size) > size) {
        const time_t now = std::time(nullptr);
        struct tm tm {};
        localtime_r(&now, &tm);
        char stamp[32];
        std::snprintf(stamp, sizeof stamp, "%04d%02d%02d%02d%02d%02d", tm.tm_year + 1900,
                      tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
        const std::string moved = file + "." + stamp;
        if (::rename(path, moved.c_str()) != 0) {
            const int err = errno;
            if (err == EBUSY || err == ENOMEM || err == ENOSPC) {
                lcom_putlog(SRM_TRACE, "rename(2) error (errno = %d)", err);
            } else {
                lcom_putlog(SRM_ERROR, "An internal error occurred. rename(2) error (errno = %d)",
                            err);
                srm_event(sra_ev::report_move_failed.id, std::to_string(err).c_str());
            }
            return -1;
        }
        if (movetime) *movetime = now;
        if (srm_util_compress(moved.c_str()) == 0) ++count;
    }
    if (count > keep && !oldest.empty()) {
        lcom_putlog(SRM_DEBUG, "log control (oldestfile = %s, file number = %d)", oldest.c_str(),
                    count);
        if (::unlink((dir + oldest).c_str()) != 0) {
            lcom_putlog(SRM_TRACE, "unlink(2) error (errno = %d, file = %s", errno, oldest.c_str());
            result = -1;
        }
    }
    return result;
}
