// Owners for what a scope must give back: a descriptor (`cs::UniqueFd`) and any other
// clean-up (`cs::ScopeExit`), so that early returns cannot leak or forget. And a
// descriptor a library keeps for the life of a process (`cs::KnownFd`).
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <utility>

namespace cs {

// Sole owner of one descriptor; closes it when destroyed or reset.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Gives the descriptor up without closing it.
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

  private:
    int fd_ = -1;
};

// Runs its function when the scope ends, unless dismissed.
template <class F>
class ScopeExit {
  public:
    explicit ScopeExit(F fn) : fn_(std::move(fn)) {}
    ScopeExit(const ScopeExit&) = delete;
    ScopeExit& operator=(const ScopeExit&) = delete;
    ~ScopeExit() {
        if (armed_) fn_();
    }
    void dismiss() { armed_ = false; }

  private:
    F fn_;
    bool armed_ = true;
};

// A descriptor a library keeps open across calls, known by the file it was opened on. A
// daemon that closes every descriptor it holds may get the number back for a file of its
// own: before each use the library asks whether the number still names that file, and it
// never closes a number that names another.
struct KnownFd {
    int fd = -1;
    mode_t type = 0;  // S_IFMT bits
    dev_t dev = 0;
    ino_t ino = 0;

    // fd, known by st (its fstat).
    static KnownFd of(int fd, const struct stat& st) {
        return KnownFd{fd, st.st_mode & S_IFMT, st.st_dev, st.st_ino};
    }
    // Whether fd still names that file; st is then its fstat. False when none is held.
    bool still_names(struct stat& st) const {
        return fd >= 0 && ::fstat(fd, &st) == 0 && (st.st_mode & S_IFMT) == type &&
               st.st_dev == dev && st.st_ino == ino;
    }
    bool still_names() const {
        struct stat st;
        return still_names(st);
    }
    // Forgets it, closing the number only while it still names that file.
    void let_go() {
        if (still_names()) ::close(fd);
        *this = KnownFd{};
    }
};

}  // namespace cs
