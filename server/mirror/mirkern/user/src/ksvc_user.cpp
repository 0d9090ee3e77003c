// The kernel services of the mirror driver's core, on threads, mutexes and files.
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <sanitizer/asan_interface.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <span>
#include <thread>
#include <unordered_map>
#include <vector>

#include "mirkern_core.h"
#include "mirkern_user.h"
#include "pg_driver.h"
#include "user_threads.h"

using namespace std::chrono;

namespace {

// ---- atomic context ----
thread_local int atomic_depth = 0;  // spin locks held, or running a completion

void might_sleep(const char* what) {
    if (atomic_depth > 0) {
        std::fprintf(stderr, "mirkern: %s called in atomic context\n", what);
        std::abort();
    }
}

// ---- threads ----
struct ThreadSlot {
    std::thread thread;
    std::atomic<bool> stop{false};
    std::atomic<bool> finished{false};
    int pid = 0;
};

std::mutex threads_mutex;
std::map<int, std::unique_ptr<ThreadSlot>> threads;
std::atomic<int> next_pid{20000};
thread_local ThreadSlot* current_thread = nullptr;

// ---- the caller of a control call ----
struct CallContext {
    const mkuser::Caller* caller = nullptr;
    uint8_t* base = nullptr;
    size_t len = 0;
};
thread_local CallContext call;

// ---- log ----
std::mutex log_mutex;
std::vector<std::string> log_store;
std::function<void(const std::string&)> log_sink;
std::function<void()> panic_handler;

// ---- clock ----
std::atomic<int64_t> clock_offset{0};

// ---- faults ----
struct IoFault {
    uint64_t rdev, first, last;
    int error;
    bool writes_only;
    int count;
};
std::mutex fault_mutex;
int alloc_fail_nth[MK_MEM_KINDS];
std::vector<IoFault> io_faults;
// Writes set aside for a while, the disk ending later requests first.
struct HoldFault {
    uint64_t rdev, first, last;
    int ms, count;
};
std::vector<HoldFault> hold_faults;
int delay_ms = 0, delay_count = 0;
// Semaphore takes of a block request in its caller's context, made to wait first: the
// window between a write's range check and its send, which a scheduler opens only rarely.
int writer_sem_ms = 0, writer_sem_count = 0;
thread_local bool in_block_request = false;
std::map<unsigned, int32_t> control_answers;
std::map<uint64_t, uint64_t> writes_per_device;

// One use of a counted delay fault: its wait, when any of its count is left.
void wait_counted_delay(const int& ms, int& count) {
    int wait = 0;
    {
        std::lock_guard lock(fault_mutex);
        if (count > 0) {
            count--;
            wait = ms;
        }
    }
    if (wait) std::this_thread::sleep_for(std::chrono::milliseconds(wait));
}

// ---- completion thread ----
class Completions {
  public:
    ~Completions() { stop(); }
    void start() {
        std::lock_guard lock(mutex_);
        if (thread_.joinable()) return;
        stop_ = false;
        thread_ = std::thread([this] { run(); });
    }
    void stop() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        cv_.notify_all();
        if (thread_.joinable()) thread_.join();
    }
    void submit(mk_bio* bio) {
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(bio);
        }
        cv_.notify_all();
    }
    // Bios queued, set aside, and the one running.
    size_t pending() {
        std::lock_guard lock(mutex_);
        return queue_.size() + held_.size() + (busy_ ? 1 : 0);
    }
    // Waits until no completion is queued, set aside or running.
    void drain() {
        std::unique_lock lock(mutex_);
        idle_.wait(lock, [this] { return queue_.empty() && held_.empty() && !busy_; });
    }

  private:
    static constexpr uint64_t kMaxBatchBytes = 1 << 20;
    struct Held {
        steady_clock::time_point due;
        mk_bio* bio;
    };
    void run();
    std::vector<mk_bio*> take_batch();
    mk_bio* take_held_due();
    std::mutex mutex_;
    std::condition_variable cv_;
    std::condition_variable idle_;
    std::deque<mk_bio*> queue_;
    std::vector<Held> held_;
    bool busy_ = false;
    bool stop_ = false;
    std::thread thread_;
};
Completions completions;

// ---- large data buffers ----
// A write's private copy (1 MiB at a time) is kept for the next one. glibc serves an
// aligned request of n bytes from a free chunk of n + alignment, so the chunk a write gave
// back never fits the next write's: the heap grew by a buffer a write, each of its pages
// faulted in one by one, until freed neighbours happened to merge. A kept buffer is
// poisoned for the address sanitizer, so that a use after the free is still caught.
class BufferCache {
  public:
    static constexpr size_t kMinSize = 64 << 10;
    static constexpr size_t kMaxKept = 16 << 20;

