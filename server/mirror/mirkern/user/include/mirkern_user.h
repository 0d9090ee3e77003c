// The mirror driver's core run in user space: the kernel services of mirkern_ksvc.h on
// threads, mutexes and files, for unit tests and the simulator. One driver per process
// (the core keeps module globals). Completions run on one completion thread in atomic
// mode: a sleeping service called there, or under a spin lock, aborts the process, so a
// test sees the fault a kernel would only sometimes show.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mirkern_ksvc.h"
#include "mirkern_wire.h"

namespace mkuser {

struct LoadParams {
    std::vector<int> minors;  // nmp_minor
    int major = 218;          // g_mirkern_major
    int nmp_count = 0;        // g_nmp_count (replaced at load)
};

// The module load's result (0, or a negative code); unload() stops what load started.
int load(const LoadParams& params);
void unload();
bool loaded();

// Who issues a control call: the privilege, and the caller's descriptors (number in the
// caller's table -> descriptor of this process) that a record may name.
struct Caller {
    bool admin = true;
    std::map<int, int> fds;
    int pid = 0;
};

// One control call on NMP `minor` with the record in `record` (read and written in place;
// the driver cannot reach beyond it). Returns the call's own result.
int control(int minor, unsigned cmd, std::span<uint8_t> record, const Caller& caller);

// A block request to NMP `minor`, split into the given segments; waits for its end and
// returns its error (0, or a negative errno).
int io(int minor, bool write, uint64_t sector, const std::vector<std::span<uint8_t>>& segments);

// A status file's whole text; empty optional-like: `exists` false when it is not there.
// `asked` is the reader's buffer, as a file in a directory sees it.
std::string proc_text(const std::string& name, bool* exists = nullptr, size_t asked = 4096);
// A write to a status file: the bytes taken, -EACCES for a read-only one, -ENOENT.
int proc_write(const std::string& name, std::string_view data);

// The kernel log as `dmesg -r` would show it.
std::vector<std::string> log_lines();
size_t log_count(const std::string& needle);
void log_clear();
void set_log_sink(std::function<void(const std::string&)> sink);

// The movable clock: seconds added to the real time the driver sees.
void advance_clock(int64_t seconds);

// Fault table.
void fail_alloc(mk_mem_kind kind, int nth);  // the nth next allocation of this kind fails
// I/O touching [first, last] (512-byte sectors) of the device whose st_rdev is `rdev`
// ends with `error` (negative errno), `count` times (-1: until cleared).
void fail_io(uint64_t rdev, uint64_t first, uint64_t last, int error, bool writes_only,
             int count = -1);
void delay_completions(int ms, int count);  // the next `count` completions wait ms
size_t completions_pending();               // bios not yet ended (0: all ended)
// The next `count` writes touching [first, last] of the device `rdev` are set aside for ms
// while later requests go on: a disk that ends its requests in another order.
void hold_writes(uint64_t rdev, uint64_t first, uint64_t last, int ms, int count);
// The next `count` semaphore takes made by a block request in its caller's context (a
// synchronous write taking the send semaphore after its range check) first wait ms.
void delay_writer_sem(int ms, int count);
void answer_control(unsigned cmd, int32_t word);  // call `cmd` answers this result word
// The time-out ratio NMP `minor` last took (1 before any); -1 without that NMP.
int ratio(int minor);
// Sectors [first, last] of NMP `minor` become dirty in its bitmap; false: no such NMP.
bool set_dirty(int minor, uint64_t first, uint64_t last);
// ICMP echo leaves but nothing answers (a network without the peer), without a raw socket.
void drop_echo(bool on);
void clear_faults();

// Writes submitted so far to the device whose st_rdev is `rdev` (benchmarks).
uint64_t write_count(uint64_t rdev);

// What a panic does after its line is logged (default: end the process with status 70).
void set_panic_handler(std::function<void()> handler);

// A peer that sent `bytes` and then ended the connection with `end` (0: closed, or a
// negative error): a receive operation for the wire readers.
class ByteRx {
  public:
    explicit ByteRx(std::span<const uint8_t> bytes, int end = 0) : bytes_(bytes), end_(end) {}
    mirkern_rx rx() { return {&ByteRx::recv, this}; }
    size_t left() const { return bytes_.size() - pos_; }

  private:
    static int recv(void* ctx, void* buf, uint32_t len);
    std::span<const uint8_t> bytes_;
    size_t pos_ = 0;
    int end_;
};

}  // namespace mkuser
