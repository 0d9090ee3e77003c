// Error lines written by a program itself, for the times the event daemon cannot run.
#include "cs_logdirect.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "cs_io.h"
#include "moxxml.h"

namespace cs {

// Picks the directory for the event logs and appends one formatted error line to two files in it.
// The directory comes back with a closing slash, which log_direct relies on because it joins
// directory, type and kind as plain text.
std::string event_log_dir(const std::string& install_path) {
    std::string base = install_path;
    if (!base.empty() && base.back() != '/') base += '/';
    auto below = [&](const std::string& path) { return path[0] == '/' ? path : base + path; };
    char configured[1024] = "";
    if (xmllib_load_policy("event") == MOX_XMLERR_SUCCESS) {
        int size = sizeof configured;
        if (xmllib_get_value("/root/event/local/path", MOXXML_VALUE_STRING, configured, &size) !=
            MOX_XMLERR_SUCCESS)
            configured[0] = '\0';
        xmllib_unload_policy("event");
    }
    // A configured directory counts only if it exists. With install path /opt/x and the value
    // logs, /opt/x/logs/ is tried; if that is no directory, /opt/x/log/ is returned.
    if (configured[0] != '\0') {
        std::string dir = below(configured);
        if (dir.back() != '/') dir += '/';
        struct stat st {};
        if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return dir;
    }
    return below("log/");
}

void log_direct(const std::string& dir, const char* type, const char* program, const char* text) {
    timeval now{};
    ::gettimeofday(&now, nullptr);
    tm local{};
    ::localtime_r(&now.tv_sec, &local);
    char line[1024];
    const int pid = static_cast<int>(::getpid());
    // The trace line's layout, so that the line reads like the others of the file.
    const int n = std::snprintf(
        line, sizeof line, "E %02d/%02d/%02d %02d:%02d:%02d.%03d[%05d:%05d]%-15s %s\n",
        local.tm_year % 100, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
        local.tm_sec, static_cast<int>(now.tv_usec / 1000), pid, pid, program, text);
    if (n <= 0) return;
    // snprintf returns the length the full text would have had, so a result of 1500 is capped at
    // the 1023 characters that the buffer holds before its terminator.
    const size_t len =
        static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1;
    for (const char* kind : {"log", "err"}) {
        const std::string path = dir + type + "." + kind + ".cur";
        // O_APPEND puts each write at the current end of the file, even when another process
        // writes there too.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        // One file that cannot be opened does not keep the line out of the other.
        if (fd < 0) continue;
        (void)cs::write_all(fd, line, len);
        ::close(fd);
    }
}

}  // namespace cs
