// moxdiskw, the disk monitor: one run checks one target with one method within the
// effective time-out and leaves a one-line message for the monitor's description.
//
// diskw_conf.cpp reads the command line and settings into the record; diskw_super.cpp holds
// the phase flag, the message buffer and the supervision of a worker thread; diskw_methods.cpp
// the checks on a device, a file or a server; diskw_raw.cpp the raw-device and volume reads
// with the binding tool and the volume listing; diskw_scsi.cpp the SCSI requests, behind an
// interface that tests replace.
#pragma once

#include <scsi/sg.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "montrace.h"

#define TR(level, ...) MONTRACE(level, __VA_ARGS__)

struct DISKW_INFO {
    char name[32];
    char method[16];
    int32_t size;
    char object[1024];
    char rawdevice[1024];
    int32_t timeout;  // configured seconds, then the effective time-out
    char ping[1024];
    char command[1024];
    int32_t margin;
    int32_t odsize;
    int32_t rawsize;
    int32_t major;
    int32_t minor;
    int32_t result;
    int32_t openretry;
    int32_t openinterval;  // milliseconds
    int32_t oprec;
    int32_t unbind;
    int32_t unbindretry;
    int32_t openopt;
    int32_t uacheck;
};

// Process-wide state of one run.
extern std::atomic<int> toflag;  // worker phase; 16 finished, -1 closing
extern std::atomic<int> thend;   // end counter of the binding and listing threads
extern int diskfullerr;
extern int bindflag;
extern char inspath[1024];
// Process group of a running ping program (0 when none), ended when its worker is given up.
extern std::atomic<pid_t> diskw_ping_group;

inline constexpr int kFinished = 16;

// The message buffer (128 bytes) that becomes the description. One lock serialises its
// writers; once the supervisor has given a worker up, that worker writes nothing more.
void diskw_msg(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void diskw_status(int status);  // "Internal error. (status=%d)"
std::string diskw_message();
void diskw_clear_message();
// Marks the running worker abandoned and writes the time-out message, under the lock.
void diskw_abandon(const std::string& text);
bool diskw_abandoned();

// What a supervisor reports when its worker hangs in a phase.
struct PhaseTimeout {
    int phase;
    const char* error_line;  // "Timeout in open." ("(toflag=%d)" follows)
    int result;
    const char* message;  // "Open was failed by timeout.  Device=" (the subject follows)
};

// Which supervisor: they differ in the wording of their trace lines only.
enum class SuperKind { tur_legacy, tur_generic, io, char_read, ping };

struct Supervision {
    SuperKind kind;
    std::vector<PhaseTimeout> phases;
    const char* subject;  // named in the time-out messages
};

// Waits up to `seconds` for the worker; below `seconds` means it finished in time.
int diskw_wait_tout(int seconds);
// Runs `worker` on the record under the effective time-out; the worker's result.
int diskw_supervise(DISKW_INFO* p, void* (*worker)(void*), const Supervision& s);

int diskw_read_buf(int fd, char* buf, int64_t len, const char* dev);
int diskw_write_buf(int fd, const char* buf, int64_t len, const char* dev);
int diskw_filewrite_buf(int fd, const char* buf, int64_t len, const char* file);
int diskw_get_secsize(const char* path);

// SCSI requests as the checks issue them; each returns the ioctl's result (errno set).
struct DiskwScsi {
    int (*test_unit_ready)(int fd);  // legacy request 2, null argument
    int (*get_version)(int fd, int* version);
    int (*sg_io)(int fd, sg_io_hdr_t* hdr);
};
const DiskwScsi& diskw_scsi();
// Replaces the SCSI requests (tests); null restores the kernel's.
void diskw_set_scsi(const DiskwScsi* ops);

// The check of the record's method (its information line first); 29 for an unknown one.
int diskw_check(DISKW_INFO* p);
int diskw_tur(DISKW_INFO* p);
int diskw_tur_generic(DISKW_INFO* p);
int diskw_tur_auto(DISKW_INFO* p);
int diskw_read_raw(DISKW_INFO* p);
int diskw_read_vxvm(DISKW_INFO* p);
void diskw_act_vxvmcmd(DISKW_INFO* p);
void diskw_unbind_act(DISKW_INFO* p);

// A configured command ("command/raw", "command/path") split at blanks; the first word
// looked up along PATH when it has no '/'.
std::vector<std::string> diskw_split_command(const char* command);
// A server or ping object that may be handed to the ping program: a host name or an address.
bool diskw_host_ok(const char* host);

// Settings and command line (diskw_conf.cpp).
int diskw_parse_args(int argc, char** argv, DISKW_INFO* p, int* objectflag);
int diskw_xml_get_config(DISKW_INFO* p, int objectflag);
