// mdcp-write --sector 512|4096 [--FIELD VALUE]... PATH
//
// Lays out a mirror's cluster partition on PATH (a file or a block device) as the mirror
// administration library does when it initialises one: magic word, layout version,
// creation time, flag words, mirror size, durations, current server, time stamps, and a
// zeroed bitmap area and disk-heartbeat slots. Unnamed fields are zero, but for the magic
// word, the version of the sector size, the creation time (now) and the initialised flag
// (1). Older layouts' fields ("v1-...", "v3-...") are there to build partitions of those
// versions. Each field is described once in the table below (its offset on either sector
// size); `--help` lists them.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "cs_fd.h"

namespace {

enum class Kind { text, u32, u64 };

struct Field {
    const char* name;
    size_t at512;
    size_t at4096;
    Kind kind;
    size_t width;  // of a text, its terminating zero included
};

// Offsets in bytes from the start of the partition; integers little-endian.
constexpr Field kFields[] = {
    {"magic", 0, 0, Kind::text, 64},
    {"version", 64, 64, Kind::text, 4},
    {"created", 68, 68, Kind::text, 20},
    {"init", 1024, 1024, Kind::u32, 4},
    {"dirty", 1028, 1028, Kind::u32, 4},
    {"active", 1032, 1032, Kind::u32, 4},
    {"abnormal", 1036, 1036, Kind::u32, 4},
    {"diff", 1040, 1040, Kind::u32, 4},
    {"shutdown", 1048, 1048, Kind::u32, 4},
    {"random", 1052, 1052, Kind::u32, 4},
    {"mounted", 1056, 1056, Kind::u32, 4},
    {"size", 1060, 1060, Kind::u64, 8},  // in 1024-byte units
    {"isolated", 1068, 1068, Kind::u32, 4},
    {"umount-max", 1072, 1072, Kind::u32, 4},
    {"umount-last", 1076, 1076, Kind::u32, 4},
    {"fsck-max", 1080, 1080, Kind::u32, 4},
    {"fsck-last", 1084, 1084, Kind::u32, 4},
    {"current", 1536, 1536, Kind::text, 256},
    {"disk-error", 4116, 4116, Kind::u32, 4},
    {"disconnect", 8192, 8192, Kind::u32, 4},
    {"lastupdate", 8704, 12288, Kind::u32, 4},
    {"mirrorbreak", 9216, 16384, Kind::u32, 4},
    // Older layouts (512-byte sectors only), for tests of their conversion. They share bytes
    // with the fields above: values are applied in the order given, the later one winning.
    {"v1-disk-error", 1044, 1044, Kind::u32, 4},
    {"v1-disconnect", 2048, 2048, Kind::u32, 4},
    {"v1-lastupdate", 3072, 3072, Kind::u32, 4},
    {"v1-mirrorbreak", 4096, 4096, Kind::u32, 4},
    {"v3-size", 1060, 1060, Kind::u32, 4},
    {"v3-isolated", 1064, 1064, Kind::u32, 4},
};

// The end of the heartbeat slots: 32 of 1024 bytes from 0x105000, or of 8192 from 0x10a000.
size_t layout_end(int sector) {
    return sector == 512 ? 0x105000 + 32 * 1024 : 0x10a000 + 32 * 8192;
}

void usage(FILE* out) {
    std::fprintf(out, "usage: mdcp-write --sector 512|4096 [--FIELD VALUE]... PATH\nfields:");
    for (const Field& f : kFields) std::fprintf(out, " %s", f.name);
    std::fprintf(out, "\n");
}

const Field* field_named(std::string_view name) {
    for (const Field& f : kFields) {
        if (name == f.name) return &f;
    }
    return nullptr;
}

bool put(std::vector<uint8_t>& image, int sector, const Field& f, std::string_view value) {
    const size_t at = sector == 512 ? f.at512 : f.at4096;
    if (f.kind == Kind::text) {
        if (value.size() >= f.width) return false;
        std::memset(&image[at], 0, f.width);
        std::memcpy(&image[at], value.data(), value.size());
        return true;
    }
    uint64_t number = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
    if (ec != std::errc() || end != value.data() + value.size()) return false;
    if (f.kind == Kind::u32 && number > UINT32_MAX) return false;
    for (size_t i = 0; i < f.width; ++i) image[at + i] = static_cast<uint8_t>(number >> (8 * i));
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string_view> args(argv + 1, argv + argc);
    if (!args.empty() && args[0] == "--help") {
        usage(stdout);
        return 0;
    }
    int sector = 0;
    std::vector<std::pair<const Field*, std::string_view>> values;
    std::string_view path;
    for (size_t i = 0; i < args.size(); ++i) {
        if (i + 1 == args.size()) {
            path = args[i];
            break;
        }
        if (args[i] == "--sector") {
            sector = args[i + 1] == "512" ? 512 : args[i + 1] == "4096" ? 4096 : -1;
        } else {
            const Field* f =
                args[i].substr(0, 2) == "--" ? field_named(args[i].substr(2)) : nullptr;
            if (f == nullptr) {
                usage(stderr);
                return 2;
            }
            values.emplace_back(f, args[i + 1]);
        }
        ++i;
    }
    if ((sector != 512 && sector != 4096) || path.empty()) {
        usage(stderr);
        return 2;
    }

    std::vector<uint8_t> image(layout_end(sector), 0);
    char created[20];
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::strftime(created, sizeof created, "%Y/%m/%d %H:%M:%S", &local);
    put(image, sector, *field_named("magic"), "Kestravion_tovi");
    put(image, sector, *field_named("version"), sector == 512 ? "4.0" : "5.0");
    put(image, sector, *field_named("created"), created);
    put(image, sector, *field_named("init"), "1");
    for (const auto& [f, value] : values) {
        if (!put(image, sector, *f, value)) {
            std::fprintf(stderr, "mdcp-write: bad value for --%s: %.*s\n", f->name,
                         static_cast<int>(value.size()), value.data());
            return 2;
        }
    }

    const std::string target(path);
    const cs::UniqueFd fd(open(target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    if (!fd) {
        std::perror(target.c_str());
        return 1;
    }
    size_t done = 0;
    while (done < image.size()) {
        const ssize_t n =
            pwrite(fd.get(), image.data() + done, image.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            std::perror(target.c_str());
            return 1;
        }
        done += static_cast<size_t>(n);
    }
    // Readers open the partition with direct I/O: the layout must be on the device.
    if (fsync(fd.get()) != 0) {
        std::perror(target.c_str());
        return 1;
    }
    return 0;
}
