// The daemon's resident pages once its start-up is over (see cs_daemon.h).
//
// /proc/self/smaps names each mapping with its permissions, its file and how many of its
// pages are private copies ("Anonymous"). A private read-only mapping of a file without such
// copies holds nothing but page-cache pages, so dropping them (MADV_DONTNEED) loses no data:
// the next access maps the same page again. Relocated read-only data (RELRO) is read-only
// too, but its pages are private copies and must stay.
//
// Only the read-only segments of loaded objects are dropped, from inside dl_iterate_phdr:
// it holds the loader's lock, so no object is unloaded meanwhile and nothing else can be
// mapped where one of them was. Other read-only mappings are left to their owners.
#include <elf.h>
#include <link.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "cs_daemon.h"
#include "moxxml.h"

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

// Code relocated in place (text relocations) holds private copies in its read-only
// segment; smaps would show them, but an object loaded after smaps was read would not.
bool has_text_relocations(const dl_phdr_info* info) {
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_DYNAMIC) continue;
        for (auto* d = reinterpret_cast<const ElfW(Dyn)*>(info->dlpi_addr + ph.p_vaddr);
             d->d_tag != DT_NULL; ++d) {
            if (d->d_tag == DT_TEXTREL) return true;
            if (d->d_tag == DT_FLAGS && (d->d_un.d_val & DF_TEXTREL) != 0) return true;
        }
    }
    return false;
}

int drop_object(dl_phdr_info* info, size_t, void* data) {
    const auto& droppable = *static_cast<const std::vector<Range>*>(data);
    if (has_text_relocations(info)) return 0;
    const unsigned long page = static_cast<unsigned long>(sysconf(_SC_PAGESIZE));
    // The program headers lie in the object's first page: all are read before any page is
    // dropped, or reading them would map that page and its neighbours again.
    Range segments[32];
    int count = 0;
    for (int i = 0; i < info->dlpi_phnum && count < 32; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD || (ph.p_flags & PF_W) != 0) continue;
        // Whole pages of the segment only: a page it shares with a neighbour stays.
        const unsigned long begin = info->dlpi_addr + ph.p_vaddr;
        segments[count++] = {(begin + page - 1) / page * page, (begin + ph.p_memsz) / page * page};
    }
    for (const Range& s : std::span(segments, static_cast<size_t>(count))) {
        for (const Range& m : droppable) {
            const unsigned long a = std::max(s.start, m.start);
            const unsigned long b = std::min(s.end, m.end);
            if (a < b) (void)madvise(reinterpret_cast<void*>(a), b - a, MADV_DONTNEED);
        }
    }
    return 0;
}

}  // namespace

void release_start_up_pages() {
    // A daemon runs on: its later parses (a reload on the failover path, a changed file while
    // short of descriptors) then map nothing new, and the parser's pages go with the rest.
    (void)xmllib_load_parser();
    std::vector<Range> droppable = droppable_mappings();
    (void)dl_iterate_phdr(drop_object, &droppable);
    droppable = {};
    // Last: the list above was itself allocated.
    (void)malloc_trim(0);
}

}  // namespace cs
