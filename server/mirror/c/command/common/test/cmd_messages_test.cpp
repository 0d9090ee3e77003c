// Command type by program name, operator messages as the operator sees them on both
// streams, and monitor-result descriptions.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "cmd_capture.h"
#include "cmd_tables.h"
#include "mdcmdcommon.h"
#include "testfile.h"
#include "testproc.h"

namespace {

// Compares program-name lookup, operator messages and result descriptions with the exact texts
// expected. Messages go through print(), which catches both streams, and descriptions through
// descript(), which also watches the end of the buffer. After the hand-picked cases, two tests
// walk messages.golden, parsed by read_golden(), and check that its codes and the tables cover
// each other, so a new table row needs its golden lines too.
struct Printed {
    std::string err, out;
};

template <typename... Args>
Printed print(int rsctype, int code, Args... args) {
    mdcmdtest::Capture cap;
    // PrintErrMessage takes the code by address; pointing at this function's own copy lets tests
    // pass plain constants.
    PrintErrMessage(rsctype, &code, args...);
    // take() returns standard output first, while Printed holds standard error first, hence the
    // swap.
    auto [out, err] = cap.take();
    return {err, out};
}

std::string descript(int cmdRet, const char* retstr = "", int iTimeout = 0, int errorno = 0,
                     int rsctype = MDCMD_TYPE_MD) {
    char buf[MDCMD_DESCRIPT_SIZE + 8];
    // The buffer has eight spare bytes filled with 'X'. The first one past the field must survive
    // the call, which exposes a terminator written one place too far.
    std::memset(buf, 'X', sizeof buf);
    GetDescript(iTimeout, retstr, errorno, cmdRet, buf, rsctype);
    EXPECT_EQ(buf[MDCMD_DESCRIPT_SIZE], 'X') << "wrote past the description";
    return buf;
}

// Only the part after the last slash counts and it must match a whole name, so a trailing slash or
// a ".sh" ending makes the type unknown.
TEST(MdCmdType, ProgramNames) {
    const struct {
        const char* path;
        int type;
    } cases[] = {
        {"/usr/sbin/moxhdstat", MDCMD_TYPE_HD},
        {"moxmdperf", MDCMD_TYPE_MD},
        {"/opt/vek/kestravion/bin/moxmd", MDCMD_TYPE_MD},
        {"./moxmdinit", MDCMD_TYPE_MD},
        {"moxhdw", MDCMD_TYPE_HD},
        {"moxhdchng", MDCMD_TYPE_HD},
        {"moxhdperf", MDCMD_TYPE_UNKNOWN},
        {"moxmdstat.sh", MDCMD_TYPE_UNKNOWN},
        {"/bin/moxmdstat/", MDCMD_TYPE_UNKNOWN},
        {"", MDCMD_TYPE_UNKNOWN},
        {nullptr, MDCMD_TYPE_UNKNOWN},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CheckCmdType(c.path), c.type) << (c.path ? c.path : "(null)");
}

TEST(MdCmdType, RootByRealUserId) {
    // This needs the suite to run as root. The ids are changed in children, so the test process
    // keeps its own.
    EXPECT_EQ(isRoot(), 1);
    // Only the real user id counts: a set-user-id root program run by a user is refused.
    EXPECT_EQ(testproc::in_child([] { return setresuid(65534, 0, 0) == 0 ? isRoot() : -1; }).value,
              0);
    // The reverse case: the real id is still 0, so an unprivileged effective id does not matter.
    EXPECT_EQ(testproc::in_child([] { return setresuid(0, 65534, 0) == 0 ? isRoot() : -1; }).value,
              1);
}

TEST(MdCmdMessages, StreamsAndWordings) {
    // [out] rows: "Error: " on stderr, the text with the names in order on stdout.
    Printed p = print(MDCMD_TYPE_HD, 0x270066, "hd1", "s1", "s2");
    EXPECT_EQ(p.err, "Error: ");
    EXPECT_EQ(p.out,
              "Failed to acquire hybrid disk hd1 net interface status of the \nserver s1. \n"
              "Shut down the cluster and reboot both servers.\nFailed to communicate with "
              "server s2. \nCheck if Mirror Agent of the server is operating normally \nand "
              "the interconnect LAN is connected.\n");
    // A "%" in an argument is text, not a directive.
    p = print(MDCMD_TYPE_MD, 0x28001b, "%s%n");
    EXPECT_EQ(p.out,
              "Failed to acquire the information of %s%n.\nCheck if the Cluster Partition or "
              "Data Partition is OK.\n");

    p = print(MDCMD_TYPE_MD, 0x290000);
    EXPECT_EQ(p.err,
              "Error: Internal error (errorcode: 0x290000). \nShut down the cluster and reboot "
              "the server.\n");
    EXPECT_EQ(p.out, "");
    // The cast makes this code negative as an int, yet it must appear as its eight hex digits.
    EXPECT_EQ(print(MDCMD_TYPE_MD, static_cast<int>(0xdeadbeefU)).err,
              "Error: Internal error (errorcode: 0xdeadbeef). \nShut down the cluster and "
              "reboot the server.\n");

    // [bare] rows keep their own line break; others get one.
    EXPECT_EQ(print(MDCMD_TYPE_MD, MDCMD_ERR_ROOT).err, "Error: Log in as root.\n");
    // Both forms change within one text: "mirror-alias" and "mirror disk" each get their hybrid
    // wording.
    EXPECT_EQ(print(MDCMD_TYPE_HD, MDCMD_ERR_ALIAS).err,
              "Error: Invalid hybrid-alias. Specify a valid hybrid disk resource name.\n");
    EXPECT_EQ(print(MDCMD_TYPE_MD, MDCMD_ERR_CMDNAME).err, "Error: Invalid command name.\n");

    // Rows sharing a text.
    EXPECT_EQ(print(MDCMD_TYPE_MD, 0x240103).err, print(MDCMD_TYPE_MD, MDCMD_ERR_CONFIG).err);
    EXPECT_EQ(print(MDCMD_TYPE_MD, 0x240104).err, print(MDCMD_TYPE_MD, MDCMD_ERR_CONFIG).err);
    EXPECT_EQ(print(MDCMD_TYPE_MD, 0x320050).err, print(MDCMD_TYPE_MD, 0x320051).err);

    // Any type other than 1 is the mirror wording; rows without the mark never change.
    EXPECT_EQ(print(-1, 0x230004).err, print(MDCMD_TYPE_MD, 0x230004).err);
    EXPECT_EQ(print(MDCMD_TYPE_HD, 0x280017).err,
              "Error: Failed to swith mirror disk connection.\n");
}

TEST(MdCmdDescript, ResultTexts) {
    EXPECT_EQ(descript(1), "The Mirror Agent has not started.");
    EXPECT_EQ(descript(55, "md1"), "Local mirror disk was not initialized.(md1)");
    EXPECT_EQ(descript(55, "hd1", 0, 0, MDCMD_TYPE_HD),
              "Local hybrid disk was not initialized.(hd1)");
    // This text names no disk type, so the hybrid request gets the same words.
    EXPECT_EQ(descript(61, "md1", 0, 0, MDCMD_TYPE_HD),
              "The last recovery of local server ended abnormally.(md1)");
    // The result decides which arguments are used: 83 takes both retstr and the timeout, while 3
    // ignores retstr and reports errorno.
    EXPECT_EQ(descript(83, "fsck", 30), "System command timeout (fsck, timeout=30)");
    EXPECT_EQ(descript(3, "x", 0, 5), "Internal error.(status=5)");
    // Percent signs in retstr are copied as text and never read as directives.
    EXPECT_EQ(descript(89, "%d%s"), "Failed to execute the system command.(%d%s)");
}

TEST(MdCmdDescript, CutAt127Characters) {
    const std::string longname(200, 'n');
    const std::string text = descript(69, longname.c_str());
    EXPECT_EQ(text.size(), 127u);
    // The words up to the bracket take 27 characters, so 100 of the 200 n's remain and the closing
    // bracket is lost.
    EXPECT_EQ(text, ("Unknown mirror disk device(" + longname).substr(0, 127));
}

// One golden line: the words before the first quote, then the quoted texts unescaped.
struct GoldenLine {
    std::vector<std::string> words, texts;
};

std::vector<GoldenLine> read_golden() {
    const char* src = std::getenv("MOX_SOURCE_DIR");
    EXPECT_NE(src, nullptr);
    std::vector<GoldenLine> lines;
    // Without the variable the caller gets an empty list, and its own counts fail as well.
    if (src == nullptr) return lines;
    for (const std::string& l :
         testfile::read_lines(std::string(src) + "/server/mirror/c/command/common/test/"
                                                 "messages.golden")) {
        if (l.empty() || l[0] == '#') continue;
        GoldenLine g;
        const size_t quote = l.find('"');
        // On a line without a quote, substr takes all of it as words and the loop over the texts
        // does not run.
        std::istringstream head(l.substr(0, quote));
        for (std::string w; head >> w;) g.words.push_back(w);
        for (size_t i = quote; i < l.size(); ++i) {
            if (l[i] != '"') continue;
            std::string t;
            // The inner loop stops on the closing quote and the outer step moves past it, so that
            // quote is not taken for the start of another text.
            for (++i; i < l.size() && l[i] != '"'; ++i) {
                if (l[i] == '\\' && i + 1 < l.size()) {
                    ++i;
                    // Only \n is translated; any other escaped character stands for itself, so \"
                    // puts a quote in the text without ending it.
                    t += l[i] == 'n' ? '\n' : l[i];
                } else {
                    t += l[i];
                }
            }
            g.texts.push_back(t);
        }
        lines.push_back(g);
    }
    return lines;
}

int kind_of(const std::string& word) {
    // Any word other than "hd" selects the mirror wording.
    return word == "hd" ? MDCMD_TYPE_HD : MDCMD_TYPE_MD;
}

// Every row of the table, in both wordings, byte for byte on each stream.
TEST(MdCmdMessages, EveryRowAgainstGolden) {
    std::set<int32_t> seen;
    int checked = 0;
    for (const GoldenLine& g : read_golden()) {
        // Message lines carry two words, code and wording, and description lines three, starting
        // with "result". Both tests read the same file and skip what is not theirs.
        if (g.words.size() != 2) continue;
        ASSERT_EQ(g.texts.size(), 2u) << g.words[0];
        // Base 0 accepts the 0x prefix, and the 64-bit parse leaves room for codes above
        // 0x7fffffff, which an int parse would reject before the cast.
        const auto code = static_cast<int32_t>(std::stoll(g.words[0], nullptr, 0));
        const Printed p = print(kind_of(g.words[1]), code, "srvA", "srvB", "srvC");
        EXPECT_EQ(p.err, g.texts[0]) << g.words[0] << " " << g.words[1];
        EXPECT_EQ(p.out, g.texts[1]) << g.words[0] << " " << g.words[1];
        seen.insert(code);
        ++checked;
    }
    // A fixed count keeps an empty or shortened golden file from passing. It counts lines, while
    // seen holds each code once however many wordings it has.
    EXPECT_EQ(checked, 282);
    std::set<int32_t> table;
    for (const mdcmd::MessageRow& row : mdcmd::message_rows()) table.insert(row.code);
    // The set drops repeated codes, so a smaller size than the table's reveals a duplicate row.
    EXPECT_EQ(table.size(), mdcmd::message_rows().size()) << "a code has two rows";
    // Equality works both ways: a row without a golden line fails, and so does a golden code
    // without a row.
    EXPECT_EQ(seen, table);
}

TEST(MdCmdDescript, EveryResultAgainstGolden) {
    std::set<int32_t> seen;
    for (const GoldenLine& g : read_golden()) {
        if (g.words.size() != 3 || g.words[0] != "result") continue;
        ASSERT_EQ(g.texts.size(), 1u) << g.words[1];
        const int result = std::stoi(g.words[1]);
        // Timeout 30 and errorno 9 are the same for every line, so the golden texts contain those
        // numbers wherever a row prints them.
        EXPECT_EQ(descript(result, "res1", 30, 9, kind_of(g.words[2])), g.texts[0])
            << g.words[1] << " " << g.words[2];
        seen.insert(result);
    }
    EXPECT_EQ(seen.size(), 46u);
    EXPECT_EQ(seen.size(), mdcmd::descript_rows().size());
    // Results between the rows are internal errors carrying errorno.
    for (int result : {0, 3, 7, 17, 102, -1}) {
        // A listed number that has a golden line is skipped, since its own text was already
        // compared above.
        if (seen.count(result) != 0) continue;
        EXPECT_EQ(descript(result, "res1", 30, 9), "Internal error.(status=9)") << result;
    }
}

}  // namespace
