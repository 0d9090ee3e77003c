// The analysis plug-in's escaping of process, user and host names: anyone's bytes must
// come out as well-formed XML character data, and nothing past the text's end is read.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "srm.h"
#include "srm_xml.h"

namespace {

bool allowed(unsigned long v) {
    return v == 0x9 || v == 0xA || v == 0xD || (v >= 0x20 && v <= 0xD7FF) ||
           (v >= 0xE000 && v <= 0xFFFD) || (v >= 0x10000 && v <= 0x10FFFF);
}

// Plain ASCII text and the three named or numeric references, nothing else.
bool well_formed(std::string_view s) {
    for (size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c == '<' || c == '>' || c >= 0x80 || (c < 0x20 && c != '\t' && c != '\n')) return false;
        if (c != '&') continue;
        const size_t end = s.find(';', i);
        if (end == std::string_view::npos) return false;
        const std::string_view ref = s.substr(i + 1, end - i - 1);
        if (ref != "lt" && ref != "gt" && ref != "amp") {
            if (ref.size() < 2 || ref[0] != '#') return false;
            const bool hex = ref[1] == 'x';
            const std::string digits(ref.substr(hex ? 2 : 1));
            if (digits.empty() || digits.size() > 8) return false;
            char* stop = nullptr;
            const unsigned long v = std::strtoul(digits.c_str(), &stop, hex ? 16 : 10);
            if (*stop != '\0' || !allowed(v)) return false;
        }
        i = end;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = [] {
        std::snprintf(srm_race_log_path, sizeof srm_race_log_path, "/dev/null");
        return true;
    }();
    (void)quiet;
    // Exactly the text and its end: the sanitizer sees any read past it.
    char* text = static_cast<char*>(std::malloc(size + 1));
    if (!text) return 0;
    std::memcpy(text, data, size);
    text[size] = '\0';
    char* out = srm_xml_com_EncodeStrings(text);
    if (!out || !well_formed(out)) std::abort();
    std::free(out);
    std::free(text);
    return 0;
}
