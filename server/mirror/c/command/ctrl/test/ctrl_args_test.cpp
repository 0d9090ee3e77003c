// The command line's forms: which words select which operation, which are refused with the
// usage, and which lines are accepted and do nothing.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "ctrl_args.h"
#include "mdadmn.h"

namespace {

using mdctrl::Op;

// The views point into the strings of `keep`, so `keep` has to outlive the result and stay
// unchanged. They are made only after the loop, because a push_back that reallocates would leave
// earlier views dangling. `keep` must come in empty, or its old words would lead the line. An
// empty line gives no words at all.
std::vector<std::string_view> words_of(const std::string& line, std::vector<std::string>& keep) {
    std::istringstream in(line);
    for (std::string w; in >> w;) keep.push_back(w);
    return {keep.begin(), keep.end()};
}

// Each row is one command line and the Command expected from it. The rows run from one word up to
// six, with the empty line last, so a new form belongs beside those of its length.
TEST(MdCtrlArgs, Forms) {
    const struct {
        const char* line;
        // Handed to the parser as the kind of command. It decides the outcome for "--setcur":
        // refused with false, accepted as Op::setcur with true.
        bool hybrid;
        Op op;
        // One column stands for two fields: force_mode when the operation is force_from,
        // active_option otherwise. "-f s2 md1" expects mode 1 and "-f -v s2 md1" mode 3, while a
        // row such as "-b md1" expects active_option to be left at 0.
        int option;  // active option or force mode
        const char* alias;
        // Shared in the same way: the server for force_from, the value for the rest. "-f s2 md1"
        // expects server "s2", and "-w -timeout 5 md1" expects value "5".
        const char* extra;  // server or value
        bool rcancel;
        // Among the accepted rows this is true up to three words and false from four on: "-a
        // -force md1" expects true, "-a -force -ro md1" false. In the refused rows it is only a
        // filler.
        bool check_alias;
    } cases[] = {
        {"--sync", false, Op::sync_all, 0, "", "", false, true},
        {"--nosync", false, Op::nosync_all, 0, "", "", false, true},
        {"-p", false, Op::compress_all, 0, "", "", false, true},
        {"-n", false, Op::nocompress_all, 0, "", "", false, true},
        {"--getreq", false, Op::getreq, 0, "", "", false, true},
        {"--active", false, Op::usage, 0, "", "", false, true},
        {"--Sync", false, Op::usage, 0, "", "", false, true},
        {"-a md1", false, Op::active, MDADMN_ACT_MOUNT, "md1", "", false, true},
        {"--deactive md1", false, Op::active, MDADMN_ACT_DEACTIVE, "md1", "", false, true},
        {"-b md1", false, Op::isolate, 0, "md1", "", false, true},
        {"-r md1", false, Op::recovery, 0, "md1", "", false, true},
        {"-c md1", false, Op::cancel, 0, "md1", "", false, true},
        {"-f md1", false, Op::force_single, 0, "md1", "", false, true},
        {"-w md1", false, Op::rwait, 0, "md1", "", false, true},
        {"-s md1", false, Op::mdcswitch, 0, "md1", "", false, true},
        {"--nosync md1", false, Op::nosync, 0, "md1", "", false, true},
        {"--setreq 0", false, Op::setreq, 0, "", "0", false, true},
        {"--perf start", false, Op::perf_start, 0, "", "", false, true},
        {"--perf stop", false, Op::perf_stop, 0, "", "", false, true},
        {"--perf go", false, Op::perf_other, 0, "", "", false, true},
        {"--view md1", false, Op::view, 0, "md1", "", false, true},
        {"--setcur md1", false, Op::usage, 0, "", "", false, true},
        {"--setcur hd1", true, Op::setcur, 0, "hd1", "", false, true},
        {"--break", false, Op::usage, 0, "", "", false, true},
        {"-a -nomount md1", false, Op::active, MDADMN_ACT_NOMOUNT, "md1", "", false, true},
        {"-a -force md1", false, Op::active, MDADMN_ACT_FORCE, "md1", "", false, true},
        {"-a -ro md1", false, Op::usage, 0, "", "", false, true},
        {"-f s2 md1", false, Op::force_from, 1, "md1", "s2", false, true},
        {"-s 2 md1", false, Op::mdcswitch, 0, "md1", "2", false, true},
        {"--schedule x md1", false, Op::schedule, 0, "md1", "", false, true},
        {"--recovery x md1", false, Op::usage, 0, "", "", false, true},
        {"-a -force -ro md1", false, Op::active, MDADMN_ACT_FORCE_RO, "md1", "", false, false},
        {"-a -force -nomount md1", false, Op::active, MDADMN_ACT_FORCE_NOMOUNT, "md1", "", false,
         false},
        {"-a -force -x md1", false, Op::usage, 0, "", "", false, true},
        {"-f -v s2 md1", false, Op::force_from, 3, "md1", "s2", false, false},
        {"-w -timeout 5 md1", false, Op::rwait, 0, "md1", "5", false, false},
        {"--active -timeout 5 md1", false, Op::nothing, 0, "md1", "", false, false},
        {"--rwait -v s2 md1", false, Op::nothing, 0, "md1", "", false, false},
        {"--active -nomount x md1", false, Op::usage, 0, "", "", false, true},
        {"--bogus -force x md1", false, Op::usage, 0, "", "", false, true},
        {"-w -timeout 5 -rcancel md1", false, Op::rwait, 0, "md1", "5", true, false},
        {"-w -timeout 5 -cancel md1", false, Op::usage, 0, "", "", false, true},
        {"-w -rcancel 5 -timeout md1", false, Op::usage, 0, "", "", false, true},
        {"--active -timeout 5 -rcancel md1", false, Op::usage, 0, "", "", false, true},
        {"-w -timeout 5 -rcancel md1 x", false, Op::usage, 0, "", "", false, true},
        {"", false, Op::usage, 0, "", "", false, true},
    };
    // `keep` is declared inside the loop so that each row starts with no words, and it lives until
    // the row's last check, whatever the Command still refers to.
    for (const auto& c : cases) {
        std::vector<std::string> keep;
        const mdctrl::Command got = mdctrl::parse(words_of(c.line, keep), c.hybrid);
        // The trace adds the command line to any failure below it; without it a failed row could
        // not be told from the others. The checks are EXPECT ones, so a failing row does not stop
        // the rest.
        SCOPED_TRACE(c.line);
        EXPECT_EQ(got.op, c.op);
        // A refused line is judged by its operation alone; the other columns of such a row are
        // never compared. If usage came back where something else was expected, the check above
        // has already reported it.
        if (got.op == Op::usage) continue;
        EXPECT_EQ(got.op == Op::force_from ? got.force_mode : got.active_option, c.option);
        EXPECT_EQ(got.alias, c.alias);
        EXPECT_EQ(got.op == Op::force_from ? got.server : got.value,
                  got.op == Op::schedule ? "" : c.extra);
        EXPECT_EQ(got.rcancel, c.rcancel);
        EXPECT_EQ(got.check_alias, c.check_alias);
    }
}

// Only the forced recovery from a named source takes the word, and only before the server:
// anywhere else it must not slip through as a line that does nothing.
TEST(MdCtrlArgs, DiscardNewerForms) {
    // There is no column for the kind, as these lines are all parsed as moxmdctrl's. The pair of
    // rows with "-v" fixes the order of the words: "-v -discardnewer" is accepted, "-discardnewer
    // -v" is refused.
    const struct {
        const char* line;
        Op op;
        // The mode must be the same with and without the word: 1 for a plain forced recovery, 3
        // with "-v". Discarding is a flag of its own and not a further mode.
        int mode;
        bool discard;
    } cases[] = {
        {"-f -discardnewer s2 md1", Op::force_from, 1, true},
        {"--force -v -discardnewer s2 md1", Op::force_from, 3, true},
        {"-f s2 md1", Op::force_from, 1, false},
        {"-f -v s2 md1", Op::force_from, 3, false},
        {"-f -discardnewer -v s2 md1", Op::usage, 0, false},
        {"-a -discardnewer s2 md1", Op::usage, 0, false},
        {"-w -v -discardnewer s2 md1", Op::usage, 0, false},
    };
    for (const auto& c : cases) {
        std::vector<std::string> keep;
        const mdctrl::Command got = mdctrl::parse(words_of(c.line, keep), false);
        SCOPED_TRACE(c.line);
        EXPECT_EQ(got.op, c.op);
        if (got.op == Op::usage) continue;
        EXPECT_EQ(got.force_mode, c.mode);
        // The accepted rows all name s2 and md1, so constants do here. They show that the optional
        // words in front move the server's position and are not themselves taken for the server.
        EXPECT_EQ(got.server, "s2");
        EXPECT_EQ(got.alias, "md1");
        EXPECT_EQ(got.discard_newer, c.discard);
    }
}

}  // namespace
