// Loaded by cs_daemon_test: constants only a read maps, and read-only data the loader
// relocates (pointers into the constants), as a daemon's libraries carry them.
#include <cstddef>

constexpr std::size_t kTableSize = 16 * 4096;
constexpr std::size_t kRefs = 1024;

struct alignas(4096) Table {
    unsigned char bytes[kTableSize];
};

struct Refs {
    const unsigned char* at[kRefs];
};

constexpr Table make_table() {
    Table t{};
    for (std::size_t i = 0; i < kTableSize; ++i) t.bytes[i] = static_cast<unsigned char>(i * 7 + 1);
    return t;
}

extern "C" {

[[gnu::visibility("default")]] extern const Table cs_pages_table;
constexpr Table cs_pages_table = make_table();

[[gnu::visibility("default")]] extern const Refs cs_pages_refs;
constexpr Refs cs_pages_refs = [] {
    Refs r{};
    for (std::size_t i = 0; i < kRefs; ++i) r.at[i] = &cs_pages_table.bytes[i * 64];
    return r;
}();

}  // extern "C"
