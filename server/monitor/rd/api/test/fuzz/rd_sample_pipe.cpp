// What the sample pipe's reader takes from any writer, and the process stat lines whose
// command names are any user's text. The first byte picks the parser: the record walk over
// two reads (the second byte says where the first read ends) followed by the parse of what
// it gathered; the parse of a receive area alone; a "/proc/<pid>/stat" line.
#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "cs_run.h"
#include "fuzz_support.h"
#include "rdcomu_text.h"

namespace {

void walk_then_parse(std::string_view text, size_t cut) {
    std::string carry;
    std::string area;
    cut = std::min(cut, text.size());
    rdcomu::Walk w = rdcomu::walk_records(text.substr(0, cut), carry, area, RDCOMU_AREA_SIZE);
    if (w == rdcomu::Walk::done)
        w = rdcomu::walk_records(carry + std::string(text.substr(cut)), carry, area,
                                 RDCOMU_AREA_SIZE);
    if (area.size() >= RDCOMU_AREA_SIZE) std::abort();
    // Every gathered record is a whole line.
    if (!area.empty() && area.back() != '\n') std::abort();
    const int n = static_cast<int>(std::count(area.begin(), area.end(), '\n'));
    std::vector<RDCOMU_RECV_DATA> recv(static_cast<size_t>(n));
    rdcomu::parse_records(area, recv.data(), n);
}

void parse_area(std::string_view text) {
    std::vector<RDCOMU_RECV_DATA> recv(64);
    rdcomu::parse_records(text.substr(0, RDCOMU_AREA_SIZE - 1), recv.data(),
                          static_cast<int>(recv.size()));
}

void stat_line(std::string_view text) {
    const auto st = cs::parse_proc_stat(text);
    if (!st) return;
    const size_t open = text.find('(');
    const size_t close = text.rfind(')');
    if (st->comm != text.substr(open + 1, close - open - 1)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::span<const uint8_t> in(data, size);
    const uint8_t pick = fuzz::take_byte(in);
    const uint8_t cut = fuzz::take_byte(in);
    const std::string_view text(reinterpret_cast<const char*>(in.data()), in.size());
    switch (pick % 3) {
        case 0:
            walk_then_parse(text, static_cast<size_t>(cut) * 16);
            break;
        case 1:
            parse_area(text);
            break;
        default:
            stat_line(text);
            break;
    }
    return 0;
}
