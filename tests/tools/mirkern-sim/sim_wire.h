// The simulator's socket protocol: one request frame, one answer frame. A request is a
// 32-byte header, the caller's descriptor numbers (their descriptors travel alongside as
// SCM_RIGHTS, in the same order), then the payload. This half is all a client needs.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "cs_fd.h"

namespace mksim {

constexpr uint32_t kMagic = 0x3153'4B4D;  // "MKS1"
constexpr uint32_t kMaxPayload = 1u << 20;
constexpr uint32_t kMaxFds = 4;

enum class Op : uint32_t {
    control = 1,  // cmd on NMP minor; payload: the record; answer: result word, record
    read = 2,     // cmd bytes from sector arg of NMP minor; answer: I/O result, data
    write = 3,    // payload to sector arg of NMP minor; answer: I/O result
    proc = 4,     // payload: status file name; answer: 0 or -2, its text
    fault = 5,    // payload: Fault; answer: 0 or -22
    clock = 6,    // arg (signed seconds) added to the driver's clock
    unload = 7,   // unloads the driver and ends the simulator
    ratio = 8,    // answer: the time-out ratio NMP minor took last, or -19
};

struct Header {
    uint32_t magic;
    uint32_t op;
    int32_t minor;
    uint32_t cmd;
    int64_t arg;
    uint32_t nfds;
    uint32_t len;
};
static_assert(sizeof(Header) == 32, "request header");

struct Answer {
    uint32_t magic;
    int32_t result;
    uint32_t len;
    uint32_t reserved;
};
static_assert(sizeof(Answer) == 16, "answer header");

enum class FaultKind : int64_t {
    alloc = 1,
    io = 2,
    delay = 3,
    answer = 4,
    clear = 5,
    dirty = 6,
    echo = 7,
    hold = 8,
    writer_sem = 9
};
// kind alloc: a = memory kind, b = nth; io: a = st_rdev, b..c = sectors, d = error,
// e = writes only, f = count; delay: a = ms, b = count; answer: a = call, b = word;
// dirty: a = NMP minor, b..c = sectors; echo: a = 1 the peers' echo replies lost (a cut
// mirror connection: the heartbeat marks every MDC in error), 0 heard again.
// hold: a = st_rdev, b..c = sectors, d = ms, e = count: writes set aside while later
// requests go on. writer_sem: a = ms, b = count: a block request's own semaphore takes
// (a synchronous write's send after its range check) wait first.
struct Fault {
    int64_t kind, a, b, c, d, e, f, g;
};
static_assert(sizeof(Fault) == 64, "fault record");

// The client's side: one request on a new connection to the simulator at `path`, with
// a deadline; false when there is no (whole) answer. `fds` (as many as header.nfds) travel
// with the header, their numbers before the payload.
bool ask(const std::string& path, const Header& header, std::span<const uint8_t> payload,
         int32_t& result, std::vector<uint8_t>& data, std::span<const int> fds = {});

// A connection kept for many requests without descriptors, for a client that sends a
// stream of them (sizes, reads, writes: requests that may be sent again). One that finds
// its connection closed before any answer came connects once more and sends it again.
class Connection {
  public:
    explicit Connection(std::string path) : path_(std::move(path)) {}
    bool ask(const Header& header, std::span<const uint8_t> payload, int32_t& result,
             std::vector<uint8_t>& data);

  private:
    std::string path_;
    cs::UniqueFd fd_;
};

}  // namespace mksim
