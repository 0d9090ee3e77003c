// md-records write FILE FIRST SLOTS
// md-records check FILE SLOTS
//
// The durability probe of the mirror fault scenarios. `write` writes 4-KiB records numbered
// FIRST, FIRST+1, ... into FILE (record n in slot n % SLOTS) with O_DIRECT, each followed by
// fdatasync, and prints "ack N" only once both returned: a number printed is a write the
// system promised to keep. It runs until SIGTERM or the first failed call ("error N CALL
// ERRNO" and exit 1). Its standard output is the acknowledgement log, so it must go to a
// file that outlives the server the writer runs on.
// `check` reads FILE with O_DIRECT and prints "SLOT N" for each slot holding an intact
// record N (N % SLOTS == SLOT) and "SLOT bad" for each slot that is neither intact nor
// all zero; empty slots print nothing.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "cs_fd.h"

namespace {

constexpr size_t kRecord = 4096;
constexpr std::array<char, 8> kMagic = {'M', 'D', 'R', 'E', 'C', '0', '1', '\0'};

struct Record {
    std::array<char, 8> magic;
    uint64_t number;
    std::array<uint8_t, kRecord - 24> fill;  // drawn from the number: a misplaced or torn
                                             // block does not pass for another record
    uint64_t sum;                            // FNV-1a of everything before it
};
static_assert(sizeof(Record) == kRecord);
static_assert(offsetof(Record, fill) == 16 && offsetof(Record, sum) == kRecord - 8);

uint64_t fnv1a(const void* data, size_t n) {
    auto* p = static_cast<const uint8_t*>(data);
    uint64_t h = 0xcbf29ce484222325ull;
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001b3ull;
    return h;
}

void fill_record(Record& r, uint64_t number) {
    r.magic = kMagic;
    r.number = number;
    uint64_t x = number * 0x9e3779b97f4a7c15ull + 1;
    for (auto& b : r.fill) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        b = static_cast<uint8_t>(x);
    }
    r.sum = fnv1a(&r, offsetof(Record, sum));
}

bool intact(const Record& r, uint64_t slot, uint64_t slots) {
    if (r.magic != kMagic || r.number % slots != slot) return false;
    Record want;
    fill_record(want, r.number);
    return std::memcmp(&want, &r, sizeof r) == 0;
}

bool number(std::string_view text, uint64_t& out) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size();
}

volatile sig_atomic_t g_stop = 0;

void on_term(int) {
    g_stop = 1;
}

// The buffer O_DIRECT needs: aligned to the page, which covers every logical block size.
struct AlignedRecord {
    Record* r = nullptr;
    AlignedRecord() {
        void* p = nullptr;
        if (posix_memalign(&p, kRecord, kRecord) == 0) r = static_cast<Record*>(p);
    }
    ~AlignedRecord() { std::free(r); }
    AlignedRecord(const AlignedRecord&) = delete;
    AlignedRecord& operator=(const AlignedRecord&) = delete;
};

int fail(uint64_t n, const char* call) {
    std::printf("error %llu %s %s\n", static_cast<unsigned long long>(n), call,
                std::strerror(errno));
    return 1;
}

int write_records(const char* path, uint64_t first, uint64_t slots) {
    struct sigaction sa = {};
    sa.sa_handler = on_term;
    sigaction(SIGTERM, &sa, nullptr);
    setvbuf(stdout, nullptr, _IONBF, 0);
    cs::UniqueFd fd(::open(path, O_RDWR | O_CREAT | O_DIRECT | O_CLOEXEC, 0644));
    if (!fd) return fail(first, "open");
    AlignedRecord buf;
    if (!buf.r) return fail(first, "posix_memalign");
    for (uint64_t n = first; !g_stop; ++n) {
        fill_record(*buf.r, n);
        off_t at = static_cast<off_t>((n % slots) * kRecord);
        if (::pwrite(fd.get(), buf.r, kRecord, at) != static_cast<ssize_t>(kRecord))
            return fail(n, "pwrite");
        if (::fdatasync(fd.get()) != 0) return fail(n, "fdatasync");
        std::printf("ack %llu\n", static_cast<unsigned long long>(n));
    }
    return 0;
}

int check_records(const char* path, uint64_t slots) {
    cs::UniqueFd fd(::open(path, O_RDONLY | O_DIRECT | O_CLOEXEC));
    if (!fd) return fail(0, "open");
    AlignedRecord buf;
    if (!buf.r) return fail(0, "posix_memalign");
    static const std::array<uint8_t, kRecord> zero{};
    for (uint64_t slot = 0; slot < slots; ++slot) {
        ssize_t got = ::pread(fd.get(), buf.r, kRecord, static_cast<off_t>(slot * kRecord));
        if (got < 0) return fail(slot, "pread");
        if (got == 0) break;  // past the end: never written
        if (got == static_cast<ssize_t>(kRecord) && intact(*buf.r, slot, slots)) {
            std::printf("%llu %llu\n", static_cast<unsigned long long>(slot),
                        static_cast<unsigned long long>(buf.r->number));
        } else if (got != static_cast<ssize_t>(kRecord) ||
                   std::memcmp(buf.r, zero.data(), kRecord) != 0) {
            std::printf("%llu bad\n", static_cast<unsigned long long>(slot));
        }
    }
    return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    uint64_t first = 0, slots = 0;
    std::string_view op = argc > 1 ? argv[1] : "";
    if (op == "write" && argc == 5 && number(argv[3], first) && number(argv[4], slots) && slots > 0)
        return write_records(argv[2], first, slots);
    if (op == "check" && argc == 4 && number(argv[3], slots) && slots > 0)
        return check_records(argv[2], slots);
    std::fprintf(stderr, "usage: md-records write FILE FIRST SLOTS | check FILE SLOTS\n");
    return 2;
}
