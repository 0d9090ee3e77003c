// moxpackpwd: reads one password from standard input and prints it packed, as mox.conf
// holds it. The password is not taken as an argument: any local user reads a program's
// arguments while it runs, and the shell's history keeps them.
#include <termios.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "moxmci.h"

namespace {

constexpr size_t kLongest = 256;  // what the packed form holds

// Echo off while a password is typed at a terminal; back on when the line is read.
class NoEcho {
  public:
    NoEcho() {
        if (isatty(STDIN_FILENO) == 0 || tcgetattr(STDIN_FILENO, &saved_) != 0) return;
        termios quiet = saved_;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        active_ = tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
        if (active_) std::fputs("Password: ", stderr);
    }
    ~NoEcho() {
        if (!active_) return;
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_);
        std::fputs("\n", stderr);
    }
    NoEcho(const NoEcho&) = delete;
    NoEcho& operator=(const NoEcho&) = delete;

  private:
    termios saved_{};
    bool active_ = false;
};

// The first line of standard input without its line end; false when there is none.
bool read_line(std::string* line) {
    NoEcho quiet;
    int c = 0;
    bool any = false;
    while ((c = std::fgetc(stdin)) != EOF && c != '\n') {
        any = true;
        // Longer than any password: the rest is only counted, not kept.
        if (line->size() <= kLongest) line->push_back(static_cast<char>(c));
    }
    if (!line->empty() && line->back() == '\r') line->pop_back();
    return any || c == '\n';
}

void wipe(std::string& s) {
    if (!s.empty()) explicit_bzero(s.data(), s.size());
    s.clear();
}

}  // namespace

int main(int argc, char**) {
    if (argc > 1) {
        std::fputs(
            "Usage: moxpackpwd < FILE\n"
            "Reads a password (one line of standard input; typed, it is not shown) and prints "
            "it packed for mox.conf.\n",
            stderr);
        return 1;
    }
    std::string password;
    if (!read_line(&password) || password.empty()) {
        std::fputs("moxpackpwd: no password given\n", stderr);
        return 1;
    }
    if (password.size() > kLongest) {
        wipe(password);
        std::fprintf(stderr, "moxpackpwd: a password holds at most %zu characters\n", kLongest);
        return 1;
    }
    char packed[2 * kLongest + 16] = "";
    uint32_t size = sizeof packed;
    int32_t length = 0;
    const int rc = mci_pack_pwd(password.c_str(), packed, &size, &length);
    wipe(password);
    if (rc != 0) {
        std::fprintf(stderr, "moxpackpwd: the password could not be packed (%d)\n", rc);
        return 1;
    }
    std::printf("%s\n", packed);
    return std::fflush(stdout) == 0 ? 0 : 1;
}
