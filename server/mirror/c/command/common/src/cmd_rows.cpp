// Aligned text tables of the mirror commands. A row is built whole in 80-character lines
// and then printed, so a long text wraps inside its own column while the other columns
// stay blank on the continuation lines.
#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "mdcmdcommon.h"

namespace {

constexpr int kLineWidth = 80;
using PrintLine = std::array<char, kLineWidth + 1>;

PrintLine blank_line() {
    PrintLine line;
    line.fill(' ');
    line[kLineWidth] = '\0';
    return line;
}

}  // namespace

void PrintSingleRow(int count, int width, ...) {
    if (count <= 0 || width < 2) return;
    va_list args;
    va_start(args, width);
    std::vector<const char*> raw;
    for (int i = 0; i < count; ++i) raw.push_back(va_arg(args, const char*));
    va_end(args);
    try {
        std::vector<PrintLine> lines{blank_line()};
        const size_t piece = static_cast<size_t>(width - 1);
        for (int col = 0; col < count; ++col) {
            const std::string_view text = raw[col] != nullptr ? raw[col] : "";
            const long start = static_cast<long>(width) * col + 2;
            size_t line = 0;
            for (size_t from = 0; from < text.size(); from += piece, ++line) {
                if (line == lines.size()) lines.push_back(blank_line());
                // Callers keep their columns inside the line; a text that does not is cut
                // at its end rather than written past it.
                if (start >= kLineWidth) continue;
                const size_t room = static_cast<size_t>(kLineWidth - start);
                const std::string_view part = text.substr(from, std::min(piece, room));
                std::memcpy(lines[line].data() + start, part.data(), part.size());
            }
        }
        for (const PrintLine& line : lines) {
            std::fputs(line.data(), stdout);
            std::fputc('\n', stdout);
        }
    } catch (const std::bad_alloc&) {
        // A row that cannot be built is left out; the rest of the table still prints.
    }
}

void PrintOneRow(int tableHead, int count, int width, ...) {
    if (count <= 0 || width <= 0) return;
    va_list args;
    va_start(args, width);
    std::vector<const char*> raw;
    for (int i = 0; i < count; ++i) raw.push_back(va_arg(args, const char*));
    va_end(args);
    const size_t w = static_cast<size_t>(width);
    size_t rows = 1;
    for (const char* t : raw)
        if (t != nullptr) rows = std::max(rows, (std::strlen(t) + w - 1) / w);
    for (size_t line = 0; line < rows; ++line) {
        std::string out;
        for (const char* t : raw) {
            std::string_view cell;
            if (t == nullptr) {
                cell = line == 0 ? "--" : "";
            } else {
                const std::string_view text(t);
                if (line * w < text.size()) cell = text.substr(line * w, w);
            }
            out += "  ";
            out += cell;
            out.append(w - std::min(w, cell.size()), ' ');
        }
        std::fputs(out.c_str(), stdout);
        std::fputc('\n', stdout);
    }
    if (rows >= 2 && tableHead != 1) std::fputc('\n', stdout);
}

char* GetSubLine(char* buf, int len) {
    if (buf == nullptr) return nullptr;
    const int n = std::max(len, 0);
    std::memset(buf, '-', static_cast<size_t>(n));
    buf[n] = '\0';
    return buf + n;
}
