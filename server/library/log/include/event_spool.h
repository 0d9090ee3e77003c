// Spool files: where a sender puts the records moxevent's socket has no room for.
//
// A sender never waits on moxevent. When the socket's queue is full, the record and every
// later record of the process go, in order, to one spool file of that process in the
// spool directory below the install path. moxevent takes the file once the datagrams that
// were queued before the file was started are in: it unlinks it, then under the file's
// lock (flock) reads it to its end and empties it, and delivers its records as if they had
// been received before it receives anything more. The sender holds the lock around each
// check-and-write: it goes on writing into its file while the file is there or unlinked
// but not yet empty, and goes back to the socket once it finds the file unlinked and
// empty, or locked by moxevent. A process ends with its file left for moxevent.
//
// File layout: one header, then frames of one record each, in the order sent. A file that
// reached its cap takes no more frames: its sender waits until moxevent has taken it. The
// header counts the records a write could not keep (a full disk).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "eventc.h"

// Below the install path; owned by moxevent, created at its start.
#define EVENTC_SPOOLDIR "/work/event/spool"

inline constexpr char kSpoolMagic[8] = {'m', 'o', 'x', 's', 'p', 'o', 'o', 'l'};
inline constexpr uint32_t kSpoolVersion = 1;
inline constexpr uint32_t kSpoolFrameMagic = 0x4d585346;  // "MXSF" read as a host word

// Host byte order throughout: a spool is written and read on the same server.
struct EVENTC_SPOOL_HEADER {
    char magic[8];
    uint32_t version;
    uint32_t lost;  // records of this process the spool could not keep
};
static_assert(sizeof(EVENTC_SPOOL_HEADER) == 16);

struct EVENTC_SPOOL_FRAME {
    uint32_t magic;
    uint32_t size;         // EVENTC_LOG_INFO_SIZE
    EVENTC_LOG_INFO info;  // exactly as it would have been sent (network order)
};
static_assert(sizeof(EVENTC_SPOOL_FRAME) == 2164);
static_assert(offsetof(EVENTC_SPOOL_FRAME, info) == 8);

// A spool holds at most this many bytes of frames (about 7,700 records); past it records
// are counted in the header instead.
inline constexpr size_t kSpoolMaxFrames = (16u << 20) / sizeof(EVENTC_SPOOL_FRAME);

// Reads a spool's bytes: `deliver` gets every whole, well-framed record in file order.
// Returns false for a file that is not a spool (bad header); `lost` is then 0. A frame
// with a wrong magic or size ends the reading (nothing after it can be trusted to be
// aligned); a cut last frame is ignored.
bool event_spool_parse(std::span<const uint8_t> bytes,
                       const std::function<void(const EVENTC_LOG_INFO&)>& deliver, uint32_t& lost);
