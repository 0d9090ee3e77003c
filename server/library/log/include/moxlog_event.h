// Events of a message catalogue written with the kinds of their arguments known, so that
// an edited catalogue text can never make the library read an argument that was not
// passed: the text is filled only when its conversions ask for exactly the kinds given.
//
//     moxlog::event(lg, 22, __FILE__, __LINE__, __func__, type, status);  // kinds "si"
//
// Kinds, one letter per argument: 'i' an integer of at most 32 bits (also %c), 'l' a
// 64-bit integer, 'f' a double, 's' a text, 'p' any other pointer.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "moxlog.h"

namespace moxlog {

// The kinds a printf format asks for, in order; nothing when the format cannot be filled
// safely: "%n", a "*" width or precision, positional "$" arguments, a long double, an
// unknown or unfinished conversion.
inline std::optional<std::string> format_kinds(std::string_view format) {
    std::string kinds;
    for (size_t i = 0; i < format.size(); ++i) {
        if (format[i] != '%') continue;
        if (++i >= format.size()) return std::nullopt;
        if (format[i] == '%') continue;
        while (i < format.size() &&
               std::string_view("-+ #0'").find(format[i]) != std::string_view::npos)
            ++i;
        while (i < format.size() && format[i] >= '0' && format[i] <= '9') ++i;
        if (i < format.size() && format[i] == '.') {
            ++i;
            while (i < format.size() && format[i] >= '0' && format[i] <= '9') ++i;
        }
        int longs = 0;
        while (i < format.size() &&
               std::string_view("hlLqjzt").find(format[i]) != std::string_view::npos) {
            const char m = format[i];
            if (m == 'L') return std::nullopt;
            if (m == 'l' || m == 'q' || m == 'j' || m == 'z' || m == 't') longs += m == 'q' ? 2 : 1;
            ++i;
        }
        if (i >= format.size()) return std::nullopt;
        switch (format[i]) {
            case 'd':
            case 'i':
            case 'u':
            case 'x':
            case 'X':
            case 'o':
                kinds += longs > 0 ? 'l' : 'i';
                break;
            case 'c':
                if (longs > 0) return std::nullopt;
                kinds += 'i';
                break;
            case 'e':
            case 'E':
            case 'f':
            case 'F':
            case 'g':
            case 'G':
            case 'a':
            case 'A':
                kinds += 'f';
                break;
            case 's':
                if (longs > 0) return std::nullopt;
                kinds += 's';
                break;
            case 'p':
                kinds += 'p';
                break;
            default:  // %n writes through its argument; "*" and "$" read arguments unseen
                return std::nullopt;
        }
    }
    return kinds;
}

// An event a program writes and the kinds of the arguments it passes with it; a program
// declares its events in a table of these beside its catalogue, and a unit test walks the
// shipped catalogues against the tables.
struct EventKinds {
    int id;
    const char* kinds;
};

// The kind of one argument as it travels through "...".
template <class T>
constexpr char arg_kind() {
    using U = std::decay_t<T>;
    if constexpr (std::is_same_v<U, char*> || std::is_same_v<U, const char*>) {
        return 's';
    } else if constexpr (std::is_enum_v<U>) {
        return arg_kind<std::underlying_type_t<U>>();
    } else if constexpr (std::is_integral_v<U>) {
        static_assert(sizeof(U) <= 8);
        return sizeof(U) <= 4 ? 'i' : 'l';
    } else if constexpr (std::is_same_v<U, float> || std::is_same_v<U, double>) {
        return 'f';
    } else if constexpr (std::is_pointer_v<U> || std::is_null_pointer_v<U>) {
        return 'p';
    } else {
        static_assert(sizeof(U) == 0, "an event argument must be a number, a text or a pointer");
        return '?';
    }
}

// Hidden by hand: GCC exports inline variable templates from a library built with hidden
// visibility, and every library that logs would carry one C++ symbol per argument list.
template <class... Args>
__attribute__((visibility("hidden"))) inline constexpr char arg_kinds[] = {arg_kind<Args>()...,
                                                                           '\0'};

// Writes event `eventid` of the handle's catalogue, its text filled with `args`.
template <class... Args>
int event(LOGLIB_OBJ* handle, int eventid, const char* file, int line, const char* func,
          Args... args) {
    return log_event_args(handle, eventid, file, line, func, arg_kinds<Args...>, args...);
}

}  // namespace moxlog
