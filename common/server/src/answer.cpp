// Operation answers in the pool or, when too large, in the slot's answer file.
#include "answer.h"

#include "cs_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

bool write_all(int fd, const char* p, size_t n) {
    return cs::write_all(fd, p, n).ok();
}

}  // namespace

Answer::Answer(request* r, char* out, int room) : r_(r), out_(out), room_(room > 0 ? room : 0) {}

Answer::~Answer() {
    if (fd_ >= 0) close(fd_);
}

bool Answer::spill() {
    std::string dir = g_conf.rootdir + "tmp/";
    mkdir_path(dir.c_str());
    char name[1100];
    std::snprintf(name, sizeof name, "%stmp/tmpcn%d.js", g_conf.rootdir.c_str(), r_->cn->no);
    path_ = name;
    // The file carries configuration; nobody but root reads it.
    unlink(name);
    fd_ = open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) {
        WLOG(1, "open(%s) failed. errno = %d", name, errno);
        return false;
    }
    return write_all(fd_, out_, static_cast<size_t>(used_));
}

void Answer::add_text(const char* text, size_t len) {
    if (failed_) return;
    if (fd_ < 0 && static_cast<size_t>(room_ - used_) >= len) {
        std::memcpy(out_ + used_, text, len);
        used_ += static_cast<int>(len);
        return;
    }
    if (fd_ < 0 && !spill()) {
        failed_ = true;
        return;
    }
    if (!write_all(fd_, text, len)) failed_ = true;
}

void Answer::add(const char* format, ...) {
    char small[512];
    va_list ap;
    va_start(ap, format);
    int n = std::vsnprintf(small, sizeof small, format, ap);
    va_end(ap);
    if (n < 0) {
        failed_ = true;
        return;
    }
    if (static_cast<size_t>(n) < sizeof small) {
        add_text(small, static_cast<size_t>(n));
        return;
    }
    std::vector<char> big(static_cast<size_t>(n) + 1);
    va_start(ap, format);
    std::vsnprintf(big.data(), big.size(), format, ap);
    va_end(ap);
    add_text(big.data(), static_cast<size_t>(n));
}

void Answer::add_count(const char* key, int count) {
    char num[16];
    int n = std::snprintf(num, sizeof num, "%d", count);
    add("%s=%s%.*s\t\t\t\n", key, num, n < 8 ? 8 - n : 0, "        ");
}

int Answer::finish() {
    if (failed_) return -1;
    if (fd_ < 0) return used_;
    close(fd_);
    fd_ = -1;
    int rfd = open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    struct stat st {};
    if (rfd < 0 || fstat(rfd, &st) != 0) {
        if (rfd >= 0) close(rfd);
        return -1;
    }
    r_->content_length = st.st_size;
    r_->last_modified = st.st_mtime;
    if (Check_Js_file_size(r_) != 0) {
        close(rfd);
        return -1;
    }
    r_->cn->rfd = rfd;
    r_->content_type = "application/x-javascript";
    r_->status = 200;
    return 0;
}

int answer_text(request* r, char* out, int room, const char* text) {
    Answer a(r, out, room);
    a.add("%s", text);
    return a.finish();
}
