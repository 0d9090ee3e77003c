// A daemon's settings described once as a table and read in one pass into its own
// struct: each row names the path, the kind of value, the default, the accepted range,
// whether the daemon cannot go on without it, and the member it fills.
//
//     constexpr moxxml::Setting<Conf> kConf[] = {
//         // path, type, default, min, max, required, member
//         {"/root/rc/port", Type::integer, 2911, 1, 65535, true, member<&Conf::port>()},
//         {"/root/rc/name", Type::text, "rc", INT_MIN, INT_MAX, false, member<&Conf::name>()},
//     };
//     Conf c{};
//     if (!moxxml::read(kConf, c, [](const moxxml::Failure& f) { log(...); })) ...;
//
// The daemon hears of each failed row once, at the read, and words the line itself; a
// row that corrects a value out of range with something other than its default carries
// that value and the line for it:
//
//     {"/root/nm/watch/retry", Type::integer, 5, 0, INT_MAX, false, member<&P::retry>(),
//      {0, "invalid retry count(%d) -> use %d"}},
//
// A
// daemon whose settings change at run time publishes each read as a Snapshot: a thread
// keeps the copy it took for as long as it works with it, and a reload is a new copy.
#pragma once

#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "moxxml_read.h"

namespace moxxml {

enum class Type { integer, text };

struct Default {
    constexpr Default(int n) : number(n) {}
    constexpr Default(const char* t) : text(t) {}
    int number = 0;
    const char* text = "";
};

// Where a row's value goes; made by member<&S::field>() for an int or a char array.
template <class S>
struct Member {
    int S::*number = nullptr;
    std::span<char> (*text)(S&) = nullptr;
};

template <class>
struct MemberOf;
template <class S, class T>
struct MemberOf<T S::*> {
    using owner = S;
    using type = T;
};

template <auto M>
constexpr Member<typename MemberOf<decltype(M)>::owner> member() {
    using S = typename MemberOf<decltype(M)>::owner;
    using T = typename MemberOf<decltype(M)>::type;
    if constexpr (std::is_same_v<T, int>) {
        return {M, nullptr};
    } else {
        static_assert(std::is_array_v<T> && std::is_same_v<std::remove_extent_t<T>, char>,
                      "a setting is an int or a char array");
        return {nullptr, [](S& s) { return std::span<char>(s.*M); }};
    }
}

// member<M>() as a table's rows spell it: at<&S::field>.
template <auto M>
inline constexpr auto at = member<M>();

// Given, the value put in place of one out of range, even in a required row (an unread
// value still gets the default or, when required, ends the read), and the line for it,
// which names the value read and then, if it says, the value applied, each as "%d"; any
// other form is refused at compile time.
struct Correction {
    constexpr Correction() = default;
    consteval Correction(int v, const char* line) : value(v), message(line) {
        int values = 0;
        for (const char* c = line; *c != '\0'; ++c) {
            if (*c != '%') continue;
            if (c[1] != 'd') throw "a correction's line has a % other than %d";
            ++values;
            ++c;
        }
        if (values < 1 || values > 2)
            throw "a correction's line names the value read and perhaps the value applied";
    }
    int value = 0;
    const char* message = nullptr;
    constexpr bool given() const { return message != nullptr; }
};

template <class S>
struct Setting {
    const char* path;
    Type type;
    Default fallback;
    int min = INT_MIN;
    int max = INT_MAX;
    bool required = false;
    Member<S> member;
    Correction correction{};
};

struct Failure {
    enum class Kind {
        unread,        // the library's code says why (not set, not an integer, too long)
        out_of_range,  // read, but outside [min, max]; value holds what was read
        bad_row,       // the row's type and member disagree: a fault of the table
    };
    const std::string& path;  // prefix and row path; valid during the call only
    Kind kind;
    int code;   // the library's result for unread, else MOX_XMLERR_SUCCESS
    int value;  // the integer read, for out_of_range
    bool required;
    size_t row;           // the failing row's index in the table
    int size;             // the room it was read into: an int's, or the text member's
    int applied;          // what an integer row was given instead; 0 when the read ended
    const char* message;  // the row's correction line when its correction was applied
};

// The correction's line of f with the value read and the value applied in place.
inline std::string correction_line(const Failure& f) {
    std::string line;
    if (f.message == nullptr) return line;
    const int values[] = {f.value, f.applied};
    int next = 0;
    for (const char* c = f.message; *c != '\0'; ++c) {
        if (c[0] == '%' && c[1] == 'd' && next < 2) {
            line += std::to_string(values[next++]);
            ++c;
        } else {
            line += *c;
        }
    }
    return line;
}

// Fills out from the table, each path read below prefix. A failed row gets its default
// or its correction (an unread text is left empty when the default is), and on_fail hears
// of it once. A failed required row that nothing corrects ends the read: false, and that
// row's member left as it was.
template <class S, class OnFail>
bool read(std::span<const Setting<S>> table, S& out, OnFail&& on_fail,
          std::string_view prefix = {}) {
    std::string path;
    for (size_t index = 0; index < table.size(); ++index) {
        const Setting<S>& row = table[index];
        path.assign(prefix).append(row.path);
        const bool integer = row.type == Type::integer;
        if (integer ? row.member.number == nullptr : row.member.text == nullptr) {
            on_fail(Failure{path, Failure::Kind::bad_row, MOX_XMLERR_OTHER, 0, true, index, 0, 0,
                            nullptr});
            return false;
        }
        if (integer) {
            int value = 0;
            Read r = read_int(path.c_str(), value);
            const bool in_range = r.ok() && value >= row.min && value <= row.max;
            if (!in_range) {
                const bool corrected = r.ok() && row.correction.given();
                const bool fatal = row.required && !corrected;
                const int applied = corrected ? row.correction.value : row.fallback.number;
                on_fail(Failure{path, r.ok() ? Failure::Kind::out_of_range : Failure::Kind::unread,
                                r.code, value, row.required, index, int{sizeof value},
                                fatal ? 0 : applied, corrected ? row.correction.message : nullptr});
                if (fatal) return false;
                value = applied;
            }
            out.*row.member.number = value;
            continue;
        }
        std::span<char> buf = row.member.text(out);
        // Read into a copy: a failed required row must leave the member as it was.
        std::string text(buf.size(), '\0');
        Read r = read_text(path.c_str(), text);
        if (!r.ok()) {
            on_fail(Failure{path, Failure::Kind::unread, r.code, 0, row.required, index,
                            static_cast<int>(buf.size()), 0, nullptr});
            if (row.required) return false;
            text.assign(row.fallback.text, strnlen(row.fallback.text, buf.size() - 1));
        }
        std::memset(buf.data(), 0, buf.size());
        std::memcpy(buf.data(), text.data(), strnlen(text.data(), buf.size() - 1));
    }
    return true;
}
template <class S, size_t N, class OnFail>
bool read(const Setting<S> (&table)[N], S& out, OnFail&& on_fail, std::string_view prefix = {}) {
    return read(std::span<const Setting<S>>(table), out, on_fail, prefix);
}

// The settings in force: readers take the current copy, a reload publishes a new one.
template <class S>
class Snapshot {
  public:
    std::shared_ptr<const S> get() const {
        std::lock_guard lock(mutex_);
        return current_;
    }
    void publish(S settings) {
        auto next = std::make_shared<const S>(std::move(settings));
        std::lock_guard lock(mutex_);
        current_.swap(next);
    }
    // Reads a whole new copy with fill(S&) -> bool; a failed read keeps the copy in force.
    template <class Fill>
    bool reload(Fill&& fill) {
        S next{};
        if (!fill(next)) return false;
        publish(std::move(next));
        return true;
    }

  private:
    mutable std::mutex mutex_;
    std::shared_ptr<const S> current_;
};

}  // namespace moxxml
