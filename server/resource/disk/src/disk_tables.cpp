// Readers of the file system table and option words (disk_tables.h).
#include "disk_tables.h"

namespace disktab {
namespace {

// The next line of text (without its newline); false at the end.
bool next_line(std::string_view& text, std::string_view& line) {
    if (text.empty()) return false;
    const size_t nl = text.find('\n');
    line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    return true;
}

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

// Fields of a line split at runs of blanks.
std::vector<std::string_view> fields_of(std::string_view line) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && is_blank(line[i])) ++i;
        const size_t start = i;
        while (i < line.size() && !is_blank(line[i])) ++i;
        if (i > start) out.push_back(line.substr(start, i - start));
    }
    return out;
}

}  // namespace

std::optional<FstabEntry> fstab_find(std::string_view fstab, std::string_view name) {
    std::string_view line;
    while (next_line(fstab, line)) {
        const auto f = fields_of(line);
        if (f.empty() || f[0].front() == '#' || f[0] != name) continue;
        FstabEntry e;
        if (f.size() > 2) e.fstype = f[2];
        if (f.size() > 3) e.options = f[3];
        return e;
    }
    return std::nullopt;
}

bool has_option(std::string_view options, std::string_view option) {
    while (true) {
        const size_t comma = options.find(',');
        if (options.substr(0, comma) == option) return true;
        if (comma == std::string_view::npos) return false;
        options.remove_prefix(comma + 1);
    }
}

std::vector<std::string> words(std::string_view text) {
    std::vector<std::string> out;
    for (std::string_view w : fields_of(text)) out.emplace_back(w);
    return out;
}

}  // namespace disktab
