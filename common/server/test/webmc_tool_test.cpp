// The readers of the configuration tool's bodies and of the collection request, over
// tables of what a tool or a hostile client may send.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "tool_parse.h"
#include "webmc.h"

namespace {

// The head is four lines of NAME=value in any order, and the content begins right after the
// fourth. An unknown name uses up one of the four, so OVERWRITE can be absent and then counts as
// 0, while FILENAME and TYPE are required. The file name must lie below work/selvane/, with the
// slash being part of the test: work/selvane2/x is refused.
TEST(WebmcTool, UploadHeaderLines) {
    struct Case {
        const char* name;
        std::string body;
        bool ok;
        std::string filename;
        long overwrite;
        size_t offset;
    };
    // With "X=" this line has 1023 characters before its newline, the longest accepted; the last
    // table entry has one more.
    const std::string longline = "X=" + std::string(1021, 'a') + "\n";
    // Offsets include the line ends. In the first case the lines take 10, 13, 27 and 8 bytes with
    // CR LF, so the content "abc" starts at 58. The NUL case states its length of 54 so that the
    // bytes after the NUL reach the parser.
    const Case cases[] = {
        {"any order, CR LF",
         "TYPE=asc\r\nOVERWRITE=1\r\nFILENAME=work/selvane/a/b\r\nSIZE=3\r\nabc", true,
         "work/selvane/a/b", 1, 58},
        {"unknown name counts", "FILENAME=work/selvane/x\nTYPE=bin\nSIZE=1\nOTHER=\nz", true,
         "work/selvane/x", 0, 47},
        {"empty content", "FILENAME=work/selvane/x\nTYPE=bin\nSIZE=0\nOVERWRITE=0\n", true,
         "work/selvane/x", 0, 52},
        {"odd overwrite is 0", "FILENAME=work/selvane/x\nTYPE=bin\nSIZE=0\nOVERWRITE=y\n", true,
         "work/selvane/x", 0, 52},
        {"three lines", "FILENAME=work/selvane/x\nTYPE=bin\nSIZE=1\n", false, "", 0, 0},
        {"last line unterminated", "FILENAME=work/selvane/x\nTYPE=bin\nSIZE=1\nOVERWRITE=1", false,
         "", 0, 0},
        {"line without =", "FILENAME=work/selvane/x\nTYPE=bin\nSIZE\nOVERWRITE=1\n", false, "", 0,
         0},
        {"names are case-sensitive", "filename=work/selvane/x\nTYPE=bin\nSIZE=1\nOVERWRITE=1\n",
         false, "", 0, 0},
        {"type exe", "FILENAME=work/selvane/x\nTYPE=exe\nSIZE=1\nOVERWRITE=1\n", false, "", 0, 0},
        {"no type", "FILENAME=work/selvane/x\nA=1\nSIZE=1\nOVERWRITE=1\n", false, "", 0, 0},
        {"parent step", "FILENAME=work/selvane/../x\nTYPE=bin\nSIZE=1\nOVERWRITE=1\n", false, "", 0,
         0},
        {"sibling area", "FILENAME=work/selvane2/x\nTYPE=bin\nSIZE=1\nOVERWRITE=1\n", false, "", 0,
         0},
        {"nul in name",
         std::string("FILENAME=work/selvane/x\0y\nTYPE=bin\nSIZE=1\nOVERWRITE=1\n", 54), false, "",
         0, 0},
        {"1023-character line", longline + "FILENAME=work/selvane/x\nTYPE=bin\nSIZE=1\n", true,
         "work/selvane/x", 0, longline.size() + 40},
        {"1024-character line",
         "X=" + std::string(1022, 'a') + "\n" + "FILENAME=work/selvane/x\nTYPE=bin\nSIZE=1\n",
         false, "", 0, 0},
    };
    for (const Case& c : cases) {
        UploadHead head;
        const char* why = nullptr;
        int rc = upload_head(c.body, &head, &why);
        EXPECT_EQ(rc == 0, c.ok) << c.name;
        // Refused entries carry placeholder columns, so nothing more is compared for them, even if
        // the parser wrongly accepted one; the line above has reported that already.
        if (rc != 0 || !c.ok) continue;
        EXPECT_EQ(head.filename, c.filename) << c.name;
        EXPECT_EQ(head.overwrite, c.overwrite) << c.name;
        EXPECT_EQ(head.content_offset, c.offset) << c.name;
    }
}

// The body is a server name, a type and the input data, each on its own line. The name may have 1
// to 255 characters, a type of 32 is already too long, and a body that ends after the type line is
// refused.
TEST(WebmcTool, ApiDataLines) {
    struct Case {
        const char* name;
        std::string body;
        bool ok;
        std::string input;
    };
    // The line end of the data is overwritten with NUL bytes and still counts in the length:
    // "GetNetInfo" with CR LF gives 10 + 2 = 12 bytes, "abc" with LF gives 4, and "abc" without a
    // line end stays at 3.
    const Case cases[] = {
        {"CR LF lines, end cut", "s2\r\nmoxgetsrvinfo\r\nGetNetInfo\r\n", true,
         std::string("GetNetInfo\0\0", 12)},
        {"LF end cut", "s2\nt\nabc\n", true, std::string("abc\0", 4)},
        {"no end", "s2\nt\nabc", true, "abc"},
        {"no data", "s2\nt\n", false, ""},
        {"one line", "s2\n", false, ""},
        {"empty name", "\nt\nx", false, ""},
        {"name of 256", std::string(256, 'n') + "\nt\nx", false, ""},
        {"name of 255", std::string(255, 'n') + "\nt\nx", true, "x"},
        {"type of 32", "s\n" + std::string(32, 't') + "\nx", false, ""},
    };
    for (const Case& c : cases) {
        ApiDataRequest req;
        const char* why = nullptr;
        int rc = apidata_request(c.body, &req, &why);
        EXPECT_EQ(rc == 0, c.ok) << c.name;
        if (rc == 0 && c.ok) {
            EXPECT_EQ(req.input, c.input) << c.name;
        }
    }
}

// Types 10, 11 and 12 each need a non-empty name under their own key, while type 6 stands alone.
// The number has to be the whole value, so "1x" is refused rather than read as 1.
TEST(WebmcTool, ActionEntries) {
    struct Case {
        const char* value;
        int type;  // 0: refused
        const char* name;
    };
    const Case cases[] = {
        {"ActionType=10&GroupName=g1", 10, "g1"},
        {"ActionType=11&ResourceName=r1", 11, "r1"},
        {"ActionType=12&MonName=m1", 12, "m1"},
        {"ActionType=6", 6, ""},
        {"ActionType=10", 0, ""},
        {"ActionType=10&GroupName=", 0, ""},
        {"ActionType=13", 0, ""},
        {"ActionType=0", 0, ""},
        {"ActionType=-1", 0, ""},
        {"ActionType=1x", 0, ""},
        {"GroupName=g1", 0, ""},
        {"noequals", 0, ""},
    };
    for (const Case& c : cases) {
        ServiceActionItem item;
        const char* why = nullptr;
        int rc = service_action_item(c.value, &item, &why);
        // A refusal is mapped to 0, which cannot be mistaken for an accepted entry because type 0
        // is itself refused.
        EXPECT_EQ(rc == 0 ? item.type : 0, c.type) << c.value;
        if (rc != 0) continue;
        // The name is read from the field that belongs to the type, so a parser that stored a
        // group name as a monitor name would fail here.
        std::string name = item.type == 10   ? item.group
                           : item.type == 11 ? item.resource
                           : item.type == 12 ? item.monitor
                                             : "";
        EXPECT_EQ(name, c.name) << c.value;
    }
}

// Len states how many pairs follow, numbered from 1, and each needs both its svr and its pat.
// Names match in any case but as a whole: svr10 does not stand in for svr1. A count that is
// absent, zero or not a number gives -2, as does an incomplete pair.
TEST(WebmcTool, CollectionPairs) {
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        std::string args;
        int rc;
        Pairs pairs;
    };
    const Case cases[] = {
        {"Len=2&svr1=s2&pat1=type1&svr2=s3&pat2=type2", 0, {{"s2", "type1"}, {"s3", "type2"}}},
        {"LEN=1&SVR1=s2&PAT1=type1", 0, {{"s2", "type1"}}},
        {"Len=1&svr10=s2&pat1=type1", -2, {}},
        {"Len=2&svr1=s2&pat1=type1&svr2=s3", -2, {}},
        {"Len=0", -2, {}},
        {"Len=x&svr1=s2&pat1=type1", -2, {}},
        {"svr1=s2&pat1=type1", -2, {}},
    };
    for (const Case& c : cases) {
        // Splitting changes the text in place, so it works on a copy and the table entry stays
        // intact for the messages.
        std::string args = c.args;
        int len = split_arguments(args.data(), static_cast<int>(args.size()));  // as dispatched
        ASSERT_GE(len, 0) << c.args;
        Pairs got;
        int rc = logc_request_pairs(args.data(), len, &got);
        EXPECT_EQ(rc, c.rc) << c.args;
        // After a refusal the contents of the list are left unchecked, so a caller should not rely
        // on them.
        if (rc == 0) {
            EXPECT_EQ(got, c.pairs) << c.args;
        }
    }
}

}  // namespace
