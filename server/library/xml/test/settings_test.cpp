// Settings read from a table and published as snapshots: each step rewrites the
// configuration and reloads, so the table's defaults, ranges, failure reports and
// required rows are seen as a daemon sees them, and so is a reload that must not
// disturb a copy already taken or replace the copy in force when it fails.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "moxxml_session.h"
#include "moxxml_settings.h"
#include "xml_fixture.h"

using namespace moxtest;
using moxxml::Failure;
using moxxml::Type;

namespace {

// Runs one table of settings through a series of rewritten configurations and checks, after each,
// the copy readers get and the failures reported. A table row ties a path to a member, with its
// default, range and required flag; reading fills a Conf and hands failures to a callback, which
// turns each into one line of text. The steps share one session and one snapshot, so what a step
// leaves in force is the starting point of the next. The starting values here differ from the
// defaults in the table, so a member that the first read skipped would show.
struct Conf {
    int port = -1;
    int level = -1;
    char name[8] = "unset";
    int needed = -1;
    int retry = -1;
    int ratio = -1;
};

// A row's position is part of the expected failures (port is #0, ratio is #5), so adding or moving
// a row changes those texts. Bounds are inclusive: with 1 to 10, a ratio of 10 is accepted and 11
// is corrected. INT_MIN to INT_MAX leaves an integer row without a limit of its own.
constexpr moxxml::Setting<Conf> kTable[] = {
    {"port", Type::integer, 2911, 1, 65535, false, moxxml::member<&Conf::port>()},
    {"level", Type::integer, 4, INT_MIN, INT_MAX, false, moxxml::member<&Conf::level>()},
    {"name", Type::text, "rc", INT_MIN, INT_MAX, false, moxxml::member<&Conf::name>()},
    {"needed", Type::integer, 0, INT_MIN, INT_MAX, true, moxxml::member<&Conf::needed>()},
    // Out of range corrected to 0 with its own line; unread still gets the default.
    {"retry", Type::integer, 5, 1, 9, false, moxxml::member<&Conf::retry>(), {0, "retry %d -> %d"}},
    // Required, yet a value out of range is corrected rather than fatal.
    {"ratio", Type::integer, 2, 1, 10, true, moxxml::member<&Conf::ratio>(), {1, "ratio %d"}},
};

// A text row aimed at an integer member.
constexpr moxxml::Setting<Conf> kBadTable[] = {
    {"port", Type::text, "", INT_MIN, INT_MAX, false, moxxml::member<&Conf::port>()},
};

// Flattens a failure so that one string comparison covers its fields: port at 70000 gives
// "/root/cluster/t/port range 0 70000 #0 /4 =2911". The code is 0 when a value was read but lies
// out of range. The applied value after "=" is 0 for a text row and for a required row left
// unread.
std::string describe(const Failure& f) {
    const char* kind = f.kind == Failure::Kind::unread         ? "unread"
                       : f.kind == Failure::Kind::out_of_range ? "range"
                                                               : "badrow";
    return f.path + " " + kind + " " + std::to_string(f.code) + " " + std::to_string(f.value) +
           (f.required ? " required" : "") + " #" + std::to_string(f.row) + " /" +
           std::to_string(f.size) + " =" + std::to_string(f.applied) +
           (f.message != nullptr ? " " + moxxml::correction_line(f) : "");
}

TEST(Settings, TableErrorsAndReload) {
    term_all();
    write_base_policies();
    struct Step {
        const char* name;
        const char* values;  // inside <root><cluster><t>
        bool bad_table;
        bool published;
        // A step that does not publish repeats the values of the last step that did.
        Conf in_force;  // the snapshot afterwards
        std::vector<std::string> failures;
    };
    const std::string p = "/root/cluster/t/";
    // The order matters: the three steps that do not publish expect {1, 4, "rc", 6, 0, 1}, which
    // the fourth step left. Code 3 is a text that does not fit ("overlong" needs 9 bytes with its
    // terminator, name has 8), 4 a path that is not there, and 9 a text such as 12x that is not an
    // integer.
    const Step steps[] = {
        {"all read",
         "<port>3000</port><level>2</level><name>alpha</name><needed>1</needed>"
         "<retry>3</retry><ratio>4</ratio>",
         false,
         true,
         {3000, 2, "alpha", 1, 3, 4},
         {}},
        {"defaults for what is unset, too long or out of range",
         "<port>70000</port><name>overlong</name><needed>5</needed><ratio>10</ratio>",
         false,
         true,
         {2911, 4, "rc", 5, 5, 10},
         {p + "port range 0 70000 #0 /4 =2911", p + "level unread 4 0 #1 /4 =4",
          p + "name unread 3 0 #2 /8 =0", p + "retry unread 4 0 #4 /4 =5"}},
        {"below the range and not an integer; corrections instead of the default",
         "<port>0</port><level>12x</level><name>beta</name><needed>6</needed><retry>10</retry>"
         "<ratio>11</ratio>",
         false,
         true,
         {2911, 4, "beta", 6, 0, 1},
         {p + "port range 0 0 #0 /4 =2911", p + "level unread 9 0 #1 /4 =4",
          p + "retry range 0 10 #4 /4 =0 retry 10 -> 0",
          p + "ratio range 0 11 required #5 /4 =1 ratio 11"}},
        {"corrections below the range; an unread one gets the default",
         "<port>1</port><needed>6</needed><retry>-2</retry><ratio>0</ratio>",
         false,
         true,
         {1, 4, "rc", 6, 0, 1},
         {p + "level unread 4 0 #1 /4 =4", p + "name unread 4 0 #2 /8 =0",
          p + "retry range 0 -2 #4 /4 =0 retry -2 -> 0",
          p + "ratio range 0 0 required #5 /4 =1 ratio 0"}},
        {"a required row missing keeps the copy in force, corrected or not",
         "<port>4000</port><level>1</level><name>gamma</name><ratio>3</ratio>",
         false,
         false,
         {1, 4, "rc", 6, 0, 1},
         {p + "needed unread 4 0 required #3 /4 =0"}},
        {"a required row with a correction, missing",
         "<port>4000</port><needed>1</needed><retry>2</retry>",
         false,
         false,
         {1, 4, "rc", 6, 0, 1},
         {p + "level unread 4 0 #1 /4 =4", p + "name unread 4 0 #2 /8 =0",
          p + "ratio unread 4 0 required #5 /4 =0"}},
        {"a table fault reads nothing",
         "<port>4000</port><needed>1</needed>",
         true,
         false,
         {1, 4, "rc", 6, 0, 1},
         {p + "port badrow 10 0 required #0 /0 =0"}},
        {"a good read after failures",
         "<port>5000</port><level>3</level><needed>7</needed><retry>9</retry><ratio>5</ratio>",
         false,
         true,
         {5000, 3, "rc", 7, 9, 5},
         {p + "name unread 4 0 #2 /8 =0"}},
    };

    {
        // The session lives in this inner block so that its destructor has run before the last
        // check looks at the library's state.
        moxxml::Session xml("rc");
        ASSERT_TRUE(xml.ok());
        write_file("etc/mox.conf", "<root><cluster/></root>\n");
        ASSERT_EQ(xml.load_config(), 0);
        ASSERT_EQ(xml.load_policy("log"), 0);

        moxxml::Snapshot<Conf> settings;
        // Gives the loop a copy to dereference before the first reload has published one.
        settings.publish(Conf{});
        for (const Step& s : steps) {
            SCOPED_TRACE(s.name);
            write_file("etc/mox.conf",
                       std::string("<root><cluster><t>") + s.values + "</t></cluster></root>\n");
            // Lookups answer from the tree in memory, so the rewritten file must be taken in
            // before the settings are read from it.
            ASSERT_EQ(xmllib_reload_config(), 0);
            // Holding the old copy keeps its address from being reused, so equal pointers below
            // can only mean that nothing was published.
            const std::shared_ptr<const Conf> before = settings.get();
            // A copy by value, to show whether the reload wrote into the shared one.
            const Conf kept = *before;
            std::vector<std::string> failures;
            // The result of read decides whether the new values are published. In the fifth step
            // port 4000 is valid, yet port stays 1 because needed is missing.
            const bool published = settings.reload([&](Conf& c) {
                auto note = [&](const Failure& f) { failures.push_back(describe(f)); };
                return s.bad_table ? moxxml::read(kBadTable, c, note, p)
                                   : moxxml::read(kTable, c, note, p);
            });
            EXPECT_EQ(published, s.published);
            EXPECT_EQ(failures, s.failures);
            const std::shared_ptr<const Conf> now = settings.get();
            EXPECT_EQ(now == before, !s.published);
            EXPECT_EQ(now->port, s.in_force.port);
            EXPECT_EQ(now->level, s.in_force.level);
            EXPECT_STREQ(now->name, s.in_force.name);
            EXPECT_EQ(now->needed, s.in_force.needed);
            EXPECT_EQ(now->retry, s.in_force.retry);
            EXPECT_EQ(now->ratio, s.in_force.ratio);
            EXPECT_EQ(before->port, kept.port);
            EXPECT_STREQ(before->name, kept.name);
        }
        // Released out of order: the session must still release what is left, once.
        EXPECT_EQ(xml.unload_policy("log"), 0);
        EXPECT_EQ(xml.unload_policy("log"), MOX_XMLERR_NOT_LOAD);
    }
    // One more term finds nothing to end, so the session has undone its own initialisation.
    EXPECT_EQ(xmllib_term(), MOX_XMLERR_NOT_INIT);
}

}  // namespace