    void* take(size_t size) {
        std::lock_guard lock(mutex_);
        void* p = nullptr;
        for (auto it = kept_.begin(); it != kept_.end(); ++it) {
            if (it->second != size) continue;
            p = it->first;
            kept_bytes_ -= size;
            kept_.erase(it);
            ASAN_UNPOISON_MEMORY_REGION(p, size);
            break;
        }
        if (!p && posix_memalign(&p, 4096, size) != 0) return nullptr;
        try {
            live_.emplace(p, size);
        } catch (const std::bad_alloc&) {
            std::free(p);  // a failed allocation, as the caller would see it from the heap
            return nullptr;
        }
        live_count_.fetch_add(1, std::memory_order_relaxed);
        return p;
    }
    // False when p is not a buffer of this cache.
    bool give(const void* p) {
        if (live_count_.load(std::memory_order_relaxed) == 0) return false;
        void* drop = nullptr;
        {
            std::lock_guard lock(mutex_);
            const auto it = live_.find(p);
            if (it == live_.end()) return false;
            const size_t size = it->second;
            live_.erase(it);
            live_count_.fetch_sub(1, std::memory_order_relaxed);
            if (kept_bytes_ + size <= kMaxKept) {
                kept_.emplace_back(const_cast<void*>(p), size);
                kept_bytes_ += size;
                ASAN_POISON_MEMORY_REGION(p, size);
            } else {
                drop = const_cast<void*>(p);
            }
        }
        std::free(drop);
        return true;
    }

  private:
    std::mutex mutex_;
    std::atomic<size_t> live_count_{0};
    std::unordered_map<const void*, size_t> live_;
    std::vector<std::pair<void*, size_t>> kept_;
    size_t kept_bytes_ = 0;
};
BufferCache* buffers = new BufferCache;  // never destroyed: completions may free at exit

// ---- disks and status files ----
struct Disk {
    std::string name;
    uint64_t capacity = 0;
};
std::mutex disk_mutex;
std::map<int, Disk> disks;
struct ProcFile {
    void (*show)(mk_seq*) = nullptr;
    void (*show_arg)(mk_seq*, long, size_t) = nullptr;
    long arg = 0;
    bool writable = false;
};
std::map<std::string, ProcFile> procs;  // by path below /proc, "dir/name" in a directory
std::set<std::string> proc_dirs;
bool driver_loaded = false;

// Locks and queues the driver frees stay until the unload has stopped every thread: a
// completion may still be inside a wake-up of a queue whose waiter has already gone on.
std::mutex graveyard_mutex;
std::vector<std::function<void()>> graveyard;

template <class T>
void bury(T* object) {
    if (!object) return;
    std::lock_guard lock(graveyard_mutex);
    graveyard.emplace_back([object] { delete object; });
}

void empty_graveyard() {
    std::vector<std::function<void()>> dead;
    {
        std::lock_guard lock(graveyard_mutex);
        dead.swap(graveyard);
    }
    for (auto& d : dead) d();
}

}  // namespace

struct mk_spinlock {
    std::mutex m;
};
// As the kernel's semaphore: an up with sleepers hands the count to the longest waiting
// one, so a thread that gives the semaphore back and takes it again at once cannot starve
// a waiter (the MDC switch waits so for the HB client).
struct mk_sem {
    std::mutex m;
    std::condition_variable cv;
    int count;
    uint64_t tickets = 0;  // handed to sleepers in arrival order
    uint64_t granted = 0;  // sleepers' tickets below this one hold the semaphore
};
struct mk_waitq {
    std::mutex m;
    std::condition_variable cv;
};
struct mk_seq {
    std::string text;
};
struct mk_bdev {
    int fd = -1;
    // The loop device's backing file: the kernel driver's bios pass below the device's
    // read-only flag, a write(2) to the device does not.
    int backing_fd = -1;
    off_t backing_offset = 0;
    uint64_t bytes = 0;  // the device's size: the file is never written beyond it
    uint64_t rdev = 0;
    int logical = 512;
    int physical = 512;
};

