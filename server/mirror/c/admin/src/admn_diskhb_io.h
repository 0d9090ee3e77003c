// Direct I/O on a hybrid disk's CP for the disk heartbeat: buffers aligned for O_DIRECT,
// the local server's place in its group, and one positioned transfer of whole parts.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "cs_fd.h"

#include "mdadmn.h"

namespace mdadmn::hb {

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};

// A zeroed buffer of `size` bytes aligned to `align`; empty when memory is short.
class AlignedBuffer {
  public:
    AlignedBuffer() = default;
    AlignedBuffer(size_t size, size_t align) {
        void* p = nullptr;
        if (posix_memalign(&p, align, size) == 0) {
            std::memset(p, 0, size);
            data_.reset(static_cast<unsigned char*>(p));
            size_ = size;
        }
    }
    explicit operator bool() const { return data_ != nullptr; }
    unsigned char* get() const { return data_.get(); }
    size_t size() const { return size_; }
    void clear() {
        if (data_) std::memset(data_.get(), 0, size_);
    }
    void put_word(size_t at, int32_t value) { std::memcpy(data_.get() + at, &value, sizeof value); }
    int32_t word(size_t at) const {
        int32_t v = 0;
        std::memcpy(&v, data_.get() + at, sizeof v);
        return v;
    }
    void swap(AlignedBuffer& other) {
        data_.swap(other.data_);
        std::swap(size_, other.size_);
    }

  private:
    std::unique_ptr<unsigned char, FreeDeleter> data_;
    size_t size_ = 0;
};

// Where this server's slot of hybrid disk `index` lies: the CP path, its geometry and the
// local priority. 0x200000 or the code of the step that failed.
struct LocalSlot {
    char cppath[1024] = {};
    int sector_size = 0;
    MDADMN_HB_GEOMETRY geometry{};
    int priority = -1;
};
int local_slot(int index, LocalSlot* slot);

// Seek and one read or write of `length` bytes; 0x200000, 0x500008 (seek), 0x500009
// (read) or 0x50000a (write). A short transfer is a failure.
int transfer(int fd, bool write, void* buf, long start, int length);

// ---- the worker of one transfer (admn_diskhb_worker.cpp)

// A worker's progress.
constexpr int kIdle = -1;
constexpr int kSeeking = 0;
constexpr int kTransferring = 1;
constexpr int kFinished = 16;

// A transfer runs on a worker of its own that owns all it uses (a duplicate of the CP's
// descriptor, the bytes, its progress), so that a worker past the cycle's deadline touches
// nothing of the heartbeat's. Blocked in the kernel on a dead disk, where nothing can stop
// it, such a worker is left to the process's exit; the next cycles wait on it instead of
// starting another, and take its end as their own when it comes.
struct Transfer {
    cs::UniqueFd fd;
    AlignedBuffer buf;
    long start = 0;
    int length = 0;
    bool write = false;
    std::atomic<int> flag{kIdle};
    int error = MDADMN_OK;  // set before the flag says kFinished
    // The end of the transfer is signalled, so that the cycle holds the slot lock only as
    // long as the transfer takes, not to the end of a 100-ms poll.
    std::mutex done_mutex;
    std::condition_variable done;
};

struct Outcome {
    bool started = false;
    bool ok = false;  // finished in time with success
    int error = MDADMN_OK;
    int flag = kIdle;
};

// What a cycle transfers. The worker copies the bytes to be written at its start and the
// bytes read into `buf` only when it ended in time, so that it never touches the cycle's
// buffer.
struct TransferSpec {
    int fd;
    unsigned char* buf;
    long start;
    int length;
    bool write;
    size_t align;
};

// Runs the transfer on a worker and waits up to `limit` seconds in polls of 100 ms; a poll
// ends early when the transfer ends and counts as a whole one. A worker still running from
// an earlier cycle is waited on instead of starting another.
Outcome run_worker(std::shared_ptr<Transfer>& pending, const TransferSpec& spec, int limit);

}  // namespace mdadmn::hb
