// The event constants generated from a catalogue (test/evtest.msg.us): ids and texts as
// the catalogue holds them, and the compile-time rule that decides which raises build.
#include <gtest/gtest.h>

#include <string_view>

#include "evtest_event_ids.h"
#include "moxlog_event.h"

namespace {

TEST(EventIds, ConstantsCarryTheCatalogueIdAndText) {
    EXPECT_EQ(ev_test::plain.id, 1);
    EXPECT_EQ(ev_test::quoted.id, 7);
    EXPECT_EQ(ev_test::many_kinds.id, 9);
    // Trimmed as the library reads it; quotes, back-slashes, ";" and brackets kept.
    EXPECT_EQ(decltype(ev_test::quoted)::text, R"(Group "%s" at C:\path; list [a;b] (%d))");
    EXPECT_EQ(decltype(ev_test::plain)::text, "Plain text.");
}

// What a raise of each event may pass: exactly the kinds its text asks for.
static_assert(decltype(ev_test::plain)::takes<>);
static_assert(!decltype(ev_test::plain)::takes<const char*>);
static_assert(decltype(ev_test::quoted)::takes<const char*, int>);
static_assert(decltype(ev_test::quoted)::takes<char*, unsigned>);
static_assert(!decltype(ev_test::quoted)::takes<const char*>);
static_assert(!decltype(ev_test::quoted)::takes<int, const char*>);
static_assert(!decltype(ev_test::quoted)::takes<const char*, long>);
static_assert(!decltype(ev_test::quoted)::takes<const char*, int, int>);
static_assert(decltype(ev_test::many_kinds)::takes<const char*, int, long, double, void*, char>);
static_assert(moxlog::id_of<ev_test::quoted, const char*, int> == 7);

TEST(EventIds, FormatTakesExactlyTheKindsAsked) {
    struct Case {
        const char* format;
        const char* kinds;
        bool takes;
    };
    const Case cases[] = {
        {"none", "", true},     {"100%% of %s", "s", true},
        {"%s", "", false},       // an argument missing
        {"", "s", false},        // one too many
        {"%s %d", "is", false},  // out of order
        {"%lu", "i", false},     // 64 bits asked, 32 passed
        {"%n", "i", false},      // never fillable, whatever is passed
        {"%*d", "ii", false},   {"%5.2f|%-3c", "fi", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(moxlog::format_takes(c.format, c.kinds), c.takes)
            << '"' << c.format << "\" with \"" << c.kinds << '"';
}

}  // namespace
