// The Oracle monitor's texts from outside: the client library's path, the character set,
// the values pasted into the direct local descriptor, "-p", the last-error file's line,
// the instance status and tnsping's output. A value accepted for the descriptor leaves
// the descriptor's nesting as the fixed text makes it; an accepted process id is a
// positive decimal number and nothing else.
#include <cstring>
#include <string>

#include "oraclew.h"

namespace {

int depth_ok(const std::string& d) {
    int depth = 0;
    for (char c : d) {
        depth += c == '(' ? 1 : c == ')' ? -1 : 0;
        if (depth < 0) return 0;
    }
    return depth == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string in(reinterpret_cast<const char*>(data), size);
    const std::string text = in.substr(0, in.find('\0'));
    const char* t = text.c_str();

    if (oraclew_client_version(t) < 0) __builtin_trap();
    oraclew_codeset(t);

    if (oraclew_descriptor_safe(t)) {
        const std::string d = oraclew_descriptor(t, t);
        if (d.size() > 2046) __builtin_trap();
        if (d.size() < 2046 && !depth_ok(d)) __builtin_trap();
    }
    if (oraclew_positive_pid(t)) {
        if (text.empty() || text[0] == '0') __builtin_trap();
        for (char c : text)
            if (c < '0' || c > '9') __builtin_trap();
    }

    OraLastError e;
    if (oraclew_parse_last_error(t, &e)) {
        if (std::strchr(e.code, '|') != nullptr || e.collected[0] == '\0') __builtin_trap();
    }
    std::string why;
    const int status = oraclew_judge_status(t, &why);
    if (status != 0 && status != 8) __builtin_trap();
    std::string last;
    const int state = oraclew_judge_tnsping(in, &last);
    if (state < -1 || state > 3 || last.size() > 254) __builtin_trap();
    if (state == 0 && last.rfind("OK", 0) != 0) __builtin_trap();
    return 0;
}
