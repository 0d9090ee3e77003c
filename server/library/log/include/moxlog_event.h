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

// Walks the conversions of a printf format, handing put() the kind of each argument in
// order; false when the format cannot be filled safely: "%n", a "*" width or precision,
// positional "$" arguments, a long double, an unknown or unfinished conversion. The one
// rule behind both the run-time check of a catalogue text and the compile-time check of
// an event's callers.
template <class Put>
constexpr bool walk_kinds(std::string_view format, Put put) {
    for (size_t i = 0; i < format.size(); ++i) {
        if (format[i] != '%') continue;
        if (++i >= format.size()) return false;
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
            if (m == 'L') return false;
            if (m == 'l' || m == 'q' || m == 'j' || m == 'z' || m == 't') longs += m == 'q' ? 2 : 1;
            ++i;
        }
        if (i >= format.size()) return false;
        switch (format[i]) {
            case 'd':
            case 'i':
            case 'u':
            case 'x':
            case 'X':
            case 'o':
                put(longs > 0 ? 'l' : 'i');
                break;
            case 'c':
                if (longs > 0) return false;
                put('i');
                break;
            case 'e':
            case 'E':
            case 'f':
            case 'F':
            case 'g':
            case 'G':
            case 'a':
            case 'A':
                put('f');
                break;
            case 's':
                if (longs > 0) return false;
                put('s');
                break;
            case 'p':
                put('p');
                break;
            default:  // %n writes through its argument; "*" and "$" read arguments unseen
                return false;
        }
    }
    return true;
}

// The kinds a printf format asks for, in order; nothing when the format cannot be filled
// safely (see walk_kinds).
inline std::optional<std::string> format_kinds(std::string_view format) {
    std::string kinds;
    if (!walk_kinds(format, [&kinds](char kind) { kinds += kind; })) return std::nullopt;
    return kinds;
}

// Whether a format can be filled safely with arguments of exactly these kinds.
constexpr bool format_takes(std::string_view format, std::string_view kinds) {
    size_t n = 0;
    bool same = true;
    const bool safe = walk_kinds(format, [&](char kind) {
        same = same && n < kinds.size() && kinds[n] == kind;
        ++n;
    });
    return safe && same && n == kinds.size();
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

// A catalogue text as a template argument.
template <size_t N>
struct CatalogueText {
    char text[N]{};
    constexpr CatalogueText(const char (&t)[N]) {  // NOLINT: implicit from the literal
        for (size_t i = 0; i < N; ++i) text[i] = t[i];
    }
    constexpr std::string_view view() const { return {text, N - 1}; }
};

constexpr bool fillable(std::string_view format) {
    return walk_kinds(format, [](char) {});
}

// One named event of a module's catalogue, as the header generated from the catalogue
// declares it (mox_event_ids): its id and its text, so that a raise whose arguments are
// not the kinds the text asks for does not compile.
template <int Id, CatalogueText Text>
struct Event {
    static constexpr int id = Id;
    static constexpr std::string_view text = Text.view();
    static_assert(fillable(Text.view()), "the catalogue text cannot be filled safely");
    template <class... Args>
    static constexpr bool takes = format_takes(Text.view(), arg_kinds<Args...>);
};

// The id of event E raised with arguments of the types Args; a compile error when its
// catalogue text asks for other arguments. For a module's own raise functions:
//     template <class E> void pm_event(E) { pm_event(moxlog::checked_id<E>()); }
template <class E, class... Args>
constexpr int checked_id() {
    static_assert(E::template takes<Args...>,
                  "the event's catalogue text asks for other arguments than these");
    return E::id;
}

// The id of a named event raised with the argument types Args, for tables of ids:
//     {PM_ACT_STOP, moxlog::id_of<pm_ev::cluster_stop>}
template <const auto& E, class... Args>
__attribute__((visibility("hidden"))) inline constexpr int id_of =
    checked_id<std::remove_cvref_t<decltype(E)>, Args...>();

// Writes event `eventid` of the handle's catalogue, its text filled with `args`.
template <class... Args>
int event(LOGLIB_OBJ* handle, int eventid, const char* file, int line, const char* func,
          Args... args) {
    return log_event_args(handle, eventid, file, line, func, arg_kinds<Args...>, args...);
}

// Writes a named event; its arguments are checked against its text when compiled.
template <int Id, CatalogueText Text, class... Args>
int event(LOGLIB_OBJ* handle, Event<Id, Text>, const char* file, int line, const char* func,
          Args... args) {
    return event(handle, checked_id<Event<Id, Text>, Args...>(), file, line, func, args...);
}

}  // namespace moxlog
