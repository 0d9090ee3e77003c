// Reading one configuration value from C++: an integer or a text into the caller's
// storage, "not set" told apart from a failure, and forms with a default. Header-only
// over xmllib_get_value, so every program and library reads values the same way.
//
//     int port = 0;
//     moxxml::Read r = moxxml::read_int("/root/cluster/api/port", port);
//     if (r.failed()) log("xmllib_get_value(%s) failed(%d)", path, r.code);
//     int level = moxxml::int_or("/root/pm/log/level", 4, [&](int code) { ... });
#pragma once

#include <cstdint>
#include <cstring>
#include <span>

#include "moxxml.h"

namespace moxxml {

struct Read {
    int code = MOX_XMLERR_SUCCESS;  // the library's result

    bool ok() const { return code == MOX_XMLERR_SUCCESS; }
    bool not_set() const { return code == MOX_XMLERR_NOTEXIST_PATH; }
    bool failed() const { return !ok() && !not_set(); }
};

// The integer at path into value; value is left as it was unless the read succeeds.
inline Read read_int(const char* path, int& value) {
    int32_t read = 0;
    int size = sizeof read;
    Read r{xmllib_get_value(path, MOXXML_VALUE_INT, &read, &size)};
    if (r.ok()) value = read;
    return r;
}

// The text at path into out, terminated; a text that does not fit is a failure
// (MOX_XMLERR_NOTENOUGH_SIZE), and out is then left as it was.
inline Read read_text(const char* path, std::span<char> out) {
    int size = static_cast<int>(out.size());
    return Read{xmllib_get_value(path, MOXXML_VALUE_STRING, out.data(), &size)};
}

// The integer at path, or fallback; on_fail(code) runs for any read that did not succeed
// (the caller tells "not set" from other failures by the code, as Read does).
template <class OnFail>
int int_or(const char* path, int fallback, OnFail&& on_fail) {
    int value = fallback;
    Read r = read_int(path, value);
    if (!r.ok()) on_fail(r.code);
    return r.ok() ? value : fallback;
}
inline int int_or(const char* path, int fallback) {
    return int_or(path, fallback, [](int) {});
}

// The text at path into out, or fallback (cut to fit); on_fail as for int_or.
template <class OnFail>
void text_or(const char* path, std::span<char> out, const char* fallback, OnFail&& on_fail) {
    Read r = read_text(path, out);
    if (r.ok()) return;
    on_fail(r.code);
    if (out.empty()) return;
    const size_t len = strnlen(fallback, out.size() - 1);
    std::memcpy(out.data(), fallback, len);
    out[len] = '\0';
}
inline void text_or(const char* path, std::span<char> out, const char* fallback) {
    text_or(path, out, fallback, [](int) {});
}

}  // namespace moxxml
