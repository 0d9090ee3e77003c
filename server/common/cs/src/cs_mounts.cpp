// Readers of the mount table's text (cs_mounts.h).
#include "cs_mounts.h"

namespace cs {

// Escapes a path the way the mount table writes it, and counts the table's lines whose second
// field is a given mount point. The counter compares raw text and decodes nothing, so a point with
// special characters has to be escaped first: "/mnt/a b" is found only as "/mnt/a\040b".
std::string mount_escape(std::string_view path) {
    std::string out;
    out.reserve(path.size());
    for (char c : path) {
        switch (c) {
            case ' ':
                out += "\\040";
                break;
            case '\t':
                out += "\\011";
                break;
            case '\n':
                out += "\\012";
                break;
            case '\\':
                out += "\\134";
                break;
            default:
                out += c;
        }
    }
    return out;
}

int count_mounts(std::string_view table, std::string_view point) {
    int count = 0;
    while (!table.empty()) {
        const size_t nl = table.find('\n');
        const std::string_view line = table.substr(0, nl);
        // A last line without a newline empties the table; npos + 1 would wrap to 0 and the loop
        // would never end.
        table.remove_prefix(nl == std::string_view::npos ? table.size() : nl + 1);
        // The kernel separates the fields by single blanks and escapes blanks inside them.
        const size_t first = line.find(' ');
        if (first == std::string_view::npos) continue;
        const size_t second = line.find(' ', first + 1);
        if (second == std::string_view::npos) continue;
        // In "/dev/sda1 /mnt ext4 rw" the blanks are at 9 and 14, so 4 characters from 10 are
        // compared. Mounts stacked on one point each count.
        if (line.substr(first + 1, second - first - 1) == point) ++count;
    }
    return count;
}

}  // namespace cs
