// Writer of the configuration-check result file (see chklog.h).
#include "chklog.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "tracersc.h"

namespace {
int resfd = -1;

int put_line(const char* line) {
    const size_t len = std::strlen(line);
    if (resfd >= 0 && write(resfd, line, len) == static_cast<ssize_t>(len)) return 0;
    if (resfd >= 0) TR(1, "write() failed. (errno = %d)", errno);
    TR(4, "%.*s", static_cast<int>(len > 0 && line[len - 1] == '\n' ? len - 1 : len), line);
    return 1;
}
}  // namespace

int chk_log_start(const char* type, const char* rscname) {
    char line[1032];
    std::snprintf(line, sizeof line, "*****START [type : %s][rscname : %s]\n", type, rscname);
    return put_line(line);
}

int chk_log_end(const char* type, const char* rscname) {
    char line[1032];
    std::snprintf(line, sizeof line, "*****END [type : %s][rscname : %s]\n", type, rscname);
    return put_line(line);
}

int chk_log_init(const char* type, const char* rscname, const char* path) {
    int ret = 0;
    resfd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (resfd < 0) {
        TR(1, "open(%s) failed. (errno = %d)", path, errno);
        ret = 1;
    }
    chk_log_start(type, rscname);
    return ret;
}

int chk_log_write(int level, int msgno, const char* fmt, ...) {
    char msg[1024];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    char line[1024 + 16];
    std::snprintf(line, sizeof line, "%c [%03d] %s\n", level == 4 ? 'I' : 'E', msgno, msg);
    return put_line(line);
}

int chk_log_term(const char* type, const char* rscname) {
    const int ret = chk_log_end(type, rscname);
    if (resfd >= 0) close(resfd);
    resfd = -1;
    return ret;
}
