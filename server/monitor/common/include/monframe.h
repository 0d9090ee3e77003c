// The frame around one check of a monitor run by the resource monitor: attach the
// resource-management and cluster-management segments, stretch the check's time-out by the
// cluster's ratio, leave the description in the monitor's record, and end the run. Each
// program keeps its own attach failure lines, default text and description width, so what
// it logs and stores is its own; the frame only owns the order of the steps.
//
//     monframe::Frame frame(sink, __func__);
//     frame.attach("shmrm_attach() failed.", "shmcm_attach() failed.");
//     int ret = check((timeout - margin) * frame.ratio());
//     frame.describe("fipw", name, text, monframe::kTextSize);
//     return frame.finish(ret, abandoned, {.release = [] { xmllib_term(); }, ...});
#pragma once

#include <functional>
#include <string>

#include "shm_rm.h"

namespace monframe {

// Writes one line of the caller's trace log at `level`, with `func` as its function field.
using Sink = void (*)(int level, const char* func, const char* text);

// `describe` width for "the text and its terminating NUL".
inline constexpr int kTextSize = 0;
// `describe` width for the whole description field of the monitor's record.
inline constexpr int kRecordWidth = static_cast<int>(sizeof(shm_rm_monitor::descript));

// The bytes `describe` stores: with width 0 the text and its NUL; otherwise exactly `width`
// bytes, the text cut to width - 1 and NUL-filled, so a reader always finds an end.
std::string description_bytes(const char* text, int width);

// The cluster's time-out ratio as a monitor applies it: 1 when the segment could not be read
// or holds no positive ratio.
int effective_ratio(bool read, int ratio);

struct Ending {
    // Before the trace is closed on the abandoned path (e.g. kill what the check started).
    std::function<void()> abandon;
    // After both segments are detached on the normal path (the settings library's end).
    std::function<void()> release;
    // The caller's trace library's close.
    std::function<void()> close_trace;
};

class Frame {
  public:
    Frame(Sink sink, const char* func) : sink_(sink), func_(func) {}

    // Attaches both segments; a failure is logged at level 2 with the caller's line and
    // the run goes on without that segment.
    void attach(const char* rm_failed, const char* cm_failed);
    bool rm_attached() const { return rm_; }

    // The ratio to multiply the check's time-out with; logged as "ratio:N" at level 4.
    int ratio() const;

    // Stores the description of monitor `name` of `type` (see description_bytes); skipped
    // without the segment or a name.
    void describe(const char* type, const char* name, const char* text, int width) const;

    // Logs the result and ends the run. A check thread that was given up may hang in the
    // kernel and still touch the segments: then the process ends here with _exit, leaving
    // the segments attached; otherwise both are detached and `ret` is returned for main.
    int finish(int ret, bool abandoned, const Ending& end);

  private:
    void line(int level, const char* text) const { sink_(level, func_, text); }

    Sink sink_;
    const char* func_;
    bool rm_ = false;
    bool cm_ = false;
};

}  // namespace monframe