extern "C" {

void* mk_kmalloc(size_t size, enum mk_gfp gfp, enum mk_mem_kind kind) {
    if (gfp != MK_GFP_ATOMIC) might_sleep("a sleeping allocation");
    {
        std::lock_guard lock(fault_mutex);
        if (alloc_fail_nth[kind] > 0 && --alloc_fail_nth[kind] == 0) return nullptr;
    }
    // Pages start on a page, as the kernel's do: direct I/O then takes them without a copy.
    if (kind == MK_MEM_PAGE && size >= 512) {
        void* page = nullptr;
        if (size >= BufferCache::kMinSize)
            page = buffers->take(size);
        else if (posix_memalign(&page, 4096, size) != 0)
            page = nullptr;
        return page ? std::memset(page, 0, size) : nullptr;
    }
    return std::calloc(1, size ? size : 1);
}

void mk_kfree(const void* p) {
    if (p && buffers->give(p)) return;
    std::free(const_cast<void*>(p));
}

void mk_memset(void* p, int c, size_t n) {
    std::memset(p, c, n);
}

void mk_memcpy(void* dst, const void* src, size_t n) {
    std::memcpy(dst, src, n);
}

size_t mk_strnlen(const char* s, size_t max) {
    return strnlen(s, max);
}

int mk_vsnprintf(char* buf, size_t size, const char* fmt, va_list ap) {
    return std::vsnprintf(buf, size, fmt, ap);
}

int mk_snprintf(char* buf, size_t size, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const int n = std::vsnprintf(buf, size, fmt, ap);
    va_end(ap);
    return n;
}

void mk_log(const char* line) {
    std::string text(line);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    std::lock_guard lock(log_mutex);
    log_store.push_back(text);
    if (log_sink) log_sink(text);
}

void mk_dump_stack(void) {}

void mk_panic(const char* text) {
    mk_log(text);
    std::fprintf(stderr, "%s\n", text);
    {
        std::lock_guard lock(log_mutex);
        if (panic_handler) panic_handler();
    }
    std::fflush(nullptr);
    std::_Exit(70);
}

mk_spinlock* mk_spin_alloc(void) {
    return new (std::nothrow) mk_spinlock;
}
void mk_spin_free(mk_spinlock* l) {
    bury(l);
}
void mk_spin_lock(mk_spinlock* l) {
    l->m.lock();
    atomic_depth++;
}
void mk_spin_unlock(mk_spinlock* l) {
    atomic_depth--;
    l->m.unlock();
}

mk_sem* mk_sem_alloc(int count) {
    mk_sem* s = new (std::nothrow) mk_sem;
    if (s) s->count = count;
    return s;
}
void mk_sem_free(mk_sem* s) {
    bury(s);
}
void mk_sem_down(mk_sem* s) {
    might_sleep("mk_sem_down");
    if (in_block_request) wait_counted_delay(writer_sem_ms, writer_sem_count);
    std::unique_lock lock(s->m);
    if (s->count > 0 && s->granted == s->tickets) {
        s->count--;
        return;
    }
    const uint64_t mine = s->tickets++;
    s->cv.wait(lock, [s, mine] { return s->granted > mine; });
}
void mk_sem_up(mk_sem* s) {
    {
        std::lock_guard lock(s->m);
        if (s->granted == s->tickets) {
            s->count++;
            return;
        }
        s->granted++;
    }
    s->cv.notify_all();
}

mk_waitq* mk_waitq_alloc(void) {
    return new (std::nothrow) mk_waitq;
}
void mk_waitq_free(mk_waitq* q) {
    bury(q);
}
void mk_wake_up(mk_waitq* q) {
    { std::lock_guard lock(q->m); }
    q->cv.notify_all();
}

int mk_stop_pending(void) {
    return current_thread && current_thread->stop.load();
}

// Waits in slices, so that a stop request is seen without a wake-up of its own.
int mk_wait_event(mk_waitq* q, int (*cond)(void*), void* arg, unsigned ms, int interruptible) {
    might_sleep("mk_wait_event");
    const auto until = steady_clock::now() + milliseconds(ms);
    std::unique_lock lock(q->m);
    for (;;) {
        if (cond(arg)) return 1;
        if (interruptible && mk_stop_pending()) return MK_ERESTARTSYS;
        const auto now = steady_clock::now();
        if (now >= until) return 0;
        q->cv.wait_for(lock, std::min<steady_clock::duration>(until - now, milliseconds(50)));
    }
}

int mk_msleep(unsigned ms, int interruptible) {
    might_sleep("mk_msleep");
    const auto until = steady_clock::now() + milliseconds(ms);
    while (steady_clock::now() < until) {
        if (interruptible && mk_stop_pending()) return MK_ERESTARTSYS;
        std::this_thread::sleep_for(
            std::min<steady_clock::duration>(until - steady_clock::now(), milliseconds(20)));
    }
    return 0;
}

void mk_flush_scheduled_work(void) {
    might_sleep("mk_flush_scheduled_work");
}

void mk_yield(void) {
    std::this_thread::yield();
}

int mk_thread_start(const char* name, int (*fn)(void*), void* arg) {
    auto slot = std::make_unique<ThreadSlot>();
    ThreadSlot* raw = slot.get();
    raw->pid = next_pid++;
    std::lock_guard lock(threads_mutex);
    // Threads that ended are joined here, as the kernel reaps them: short-lived ones (one
    // per compressed chunk) would otherwise keep their stacks until the unload.
    std::erase_if(threads, [](auto& entry) {
        if (!entry.second->finished.load()) return false;
        entry.second->thread.join();
        return true;
    });
    try {
        raw->thread = std::thread([raw, fn, arg, n = std::string(name)] {
            current_thread = raw;
            pthread_setname_np(pthread_self(), n.substr(0, 15).c_str());
            fn(arg);
            raw->finished = true;
        });
    } catch (const std::system_error& e) {
        return -e.code().value();
    }
    threads[raw->pid] = std::move(slot);
    return raw->pid;
}

void mk_thread_signal_stop(int pid) {
    std::lock_guard lock(threads_mutex);
    auto it = threads.find(pid);
    if (it != threads.end()) it->second->stop = true;
}

int mk_current_pid(void) {
    if (current_thread) return current_thread->pid;
    if (call.caller && call.caller->pid) return call.caller->pid;
    return static_cast<int>(syscall(SYS_gettid));
}

uint32_t mk_seconds(void) {
    return static_cast<uint32_t>(
        duration_cast<seconds>(system_clock::now().time_since_epoch()).count() + clock_offset);
}

uint64_t mk_ticks_ms(void) {
    return static_cast<uint64_t>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

}  // extern "C"

namespace {

// Opens the file behind a loop device, checked against the device's own record of it, so a
// path that names another file in this mount namespace is never written.
int open_backing_file(int dev_fd, dev_t rdev, off_t& offset) {
    constexpr unsigned kLoopMajor = 7;
    if (major(rdev) != kLoopMajor) return -1;
    loop_info64 info{};
    if (ioctl(dev_fd, LOOP_GET_STATUS64, &info) != 0) return -1;
    std::ifstream in("/sys/dev/block/" + std::to_string(major(rdev)) + ":" +
                     std::to_string(minor(rdev)) + "/loop/backing_file");
    std::string path;
    if (!std::getline(in, path) || path.empty()) return -1;
    int fd = open(path.c_str(), O_RDWR | O_DIRECT | O_CLOEXEC);
    if (fd < 0) fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st {};
    if (fstat(fd, &st) != 0 || st.st_ino != info.lo_inode || st.st_dev != info.lo_device) {
        close(fd);
        return -1;
    }
    offset = static_cast<off_t>(info.lo_offset);
    return fd;
}

}  // namespace

extern "C" {

mk_bdev* mk_bdev_from_fd(int fd) {
    if (!call.caller) return nullptr;
    auto it = call.caller->fds.find(fd);
    if (it == call.caller->fds.end()) return nullptr;
    struct stat st {};
    if (fstat(it->second, &st) != 0 || !S_ISBLK(st.st_mode)) return nullptr;
    const std::string path = "/proc/self/fd/" + std::to_string(it->second);
    int own = open(path.c_str(), O_RDWR | O_DIRECT | O_CLOEXEC);
    if (own < 0) own = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (own < 0) return nullptr;
    auto* b = new (std::nothrow) mk_bdev;
    if (!b) {
        close(own);
        return nullptr;
    }
    b->fd = own;
    b->rdev = st.st_rdev;
    b->backing_fd = open_backing_file(own, st.st_rdev, b->backing_offset);
    if (b->backing_fd >= 0 && ioctl(own, BLKGETSIZE64, &b->bytes) != 0) {
        close(b->backing_fd);
        b->backing_fd = -1;
    }
    int size = 0;
    if (ioctl(own, BLKSSZGET, &size) == 0 && size > 0) b->logical = size;
    unsigned phys = 0;
    if (ioctl(own, BLKPBSZGET, &phys) == 0 && phys > 0) b->physical = static_cast<int>(phys);
    return b;
}

void mk_bdev_put(mk_bdev* b) {
    if (!b) return;
    close(b->fd);
    if (b->backing_fd >= 0) close(b->backing_fd);
    delete b;
}

int mk_bdev_logical_block_size(mk_bdev* b) {
    return b ? b->logical : 512;
}

int mk_bdev_physical_block_size(mk_bdev* b) {
    return b ? b->physical : 512;
}

// Bios are served one by one here: nothing to gather.
mk_plug* mk_plug_start(void) {
    return nullptr;
}

void mk_plug_finish(mk_plug*) {}

void mk_submit_bio(mk_bio* bio) {
    if (bio->write && bio->bdev) {
        std::lock_guard lock(fault_mutex);
        writes_per_device[bio->bdev->rdev]++;
    }
    completions.submit(bio);
}

int mk_register_blkdev(int, const char*) {
    return 0;
}
void mk_unregister_blkdev(int, const char*) {}

int mk_disk_add(int index, int, int, const char* name) {
    std::lock_guard lock(disk_mutex);
    disks[index] = Disk{name, 0};
    return 0;
}
void mk_disk_del(int index) {
    std::lock_guard lock(disk_mutex);
    disks.erase(index);
}
void mk_disk_set_capacity(int index, uint64_t sectors) {
    std::lock_guard lock(disk_mutex);
    disks[index].capacity = sectors;
}
void mk_disk_set_block_sizes(int, int, int) {}
void mk_disk_holders(int, int* openers, int* holders) {
    *openers = 0;
    *holders = 0;
}

void mk_seq_printf(mk_seq* s, const char* fmt, ...) {
    va_list ap, again;
    va_start(ap, fmt);
    va_copy(again, ap);
    const int n = std::vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    if (n > 0) {
        const size_t at = s->text.size();
        s->text.resize(at + static_cast<size_t>(n) + 1);
        std::vsnprintf(s->text.data() + at, static_cast<size_t>(n) + 1, fmt, again);
        s->text.resize(at + static_cast<size_t>(n));
    }
    va_end(again);
}

int mk_proc_create(const char* name, void (*show)(mk_seq*)) {
    std::lock_guard lock(disk_mutex);
    procs[name] = ProcFile{.show = show};
    return 0;
}
void mk_proc_remove(const char* name) {
    std::lock_guard lock(disk_mutex);
    procs.erase(name);
}

// A second entry of one name is refused, as the kernel refuses it (with a warning).
int mk_proc_mkdir(const char* dir) {
    std::lock_guard lock(disk_mutex);
    return proc_dirs.insert(dir).second ? 0 : -EEXIST;
}
int mk_proc_create_in(const char* dir, const char* name, int writable,
                      void (*show)(mk_seq*, long, size_t), long arg) {
    std::lock_guard lock(disk_mutex);
    if (!proc_dirs.contains(dir)) return -ENOENT;
    const auto [at, fresh] = procs.try_emplace(std::string(dir) + "/" + name);
    if (!fresh) return -EEXIST;
    at->second = ProcFile{.show_arg = show, .arg = arg, .writable = writable != 0};
    return 0;
}
void mk_proc_remove_dir(const char* dir) {
    std::lock_guard lock(disk_mutex);
    const std::string prefix = std::string(dir) + "/";
    std::erase_if(procs, [&](const auto& p) { return p.first.starts_with(prefix); });
    proc_dirs.erase(dir);
}
size_t mk_seq_len(mk_seq* s) {
    return s->text.size();
}
int mk_proc_users(const char*) {
    return 0;
}

int mk_copy_from_user(void* dst, unsigned long uaddr, size_t n) {
    const auto base = reinterpret_cast<unsigned long>(call.base);
    if (!call.base || uaddr < base || uaddr - base > call.len || n > call.len - (uaddr - base))
        return -MK_EFAULT;
    std::memcpy(dst, reinterpret_cast<const void*>(uaddr), n);
    return 0;
}

int mk_copy_to_user(unsigned long uaddr, const void* src, size_t n) {
    const auto base = reinterpret_cast<unsigned long>(call.base);
    if (!call.base || uaddr < base || uaddr - base > call.len || n > call.len - (uaddr - base))
        return -MK_EFAULT;
    std::memcpy(reinterpret_cast<void*>(uaddr), src, n);
    return 0;
}

int mk_capable_admin(void) {
    return call.caller && call.caller->admin;
}

}  // extern "C"

namespace {

// The time a write is set aside for by a hold fault, or 0.
int hold_for(const mk_bio* bio) {
    std::lock_guard lock(fault_mutex);
    if (!bio->write || !bio->bdev) return 0;
    const uint64_t last = bio->sector + (bio->size ? (bio->size - 1) / 512 : 0);
    for (auto& f : hold_faults) {
        if (f.count == 0 || f.rdev != bio->bdev->rdev) continue;
        if (last < f.first || bio->sector > f.last) continue;
        if (f.count > 0) f.count--;
        return f.ms;
    }
    return 0;
}

int fault_for(const mk_bio* bio) {
    std::lock_guard lock(fault_mutex);
    const uint64_t last = bio->sector + (bio->size ? (bio->size - 1) / 512 : 0);
    for (auto& f : io_faults) {
        if (f.count == 0 || f.rdev != bio->bdev->rdev) continue;
        if (f.writes_only && !bio->write) continue;
        if (last < f.first || bio->sector > f.last) continue;
        if (f.count > 0) f.count--;
        return f.error;
    }
    return 0;
}

// Direct I/O takes only memory and lengths aligned to the device's logical block. The
// driver's pages are (mk_kmalloc aligns them) and go to one vectored call as they are;
// anything else passes through a bounce buffer the completion thread keeps, so that a
// 1 MiB write costs no fresh mapping and no page faults of its own.
bool direct_ok(const mk_bdev* dev, std::span<const mk_bvec> segs, size_t size) {
    const auto block = static_cast<uintptr_t>(dev->logical > 0 ? dev->logical : 512);
    size_t sum = 0;
    for (const mk_bvec& v : segs) {
        if (reinterpret_cast<uintptr_t>(v.data) % block || v.len % block) return false;
        sum += v.len;
    }
    return sum == size && segs.size() <= IOV_MAX;
}

uint8_t* bounce_buffer(size_t size) {
    struct Owned {
        void* data = nullptr;
        size_t size = 0;
        Owned() = default;
        Owned(const Owned&) = delete;
        Owned& operator=(const Owned&) = delete;
        ~Owned() { std::free(data); }
    };
    thread_local Owned buffer;
    if (buffer.size < size) {
        void* fresh = nullptr;
        if (posix_memalign(&fresh, 4096, size) != 0) return nullptr;
        std::free(buffer.data);
        buffer.data = fresh;
        buffer.size = size;
    }
    return static_cast<uint8_t*>(buffer.data);
}

// The segments to or from byte `at` of the device in one system call: 0 or -errno. A
// write the loop device refuses for its read-only flag goes to its backing file, as the
// kernel driver's bios pass below that flag.
int move_segments(mk_bdev* dev, bool write, off_t at, std::span<const mk_bvec> segs, size_t size) {
    const bool direct = direct_ok(dev, segs, size);
    uint8_t* bounce = nullptr;
    std::vector<iovec> iov;
    if (direct) {
        iov.reserve(segs.size());
        for (const mk_bvec& v : segs) iov.push_back(iovec{v.data, v.len});
    } else {
        if (!(bounce = bounce_buffer(size ? size : 4096))) return -ENOMEM;
        iov.push_back(iovec{bounce, size});
        if (write) {
            size_t off = 0;
            for (const mk_bvec& v : segs) {
                const size_t n = std::min<size_t>(v.len, size - off);
                std::memcpy(bounce + off, v.data, n);
                off += n;
            }
        }
    }
    const int count = static_cast<int>(iov.size());
    errno = 0;
    ssize_t done =
        write ? pwritev(dev->fd, iov.data(), count, at) : preadv(dev->fd, iov.data(), count, at);
    if (write && done < 0 && errno == EPERM && dev->backing_fd >= 0 &&
        static_cast<uint64_t>(at) + size <= dev->bytes) {
        errno = 0;
        done = pwritev(dev->backing_fd, iov.data(), count, dev->backing_offset + at);
    }
    if (done != static_cast<ssize_t>(size)) return errno ? -errno : -EIO;
    if (!write && bounce) {
        size_t off = 0;
        for (const mk_bvec& v : segs) {
            const size_t n = std::min<size_t>(v.len, size - off);
            std::memcpy(v.data, bounce + off, n);
            off += n;
        }
    }
    return 0;
}

int transfer(mk_bio* bio) {
    if (!bio->bdev) return -EIO;
    if (const int error = fault_for(bio)) return error;
    return move_segments(bio->bdev, bio->write != 0, static_cast<off_t>(bio->sector * 512),
                         {bio->vec, bio->vcnt}, bio->size);
}

// Bios queued back to back on one device, one direction and adjacent sectors form one
// system call, as the block layer merges a batch before the queue is unplugged; a 4 KiB
// direct transfer each costs a recovery most of its time. With an I/O fault armed every bio
// keeps its own transfer, so that a fault hits exactly the bios it names.
std::vector<mk_bio*> Completions::take_batch() {
    std::vector<mk_bio*> batch{queue_.front()};
    queue_.pop_front();
    bool faults;
    {
        std::lock_guard lock(fault_mutex);
        faults = std::any_of(io_faults.begin(), io_faults.end(),
                             [](const IoFault& f) { return f.count != 0; }) ||
                 std::any_of(hold_faults.begin(), hold_faults.end(),
                             [](const HoldFault& f) { return f.count != 0; });
    }
    if (faults || !batch[0]->bdev || batch[0]->size % 512 != 0) return batch;
    uint64_t bytes = batch[0]->size;
    while (!queue_.empty()) {
        const mk_bio* last = batch.back();
        mk_bio* next = queue_.front();
        if (next->bdev != last->bdev || (next->write != 0) != (last->write != 0) ||
            next->sector != last->sector + last->size / 512 || next->size % 512 != 0 ||
            bytes + next->size > kMaxBatchBytes)
            break;
        bytes += next->size;
        batch.push_back(next);
        queue_.pop_front();
    }
    return batch;
}

// One transfer for an adjacent batch; false when it failed, and each bio is then done alone
// so that every bio gets the error of its own sectors.
bool transfer_batch(const std::vector<mk_bio*>& batch) {
    std::vector<mk_bvec> segs;
    size_t size = 0;
    for (const mk_bio* bio : batch) {
        segs.insert(segs.end(), bio->vec, bio->vec + bio->vcnt);
        size += bio->size;
    }
    return move_segments(batch[0]->bdev, batch[0]->write != 0,
                         static_cast<off_t>(batch[0]->sector * 512), segs, size) == 0;
}

// A set-aside write whose time has come (any of them once stopping), or none.
mk_bio* Completions::take_held_due() {
    const auto now = steady_clock::now();
    for (auto it = held_.begin(); it != held_.end(); ++it) {
        if (!stop_ && it->due > now) continue;
        mk_bio* bio = it->bio;
        held_.erase(it);
        return bio;
    }
    return nullptr;
}

void Completions::run() {
    for (;;) {
        std::vector<mk_bio*> batch;
        {
            std::unique_lock lock(mutex_);
            for (;;) {
                if (mk_bio* due = take_held_due()) {
                    batch = {due};
                    break;
                }
                if (!queue_.empty()) {
                    if (const int ms = hold_for(queue_.front())) {
                        held_.push_back({steady_clock::now() + milliseconds(ms), queue_.front()});
                        queue_.pop_front();
                        continue;
                    }
                    batch = take_batch();
                    break;
                }
                if (stop_) return;
                if (held_.empty()) {
                    cv_.wait(lock);
                } else {
                    auto next = held_.front().due;
                    for (const Held& h : held_) next = std::min(next, h.due);
                    cv_.wait_until(lock, next);
                }
            }
            busy_ = true;
        }
        std::vector<int> errors(batch.size(), 0);
        errno = 0;
        if (batch.size() == 1 || !transfer_batch(batch)) {
            for (size_t i = 0; i < batch.size(); i++) {
                errno = 0;
                errors[i] = transfer(batch[i]);
            }
        }
        for (size_t i = 0; i < batch.size(); i++) {
            wait_counted_delay(delay_ms, delay_count);
            atomic_depth++;
            batch[i]->end_io(batch[i], errors[i]);
            atomic_depth--;
        }
        {
            std::lock_guard lock(mutex_);
            busy_ = false;
        }
        idle_.notify_all();
    }
}

void join_threads() {
    std::map<int, std::unique_ptr<ThreadSlot>> done;
    {
        std::lock_guard lock(threads_mutex);
        done.swap(threads);
    }
    for (auto& [pid, slot] : done) {
        slot->stop = true;
        if (slot->thread.joinable()) slot->thread.join();
    }
}

}  // namespace

namespace mkuser {

const std::atomic<bool>* stop_flag() {
    return current_thread ? &current_thread->stop : nullptr;
}

int load(const LoadParams& params) {
    if (driver_loaded) return -EBUSY;
    nmp_minor_argc = 0;
    for (int m : params.minors) {
        if (nmp_minor_argc >= MIRKERN_MAX_NMP) break;
        nmp_minor[nmp_minor_argc++] = m;
    }
    g_mirkern_major = params.major;
    g_nmp_count = params.nmp_count;
    completions.start();
    const int r = mirkern_init_module();
    if (r < 0) {
        completions.stop();
        empty_graveyard();
        return r;
    }
    driver_loaded = true;
    return 0;
}

void unload() {
    if (!driver_loaded) return;
    // Requests that already ended for their callers may still be finishing in the driver.
    completions.drain();
    mirkern_cleanup_module();
    join_threads();
    completions.stop();
    empty_graveyard();
    driver_loaded = false;
}

bool loaded() {
    return driver_loaded;
}

namespace {
// The calls the driver also fails (-1, EPERM) when it refuses them in the record; the others
// refuse in the record alone. A forced answer has to end these calls as the driver would.
bool refusal_fails_call(unsigned cmd) {
    return cmd == MIRKERN_NMP_MDC_SWITCH || cmd == MIRKERN_NMP_RECOVERY_CANCEL;
}
}  // namespace

int control(int minor, unsigned cmd, std::span<uint8_t> record, const Caller& caller) {
    if (caller.admin) {  // the driver checks the caller before any call
        std::lock_guard lock(fault_mutex);
        auto it = control_answers.find(cmd);
        if (it != control_answers.end() && record.size() >= 4) {
            std::memcpy(record.data(), &it->second, 4);
            return it->second != PG_DRV_OK && refusal_fails_call(cmd) ? -MK_EPERM : 0;
        }
    }
    const CallContext saved = call;
    call = CallContext{&caller, record.data(), record.size()};
    const int r = mirkern_ioctl(
        1, (static_cast<uint32_t>(g_mirkern_major) << 20) | static_cast<uint32_t>(minor), cmd,
        reinterpret_cast<unsigned long>(record.data()));
    call = saved;
    return r;
}

namespace {
struct IoWait {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    int error = 0;
};
}  // namespace

int io(int minor, bool write, uint64_t sector, const std::vector<std::span<uint8_t>>& segments) {
    IoWait w;
    std::vector<mk_bvec> vec;
    uint32_t size = 0;
    for (auto s : segments) {
        vec.push_back(mk_bvec{s.data(), static_cast<uint32_t>(s.size())});
        size += static_cast<uint32_t>(s.size());
    }
    mk_bio bio{};
    bio.sector = sector;
    bio.size = size;
    bio.write = write;
    bio.minor = minor;
    bio.vcnt = static_cast<uint32_t>(vec.size());
    bio.vec = vec.data();
    bio.private_data = &w;
    bio.end_io = [](mk_bio* b, int error) {
        auto* wait = static_cast<IoWait*>(b->private_data);
        std::lock_guard lock(wait->m);
        wait->error = error;
        wait->done = true;
        wait->cv.notify_all();
    };
    in_block_request = true;
    mirkern_make_request(&bio);
    in_block_request = false;
    std::unique_lock lock(w.m);
    w.cv.wait(lock, [&] { return w.done; });
    return w.error;
}

std::string proc_text(const std::string& name, bool* exists, size_t asked) {
    ProcFile file;
    bool found;
    {
        std::lock_guard lock(disk_mutex);
        auto it = procs.find(name);
        found = it != procs.end();
        if (found) file = it->second;
    }
    if (exists) *exists = found;
    if (!found) return {};
    mk_seq s;
    if (file.show)
        file.show(&s);
    else
        file.show_arg(&s, file.arg, asked);
    return s.text;
}

int proc_write(const std::string& name, std::string_view data) {
    std::lock_guard lock(disk_mutex);
    auto it = procs.find(name);
    if (it == procs.end()) return -ENOENT;
    return it->second.writable ? static_cast<int>(data.size()) : -EACCES;
}

std::vector<std::string> log_lines() {
    std::lock_guard lock(log_mutex);
    return log_store;
}

size_t log_count(const std::string& needle) {
    std::lock_guard lock(log_mutex);
    size_t n = 0;
    for (const auto& l : log_store) n += l.find(needle) != std::string::npos;
    return n;
}

void log_clear() {
    std::lock_guard lock(log_mutex);
    log_store.clear();
}

void set_log_sink(std::function<void(const std::string&)> sink) {
    std::lock_guard lock(log_mutex);
    log_sink = std::move(sink);
}

void advance_clock(int64_t seconds) {
    clock_offset += seconds;
}

void fail_alloc(mk_mem_kind kind, int nth) {
    std::lock_guard lock(fault_mutex);
    alloc_fail_nth[kind] = nth;
}

void fail_io(uint64_t rdev, uint64_t first, uint64_t last, int error, bool writes_only, int count) {
    std::lock_guard lock(fault_mutex);
    io_faults.push_back(IoFault{rdev, first, last, error, writes_only, count});
}

size_t completions_pending() {
    return completions.pending();
}

void delay_completions(int ms, int count) {
    std::lock_guard lock(fault_mutex);
    delay_ms = ms;
    delay_count = count;
}

void delay_writer_sem(int ms, int count) {
    std::lock_guard lock(fault_mutex);
    writer_sem_ms = ms;
    writer_sem_count = count;
}

void hold_writes(uint64_t rdev, uint64_t first, uint64_t last, int ms, int count) {
    std::lock_guard lock(fault_mutex);
    hold_faults.push_back({rdev, first, last, ms, count});
}

void answer_control(unsigned cmd, int32_t word) {
    std::lock_guard lock(fault_mutex);
    control_answers[cmd] = word;
}

int ratio(int minor) {
    return mirkern_get_ratio(minor);
}

bool set_dirty(int minor, uint64_t first, uint64_t last) {
    return mirkern_mark_dirty(minor, first, last) == 0;
}

void clear_faults() {
    std::lock_guard lock(fault_mutex);
    for (int& n : alloc_fail_nth) n = 0;
    io_faults.clear();
    hold_faults.clear();
    delay_ms = delay_count = 0;
    writer_sem_ms = writer_sem_count = 0;
    control_answers.clear();
    drop_echo(false);
}

uint64_t write_count(uint64_t rdev) {
    std::lock_guard lock(fault_mutex);
    return writes_per_device[rdev];
}

void set_panic_handler(std::function<void()> handler) {
    std::lock_guard lock(log_mutex);
    panic_handler = std::move(handler);
}

}  // namespace mkuser
