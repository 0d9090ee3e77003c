// The daemon's resident pages once its start-up is over (see cs_daemon.h).
//
// /proc/self/smaps names each mapping with its permissions, its file and how many of its
// pages are private copies ("Anonymous"). A private read-only mapping of a file without such
// copies holds nothing but page-cache pages, so dropping them (MADV_DONTNEED) loses no data:
// the next access maps the same page again. Relocated read-only data (RELRO) is read-only
// too, but its pages are private copies and must stay.
#include <malloc.h>
#include <sys/mman.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "cs_daemon.h"

namespace cs {

namespace {

struct Range {
    unsigned long start = 0;
    unsigned long end = 0;
};

// "7f..-7f.. r-xp 00000000 08:01 1234  /usr/lib/x86_64-linux-gnu/libc.so.6": the range of a
// private mapping of a file that nobody may write through, or nothing.
bool droppable_head(std::string_view line, Range& out) {
    const size_t dash = line.find('-');
    const size_t space = line.find(' ');
    if (dash == std::string_view::npos || space == std::string_view::npos || dash > space ||
        line.size() < space + 5)
        return false;
    const std::string_view perms = line.substr(space + 1, 4);
    if (perms[1] == 'w' || perms[3] != 'p') return false;
    // The file name starts at the first '/' after the inode; special mappings ([vdso],
    // [heap]) and anonymous ones have none.
    const size_t name = line.find('/', space);
    if (name == std::string_view::npos) return false;
    const char* p = line.data();
    if (std::from_chars(p, p + dash, out.start, 16).ec != std::errc{} ||
        std::from_chars(p + dash + 1, p + space, out.end, 16).ec != std::errc{})
        return false;
    return out.start < out.end;
}

// "Anonymous:   12 kB": the field's value if the line is that field.
bool field(std::string_view line, std::string_view name, unsigned long& value) {
    if (line.substr(0, name.size()) != name) return false;
    line.remove_prefix(name.size());
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    return std::from_chars(line.data(), line.data() + line.size(), value).ec == std::errc{};
}

std::vector<Range> droppable_mappings() {
    std::vector<Range> out;
    FILE* f = std::fopen("/proc/self/smaps", "re");
    if (f == nullptr) return out;
    char* buf = nullptr;
    size_t cap = 0;
    Range cur;
    bool candidate = false;
    ssize_t n;
    while ((n = getline(&buf, &cap, f)) > 0) {
        std::string_view line(buf, static_cast<size_t>(n));
        if (line.back() == '\n') line.remove_suffix(1);
        // A field's name ends with ':'; a mapping's head starts with its address range.
        const std::string_view first = line.substr(0, line.find(' '));
        if (first.empty() || first.back() != ':') {
            if (candidate) out.push_back(cur);
            candidate = droppable_head(line, cur);
            continue;
        }
        unsigned long value = 0;
        if (candidate && (field(line, "Anonymous:", value) || field(line, "Locked:", value)) &&
            value != 0)
            candidate = false;
    }
    if (candidate) out.push_back(cur);
    std::free(buf);
    std::fclose(f);
    return out;
}

}  // namespace

void release_start_up_pages() {
    for (const Range& r : droppable_mappings())
        (void)madvise(reinterpret_cast<void*>(r.start), r.end - r.start, MADV_DONTNEED);
    // Last: the list above was itself allocated.
    (void)malloc_trim(0);
}

}  // namespace cs
