// Direct I/O on a hybrid disk's CP for the disk heartbeat: buffers aligned for O_DIRECT,
// the local server's place in its group, and one positioned transfer of whole parts.
#pragma once

#include <cstdlib>
#include <cstring>
#include <memory>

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

}  // namespace mdadmn::hb
