// Frame building and checking, line settings, frame collection.
#include "comhb_frame.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// XORs bytes 1 to 5: the password, the status and the ETX. The STX and the checksum slot f[6] stay
// out, so the result is the same whether f[6] is filled yet or not. For the password "abc" the
// first three bytes give 0x61 ^ 0x62 ^ 0x63 = 0x60, and status and ETX are folded into that.
uint8_t lrc(const comhb_frame& f) {
    uint8_t x = 0;
    for (int i = 1; i <= 5; ++i) x ^= f[i];
    return x;
}

}  // namespace

// Reads exactly three characters of password and looks for no terminator, so the caller must pass
// at least three.
comhb_frame comhb_make_frame(const char* password, bool down) {
    comhb_frame f{COMHB_STX,
                  static_cast<uint8_t>(password[0]),
                  static_cast<uint8_t>(password[1]),
                  static_cast<uint8_t>(password[2]),
                  down ? COMHB_DOWN : COMHB_ALIVE,
                  COMHB_ETX,
                  0};
    f[6] = lrc(f);
    return f;
}

// Accepts three printable ASCII characters, provided neither frame built from them has a carriage
// return as its checksum. comhb_line_settings sets IGNCR, so the receiver would drop that byte and
// wait for a seventh that has already gone.
bool comhb_password_ok(const std::string& text) {
    if (text.size() != 3) return false;
    for (unsigned char ch : text)
        if (ch < 0x20 || ch > 0x7E) return false;
    // Both statuses are tried because the status byte is part of the checksum.
    for (bool down : {false, true})
        if (comhb_make_frame(text.c_str(), down)[6] == '\r') return false;
    return true;
}

// The first check that fails decides the result. The checksum comes first, so a garbled byte is
// normally reported as an LRC error and not as a wrong password. f[0] is not looked at, as
// comhb_collect_frame stores the STX itself.
ComhbFrameCheck comhb_check_frame(const comhb_frame& f, const char* password) {
    if (lrc(f) != f[6]) return ComhbFrameCheck::lrc;
    if (std::memcmp(f.data() + 1, password, 3) != 0) return ComhbFrameCheck::password;
    if (f[4] != COMHB_ALIVE && f[4] != COMHB_DOWN) return ComhbFrameCheck::status;
    if (f[5] != COMHB_ETX) return ComhbFrameCheck::etx;
    return ComhbFrameCheck::ok;
}

// The text "NO error." stands for a wrong status byte, not for a good frame, which gives an empty
// string.
const char* comhb_check_message(ComhbFrameCheck c) {
    switch (c) {
        case ComhbFrameCheck::lrc:
            return "LRC error.";
        case ComhbFrameCheck::password:
            return "PW error.";
        case ComhbFrameCheck::status:
            return "NO error.";
        case ComhbFrameCheck::etx:
            return "ETX error.";
        case ComhbFrameCheck::ok:
            break;
    }
    return "";
}

// Takes exact matches only and reports the rate really used through taken, which must not be null.
// A rate of 14400 is not in the table, so it gives B9600 and *taken = 9600.
speed_t comhb_speed(int baudrate, int* taken) {
    struct Speed {
        int bps;
        speed_t code;
    };
    static constexpr Speed speeds[] = {{2400, B2400},     {4800, B4800},    {9600, B9600},
                                       {19200, B19200},   {38400, B38400},  {57600, B57600},
                                       {115200, B115200}, {230400, B230400}};
    for (const Speed& s : speeds) {
        if (s.bps == baudrate) {
            *taken = s.bps;
            return s.code;
        }
    }
    *taken = 9600;
    return B9600;
}

// Changes the settings in place, so t must already hold what tcgetattr returned for the line.
void comhb_line_settings(termios* t, speed_t speed) {
    t->c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ICRNL | IUCLC | IXON | IXANY | IXOFF);
    // ISTRIP cuts received bytes to 7 bits and IGNCR discards carriage returns; comhb_password_ok
    // keeps the frames within both limits.
    t->c_iflag |= INPCK | ISTRIP | IGNCR;
    t->c_oflag &= ~OPOST;
    // The old rate and size bits must be cleared first, or they would mix with the new ones set
    // below.
    t->c_cflag &= ~(CBAUD | CBAUDEX | CSIZE | PARENB);
    // CRTSCTS lets the other end hold back output, so a write can wait for as long as the peer is
    // not ready.
    t->c_cflag |= CS8 | CREAD | CLOCAL | CRTSCTS | speed;
    t->c_lflag &= ~(ISIG | ICANON | ECHO);
    t->c_line = 0;
    t->c_cc[VMIN] = 1;
    t->c_cc[VTIME] = 1;
}

// Returns 0 with a full frame or an errno value, in which case out may be partly filled. The
// checksum is not verified here; that is left to comhb_check_frame.
int comhb_collect_frame(int fd, bool valchk, const char* password, const ComhbReadHooks& hooks,
                        comhb_frame* out, int wake_fd) {
    // Positions of the expected-frame template, reported for a byte that does not fit.
    static constexpr int template_index[7] = {0, 1, 2, 3, 5, 510, 0};
    auto read_byte = [&](int pos, uint8_t* ch) {
        for (;;) {
            if (wake_fd >= 0) {
                pollfd p[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
                if (poll(p, 2, -1) < 0) {
                    if (errno == EINTR) continue;
                    return errno;
                }
                // The wake-up wins even when the line has data too, so a busy line cannot delay
                // the end.
                if (p[1].revents != 0) return ECANCELED;
            }
            const ssize_t n = read(fd, ch, 1);
            if (n == 1) {
                if (hooks.byte_read) hooks.byte_read(pos, *ch);
                return 0;
            }
            if (n == 0) {
                if (hooks.zero_read) hooks.zero_read();
                continue;
            }
            if (errno == EINTR) continue;
            return errno;
        }
    };
    uint8_t ch = 0;
    do {
        if (int err = read_byte(0, &ch)) return err;
    } while (ch != COMHB_STX);
    (*out)[0] = COMHB_STX;
    // pos moves on only when a byte is taken. With valchk and the password "abc", the input a, x,
    // b drops the x and tries b at position 2 again.
    for (int pos = 1; pos <= 6;) {
        if (int err = read_byte(pos, &ch)) return err;
        if (valchk) {
            bool fits = true;
            if (pos <= 3)
                fits = ch == static_cast<uint8_t>(password[pos - 1]);
            else if (pos == 4)
                fits = ch == COMHB_ALIVE || ch == COMHB_DOWN;
            else if (pos == 5)
                fits = ch == COMHB_ETX;
            if (!fits) {
                if (hooks.invalid) hooks.invalid(template_index[pos], ch);
                continue;
            }
        }
        (*out)[pos++] = ch;
    }
    return 0;
}
