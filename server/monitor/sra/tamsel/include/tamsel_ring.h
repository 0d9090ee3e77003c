// The two bounded ring files of a daemon: a trace that receives every line and an error
// log that receives the warning and error lines. Both are one module with two sets of
// parameters: each keeps a memory ring, flushes it to its file past a threshold, and
// reuses the file as a ring whose text header records where the newest data ends.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

// Results of the open calls beside 0 (open and started) and 1 (file not opened).
#define TAMSEL_RING_ALREADY_OPEN static_cast<int>(0x80010001u)
#define TAMSEL_RING_NO_PATH static_cast<int>(0x80010002u)
#define TAMSEL_RING_BAD_PATH static_cast<int>(0x80010003u)

int tamsel_open_errlog(const char* path, int size);
void tamsel_start_errlog(void);
void tamsel_stop_errlog(void);
void tamsel_close_errlog(void);
void tamsel_print_errlog(const char* format, ...) __attribute__((format(printf, 1, 2)));
void tamsel_dump_errlog(const char* message, const void* data, int size);
int tamsel_dump_elogbuf(const char* path);

int tamsel_open_trace(const char* path, int size);
void tamsel_start_trace(void);
void tamsel_stop_trace(void);
void tamsel_close_trace(void);
void tamsel_trace(const char* format, ...) __attribute__((format(printf, 1, 2)));
void tamsel_dump(const char* message, const void* data, int size);
int tamsel_dump_trcbuf(const char* path);
}

namespace tamsel {
// The text as one record, without formatting it again.
void trace_text(const char* text);
void errlog_text(const char* text);
// The notes of one copy (its own I/O problems), for tests and the snapshot.
const char* trace_notes();
const char* errlog_notes();
}  // namespace tamsel
