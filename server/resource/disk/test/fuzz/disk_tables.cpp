// Texts the disk agent reads from the system: the first byte picks the reader (mount
// table with a point taken from the input, fstab with a name, option words), the rest is
// the text. Every reader must stay inside its input and agree with itself.
#include <string>
#include <string_view>

#include "disk_tables.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::span<const uint8_t> in(data, size);
    const uint8_t pick = fuzz::take_byte(in);
    const std::string_view text(reinterpret_cast<const char*>(in.data()), in.size());
    // The point or name: the text up to its first NUL, or a fixed one.
    const size_t nul = text.find('\0');
    const std::string_view name = nul == std::string_view::npos ? "/srv/a b" : text.substr(0, nul);
    switch (pick % 3) {
        case 0: {
            const std::string point = disktab::mount_escape(name);
            const int n = disktab::count_mounts(text, point);
            if (n < 0 || static_cast<size_t>(n) > text.size()) __builtin_trap();
            if (point.find(' ') != std::string::npos) __builtin_trap();
            break;
        }
        case 1: {
            if (auto e = disktab::fstab_find(text, name)) {
                disktab::has_option(e->options, "noauto");
                if (e->fstype.size() > text.size()) __builtin_trap();
            }
            break;
        }
        default: {
            size_t total = 0;
            for (const auto& w : disktab::words(text)) {
                if (w.empty() || w.find(' ') != std::string::npos) __builtin_trap();
                total += w.size();
            }
            if (total > text.size()) __builtin_trap();
        }
    }
    return 0;
}
