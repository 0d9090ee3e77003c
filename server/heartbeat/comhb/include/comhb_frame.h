// The serial heartbeat frame (STX, three password bytes, "A" or "B", ETX, and the
// exclusive-or of bytes 1 to 5), the line settings, and the collection of one frame from
// a line byte by byte.
#pragma once

#include <termios.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>

inline constexpr uint8_t COMHB_STX = 0x02;
inline constexpr uint8_t COMHB_ETX = 0x03;
inline constexpr uint8_t COMHB_ALIVE = 'A';
inline constexpr uint8_t COMHB_DOWN = 'B';
inline constexpr char COMHB_DEFAULT_PASSWORD[] = "MOX";

using comhb_frame = std::array<uint8_t, 7>;

// Expected-frame template the reader compares positions against.
struct COMHB_PACKET {
    uint8_t hd[5];
    uint8_t dt[505];
    uint8_t ft[2];
};
static_assert(sizeof(COMHB_PACKET) == 512);

comhb_frame comhb_make_frame(const char* password, bool down);

// A password must be three printable 7-bit characters, and neither check byte may be a
// carriage return (the line discards received carriage returns).
bool comhb_password_ok(const std::string& text);

// Frame check: 0, or the failed check's number and its message.
enum class ComhbFrameCheck { ok, lrc, password, status, etx };
ComhbFrameCheck comhb_check_frame(const comhb_frame& f, const char* password);
const char* comhb_check_message(ComhbFrameCheck c);

// Line speed in bit/s to the terminal constant; other values give 9600.
speed_t comhb_speed(int baudrate, int* taken);
// The line settings applied to every line, starting from the device's own.
void comhb_line_settings(termios* t, speed_t speed);

// Collects one frame from `fd` (one byte per read): bytes up to STX are dropped, then six
// bytes are taken; with `valchk` a byte that does not fit its position is reported by
// `invalid(index, byte)` and dropped. `zero_read` is called after a read of 0 bytes (the
// caller waits there). Returns 0 with the frame, or the errno of a failed read; ECANCELED
// once `wake_fd` (when given) is readable, which ends a wait for a byte at once.
struct ComhbReadHooks {
    std::function<void()> zero_read;
    std::function<void(int index, int ch)> invalid;
    std::function<void(int pos, int ch)> byte_read;
};
int comhb_collect_frame(int fd, bool valchk, const char* password, const ComhbReadHooks& hooks,
                        comhb_frame* out, int wake_fd = -1);
