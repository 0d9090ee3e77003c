// Reads the scramble setting through the configuration access. The configuration library is
// reference-counted, so this session leaves a caller's own use of it undisturbed.
#include "mci_setting.h"

#include <charconv>
#include <string>
#include <vector>

#include "moxxml.h"
#include "moxxml_session.h"

namespace mci {

namespace {

constexpr const char* kPolicy = "mci";
constexpr const char* kTableKey = "/root/mci/scramble/table";
constexpr const char* kRotateKey = "/root/mci/scramble/rotate";
constexpr int kNotPresent = 4;

bool is_separator(char c) {
    return c == ' ' || c == ',' || c == '\t' || c == '\n';
}

// Reads a text key: the value, nothing when absent, or failure.
enum class Read { kValue, kAbsent, kFailed };

Read read_text(const char* key, std::string& out) {
    std::vector<char> buf(1024, '\0');
    int size = static_cast<int>(buf.size());
    const int rc = xmllib_get_value(key, 0, buf.data(), &size);
    if (rc == kNotPresent) return Read::kAbsent;
    if (rc != 0) return Read::kFailed;
    out.assign(buf.data());
    return Read::kValue;
}

}  // namespace

bool parse_table(std::string_view text, Scramble& out) {
    size_t n = 0;
    for (char c : text) {
        if (is_separator(c)) continue;
        if (c < '1' || c > '4' || n >= 64) return false;
        out.rows[n / 4][n % 4] = static_cast<uint8_t>(c - '0');
        ++n;
    }
    return n == 64;
}

bool parse_rotate(std::string_view text, Scramble& out) {
    unsigned values[5];
    size_t n = 0;
    const char* p = text.data();
    const char* end = p + text.size();
    while (p < end) {
        if (is_separator(*p)) {
            ++p;
            continue;
        }
        if (n == 5) return false;
        auto [next, ec] = std::from_chars(p, end, values[n]);
        if (ec != std::errc{} || (next < end && !is_separator(*next))) return false;
        ++n;
        p = next;
    }
    if (n != 5 || values[0] > 31) return false;
    out.word_rotate = static_cast<uint8_t>(values[0]);
    for (size_t i = 0; i < 4; ++i) {
        if (values[i + 1] > 7) return false;
        out.byte_rotate[i] = static_cast<uint8_t>(values[i + 1]);
    }
    return true;
}

// One optional setting over the scramble: absent keeps it, unreadable or unparsable drops it.
void apply_setting(const char* key, bool (*parse)(std::string_view, Scramble&),
                   std::optional<Scramble>& result) {
    std::string text;
    switch (read_text(key, text)) {
        case Read::kValue:
            if (!parse(text, *result)) result.reset();
            break;
        case Read::kFailed:
            result.reset();
            break;
        case Read::kAbsent:
            break;
    }
}

std::optional<Scramble> load_scramble() {
    Scramble s = default_scramble();
    moxxml::Session xml(kPolicy);
    // Without a working configuration library nobody can have set a table of their own.
    if (!xml.ok()) return s;
    const int loaded = xml.load_policy(kPolicy);
    if (loaded != 0 && loaded != kNotPresent) return std::nullopt;
    std::optional<Scramble> result = s;
    apply_setting(kTableKey, parse_table, result);
    if (result) apply_setting(kRotateKey, parse_rotate, result);
    if (result && !scramble_valid(*result)) result.reset();
    return result;
}

const std::optional<Scramble>& scramble_in_force() {
    // Read once per process: a password is packed or unpacked on every configuration save
    // and API log-in, and the policy does not change under a running program.
    static const std::optional<Scramble> in_force = load_scramble();
    return in_force;
}

}  // namespace mci
