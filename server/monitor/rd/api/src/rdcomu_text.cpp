// The record walk and parse of the sample pipe. A record is accepted only when its declared
// length equals the length of its line: that is the only framing, as records follow each
// other directly on the pipe.
#include "rdcomu_text.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <vector>

namespace rdcomu {
namespace {

// The leading decimal of a field as strtol would read it: blanks, a sign, digits; a value
// beyond 18 digits counts as larger than any line.
long long leading_decimal(std::string_view field) {
    size_t at = 0;
    while (at < field.size() && (field[at] == ' ' || field[at] == '\t' || field[at] == '\n' ||
                                 field[at] == '\r' || field[at] == '\v' || field[at] == '\f'))
        ++at;
    bool negative = false;
    if (at < field.size() && (field[at] == '+' || field[at] == '-')) negative = field[at++] == '-';
    long long value = 0;
    int digits = 0;
    for (; at < field.size() && field[at] >= '0' && field[at] <= '9'; ++at) {
        if (++digits > 18) return negative ? -1 : (1LL << 62);
        value = value * 10 + (field[at] - '0');
    }
    return negative ? -value : value;
}

// Fields separated by commas, a run of commas counting as one.
std::vector<std::string_view> fields_of(std::string_view line) {
    std::vector<std::string_view> out;
    size_t at = 0;
    while (at < line.size()) {
        if (line[at] == ',') {
            ++at;
            continue;
        }
        size_t end = line.find(',', at);
        if (end == std::string_view::npos) end = line.size();
        out.push_back(line.substr(at, end - at));
        at = end;
    }
    return out;
}

bool is_zero_number(std::string_view field) {
    size_t at = 0;
    while (at < field.size() && field[at] == '0') ++at;
    if (at == 0) return false;
    if (at < field.size() && field[at] == '.')
        for (++at; at < field.size() && field[at] == '0'; ++at) {
        }
    return at == field.size();
}

// The leading unsigned decimal digits of a field; nothing when they do not fit.
std::optional<uint64_t> leading_unsigned(std::string_view field) {
    size_t n = 0;
    while (n < field.size() && field[n] >= '0' && field[n] <= '9') ++n;
    if (n == 0) return uint64_t{0};
    uint64_t value = 0;
    auto [ptr, ec] = std::from_chars(field.data(), field.data() + n, value);
    if (ec != std::errc()) return std::nullopt;
    return value;
}

bool parse_one(std::string_view line, RDCOMU_RECV_DATA& out) {
    const std::vector<std::string_view> f = fields_of(line);
    if (f.size() < 5) return false;
    const long long seconds = leading_decimal(f[1]);
    if (seconds == 0 && f[1] != "0") return false;
    if (seconds < INT32_MIN || seconds > INT32_MAX) return false;
    const time_t t = static_cast<time_t>(seconds);
    tm local{};
    if (localtime_r(&t, &local) == nullptr) return false;

    const std::string cpu_text(f[2]);
    const double cpu = std::strtod(cpu_text.c_str(), nullptr);
    if (!std::isfinite(cpu)) return false;
    if (cpu == 0 && !is_zero_number(f[2])) return false;

    const auto total = leading_unsigned(f[3]);
    const auto free = leading_unsigned(f[4]);
    if (!total || !free) return false;
    if (*total == 0 && f[3] != "0") return false;
    if (*free == 0 && f[4] != "0") return false;
    out.datetime = local;
    out.sys_cpu_util = cpu;
    out.sys_mem_total = *total;
    out.sys_mem_free = *free;
    return true;
}

}  // namespace

Walk walk_records(std::string_view text, std::string& carry, std::string& area, size_t cap) {
    carry.clear();
    size_t at = 0;
    while (at < text.size()) {
        const size_t nl = text.find('\n', at);
        const size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
        const std::string_view line = text.substr(at, end - at);
        const size_t first = line.find_first_not_of(',');
        if (first == std::string_view::npos) return Walk::no_field;
        const long long declared =
            leading_decimal(line.substr(first, line.find(',', first) - first));
        const auto length = static_cast<long long>(line.size());
        if (declared <= 0 || declared < length) return Walk::bad;
        if (declared > length) {
            // Only the last line can have been cut by the read: a record holds one newline,
            // at its end, so a whole line longer than declared is bad.
            if (nl != std::string_view::npos) return Walk::bad;
            carry = std::string(line);
            return Walk::done;
        }
        if (line.find("end\n") == std::string_view::npos) return Walk::bad;
        if (area.size() + line.size() > cap - 1) return Walk::bad;
        area += line;
        at = end;
    }
    return Walk::done;
}

bool parse_records(std::string_view area, RDCOMU_RECV_DATA* recv, int datanum) {
    int i = 0;
    size_t at = 0;
    while (i < datanum && at < area.size()) {
        if (area[at] == '\n') {
            ++at;
            continue;
        }
        size_t end = area.find('\n', at);
        if (end == std::string_view::npos) end = area.size();
        const std::string_view line = area.substr(at, end - at);
        at = end;
        if (line.find_first_not_of(',') != std::string_view::npos && !parse_one(line, recv[i]))
            return false;
        ++i;
    }
    return true;
}

std::string format_record(time_t datetime, double cpu, unsigned int total, unsigned int free) {
    char content[RDCOMU_AREA_SIZE];
    const int n = std::snprintf(content, sizeof content, "%lu,%lf,%u,%u,end\n",
                                static_cast<unsigned long>(datetime), cpu, total, free);
    if (n < 0 || static_cast<size_t>(n) >= sizeof content) return {};
    char length[10];
    std::snprintf(length, sizeof length, "%lu", static_cast<unsigned long>(n));
    const unsigned long declared =
        std::char_traits<char>::length(length) + 1 + static_cast<unsigned long>(n);
    char record[RDCOMU_AREA_SIZE];
    const int m = std::snprintf(record, sizeof record, "%lu,%s", declared, content);
    if (m < 0 || static_cast<size_t>(m) >= sizeof record) return {};
    return std::string(record, static_cast<size_t>(m));
}

}  // namespace rdcomu
