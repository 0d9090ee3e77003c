// What the gate lets through, by sender.
#include <gtest/gtest.h>

#include "event.h"
#include "event_altexec.h"
#include "event_config.h"
#include "event_test_util.h"
#include "testtree.h"

using namespace evtest;

namespace {

// Checks which records event_accept lets through for a given sender, how a command is matched
// against an ALTEXEC template, and when the settings behind an alert are read again. The gate
// table pairs records with root(), user() or an empty event_sender and judges them against a
// catalogue written below kInst. The settings test counts loads with event_settings_loads() while
// it rewrites, replaces and removes files. The tests share g_event and the directory, so each sets
// up its own state first.
event_sender root() {
    event_sender s;
    s.known = true;
    s.uid = 0;
    return s;
}
// A known sender that is not root. The rows for an unknown sender pass event_sender{} instead,
// with neither field set.
event_sender user() {
    event_sender s;
    s.known = true;
    s.uid = 65534;
    return s;
}

// The type is the module that raises the alert, cmdtype the destination. record() zeroes the whole
// record first, so the texts stay terminated as long as the fields hold 32 and 512 bytes.
EVENTC_LOG_INFO alert(const char* type, const char* cmdtype, int eventid, const char* msg) {
    EVENTC_LOG_INFO rec = record(EVENTC_REQ_ALERT, type);
    std::strncpy(rec.destinfo.alert.cmdtype, cmdtype, 31);
    rec.destinfo.alert.eventid = eventid;
    std::strncpy(rec.destinfo.alert.msg, msg, 511);
    return rec;
}

TEST(EventGate, Table) {
    g_event = event_settings{};
    g_event.instpath = kInst;
    // ID 13 is there to give a command that is configured, but for another event: "other" must be
    // refused for event 12. The pager entry counts beyond its own event, as the row with module nm
    // and event 1 is accepted, but its spelling must match: "Pager" is refused, while "ALTEXEC"
    // passes as a destination.
    write_file(kInst + "messages/rc.msg.us",
               "; catalogue\nID = 12\nSEND = altexec , pager\nMSG = disk %s full\n"
               "ALTEXEC = logger %%MSG%% done\nALTEXEC = /usr/bin/true\nID=13\nALTEXEC = other\n");
    struct Case {
        const char* name;
        EVENTC_LOG_INFO rec;
        event_sender sender;
        bool accepted;
    } cases[] = {
        {"plain line", line_record("rc", 4, "x\n"), user(), true},
        {"type climbing out", line_record("../../x", 4, "x\n"), user(), false},
        {"type with slash", line_record("a/b", 4, "x\n"), root(), false},
        {"type dot", line_record(".", 4, "x\n"), root(), false},
        {"type dotdot", line_record("..", 4, "x\n"), root(), false},
        {"empty type", line_record("", 4, "x\n"), root(), false},
        {"init without path", init_record("rc", 4, 1000), user(), true},
        {"init path from user", init_record("rc", 4, 1000, 0, "/tmp/x/"), user(), false},
        {"init path from unknown", init_record("rc", 4, 1000, 0, "/tmp/x/"), event_sender{}, false},
        {"init path from root", init_record("rc", 4, 1000, 0, "/var/tmp/x/"), root(), true},
        {"init path with dotdot", init_record("rc", 4, 1000, 0, "log/../../x"), root(), false},
        {"trap from user", alert("rc", "trap", 12, "disk full"), user(), true},
        {"mail from user", alert("rc", "mail", 12, "m"), user(), true},
        {"catalogue destination from user", alert("nm", "pager", 1, "m"), user(), true},
        {"daemon policy from user", alert("rc", "rm", 12, "m"), user(), false},
        {"down from unknown sender", alert("rc", "down", 12, "m"), event_sender{}, false},
        {"down from root", alert("rc", "down", 12, "m"), root(), true},
        {"uptime from user", alert("rc", "uptime", 12, "m"), user(), false},
        {"destination in other case", alert("rc", "Pager", 12, "m"), user(), false},
        {"cmdtype climbing out", alert("rc", "../../x", 12, "m"), root(), false},
        {"cmdtype dot", alert("rc", ".", 12, "m"), root(), false},
        {"altexec any line from root", alert("rc", "altexec", 12, "anything"), root(), true},
        {"altexec configured line", alert("rc", "altexec", 12, "logger 'disk a full' done"), user(),
         true},
        {"altexec fixed line", alert("rc", "ALTEXEC", 12, "/usr/bin/true"), user(), true},
        {"altexec other event's line", alert("rc", "altexec", 12, "other"), user(), false},
        {"altexec unquoted text", alert("rc", "altexec", 12, "logger disk; reboot done"), user(),
         false},
        {"altexec forged line", alert("rc", "altexec", 12, "rm -rf /"), user(), false},
        {"altexec unknown module", alert("zz", "altexec", 12, "/usr/bin/true"), user(), false},
    };
    // The loop variable is not const because event_accept takes a pointer to a record it may write
    // to. EXPECT lets the remaining rows run after a mismatch.
    for (auto& c : cases) EXPECT_EQ(event_accept(&c.rec, c.sender), c.accepted) << c.name;
}

// %%MSG%% stands for exactly one single-quoted shell word, and the text around it must match to
// the end. An apostrophe inside is written '\'' and still belongs to the word; in 'a' 'b' the word
// ends at the blank, so what follows is no longer " done". A quote left open matches nothing.
TEST(EventGate, QuotedWordMatching) {
    struct Case {
        const char* templ;
        const char* command;
        bool match;
    } cases[] = {
        {"logger %%MSG%% done", "logger 'disk full' done", true},
        {"logger %%MSG%% done", "logger 'it'\\''s full' done", true},
        {"logger %%MSG%% done", "logger 'a' 'b' done", false},
        {"logger %%MSG%% done", "logger 'a'; reboot; 'b' done", false},
        {"logger %%MSG%% done", "logger 'open done", false},
        {"logger %%MSG%%", "logger 'x'", true},
        {"%%MSG%%", "'x'", true},
        {"fixed", "fixed", true},
        {"fixed", "fixed2", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(event_altexec_matches(c.templ, c.command), c.match) << c.command;
}

// Calls f until a call loads nothing: a file written in the clock tick of the daemon's look
// is read again at the next alert, whatever its times show.
template <class F>
bool settles(F&& f) {
    return eventually([&] {
        // The counter only tells something as a difference, so it is read just before f runs;
        // equal values mean f was served from what was already loaded.
        const uint64_t before = event_settings_loads();
        f();
        return event_settings_loads() == before;
    });
}

// An alert reads the destination's policy and mox.conf's commands once, and again only
// after the file changed; a change shows at the next alert.
TEST(EventSettings, PerAlertLookupsLoadOnlyChangedFiles) {
    g_event = event_settings{};
    g_event.instpath = kInst;
    g_event.messages_use = true;
    // install_policies gets the directory without the trailing slash that kInst carries.
    testtree::install_policies(kInst.substr(0, kInst.size() - 1));
    const std::string policy = kInst + "etc/policy/pager.pol";
    const std::string conf = kInst + "etc/mox.conf";
    auto conf_with = [&](const char* cmd) {
        write_file(conf, std::string("<root><messages><use>1</use><rc id=\"12\"><cmd name=\"c1\">"
                                     "<cmdline>") +
                             cmd + "</cmdline></cmd></rc></messages></root>\n");
    };
    write_file(policy, "<root><pager><path>bin/pager1</path></pager></root>\n");
    conf_with("wall %%MSG%%");
    // The gate table writes a catalogue here with two ALTEXEC lines for the same event 12. The
    // comparisons below expect mox.conf's command alone. Removing a file that is not there is no
    // error.
    std::filesystem::remove(kInst + "messages/rc.msg.us");
    std::string path;
    // Does both lookups of an alert: the policy path goes into path, the templates are returned.
    // path is cleared first, so a value from an earlier call cannot pass for a fresh one.
    auto alert = [&] {
        path.clear();
        EXPECT_EQ(event_policy_path("pager", path), EVENT_SUCCESS);
        return event_altexec_templates("rc", 12);
    };
    // Has to come before the count below: until the files have settled, a further load would be
    // legitimate and the 50 calls could not be held to none.
    ASSERT_TRUE(settles(alert));
    EXPECT_EQ(path, "bin/pager1");
    EXPECT_EQ(alert(), std::vector<std::string>{"wall %%MSG%%"});
    const uint64_t loads = event_settings_loads();
    for (int i = 0; i < 50; ++i) alert();
    EXPECT_EQ(event_settings_loads(), loads) << "no load for an unchanged file";

    // Rewritten in place with the same size, and replaced by a rename.
    write_file(policy, "<root><pager><path>bin/pager2</path></pager></root>\n");
    // pager2 is as long as pager1, so size alone cannot reveal the policy's change; the command
    // here does grow by two characters.
    conf_with("wall %%MSG%% 2");
    // This call also refills path, so it must come before the check of path.
    EXPECT_EQ(alert(), std::vector<std::string>{"wall %%MSG%% 2"});
    EXPECT_EQ(path, "bin/pager2");
    write_file(policy + ".new", "<root><pager><path>bin/pager3</path></pager></root>\n");
    // The rename puts a different file under the old name, where the rewrite above kept the same
    // one.
    std::filesystem::rename(policy + ".new", policy);
    alert();
    EXPECT_EQ(path, "bin/pager3");
    // A policy that goes is missed at once.
    std::filesystem::remove(policy);
    // Called directly, since the alert lambda expects success.
    EXPECT_EQ(event_policy_path("pager", path), EVENT_ERROR);
}

}  // namespace
