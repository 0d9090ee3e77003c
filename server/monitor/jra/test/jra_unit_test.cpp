// The readers of what moxjra_bigip gets from outside (the load-percentage marker line, the
// connection count of a get_statistics answer), the request form it sends, and the result
// texts of the result writer.
#include <gtest/gtest.h>

#include <string>

#include "exec_cmd.h"
#include "locallb.h"

extern "C" int shmw_WriteMessage(const char* name, int code, char* buf, int size, int argc,
                                 const char* const* argv);

namespace {

const std::string kMarker = "The percent of the load is \"";

TEST(ParseRatio, MarkerLines) {
    struct Case {
        std::string output;
        int code;
        int load;
    } cases[] = {
        {kMarker + "42\"\n", 0, 42},
        {"x\n" + kMarker + "-3\" now\n", 0, -3},
        {"before " + kMarker + "120\"", 0, 120},
        {kMarker + "1\"\n" + kMarker + "2\"\n", 0, 1},
        {kMarker + "\"\n", 0, 0},
        {kMarker + "abc\"\n", 0, 0},
        {kMarker + "7\n", 5, -1},
        {kMarker, 99, -1},
        {kMarker + "7", 99, -1},
        {"nothing here\n", 5, -1},
        {"", 5, -1},
        // Lines are read in pieces of 1023 characters: a marker inside a later piece is
        // found, one across a piece's end is not.
        {std::string(1100, 'a') + kMarker + "5\"\n", 0, 5},
        {std::string(1010, 'a') + kMarker + "5\"\n", 5, -1},
    };
    for (const Case& c : cases) {
        int load = -1;
        EXPECT_EQ(parseRatio(c.output, &load), c.code) << c.output.substr(0, 80);
        EXPECT_EQ(load, c.load) << c.output.substr(0, 80);
    }
    EXPECT_EQ(parseRatio(kMarker + "1\"", nullptr), 99);
}

std::string answer(const std::string& items) {
    return "<?xml version=\"1.0\"?><E:Envelope "
           "xmlns:E=\"http://schemas.xmlsoap.org/soap/envelope/\">"
           "<E:Body><m:get_statisticsResponse xmlns:m=\"urn:iControl:LocalLB/NodeAddress\"><return>"
           "<statistics><item><node_address>n</node_address><statistics>" +
           items +
           "</statistics></item></statistics></return></m:get_statisticsResponse></E:Body></"
           "E:Envelope>";
}

std::string stat(const std::string& type, const std::string& value) {
    return "<item><type>" + type + "</type><value>" + value + "</value></item>";
}

std::string cut_after_low(const std::string& text) {
    return text.substr(0, text.find("</low>") + 6);
}

TEST(LocalLB, ConnectionCount) {
    const std::string cur = "STATISTIC_SERVER_SIDE_CURRENT_CONNECTIONS";
    const std::string other = stat("STATISTIC_SERVER_SIDE_BYTES_IN", "<high>0</high><low>77</low>");
    struct Case {
        std::string text;
        int count;
    } cases[] = {
        {answer(other + stat(cur, "<high>0</high><low>3</low>")), 3},
        {answer(stat(cur, "<high>1</high><low>0</low>")), 0},
        {answer(stat(cur, "<high>0</high><low></low>")), 0},
        {answer(stat(cur, "<high>0</high><low>4</low>") + stat(cur, "<high>0</high><low>9</low>")),
         4},
        {answer(other), -1},
        {answer(stat(cur, "<high>0</high>")), -1},
        {answer(stat(cur, "")), -1},
        {"", -1},
        {"not xml", -1},
        // Cut short after the count: no count, so that a broken answer never reads as a
        // drained node.
        {cut_after_low(answer(stat(cur, "<high>0</high><low>0</low>"))), -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(LocalLB::parseXmlCurrentConnection(c.text), c.count) << c.text;
}

TEST(LocalLB, RequestForm) {
    EXPECT_EQ(xml_escape("<a&b>\"c'"), "&lt;a&amp;b&gt;&quot;c&apos;");
    EXPECT_EQ(
        LocalLB::createRequestBody_setSessionEnabledState("10.0.0.5", false),
        "<set_session_enabled_state xmlns=\"urn:iControl:LocalLB/NodeAddress\">"
        "<node_addresses soapenc:arrayType=\"xsd:string[1]\" xsi:type=\"soapenc:Array\">"
        "<item xsi:type=\"xsd:string\">10.0.0.5</item></node_addresses>"
        "<states soapenc:arrayType=\"xsd:string[1]\" xsi:type=\"soapenc:Array\">"
        "<item xsi:type=\"xsd:string\">STATE_DISABLED</item></states></set_session_enabled_state>");
    EXPECT_EQ(LocalLB::createRequestBody_setRatio("n", 100),
              "<set_ratio xmlns=\"urn:iControl:LocalLB/NodeAddress\">"
              "<node_addresses soapenc:arrayType=\"xsd:string[1]\" xsi:type=\"soapenc:Array\">"
              "<item xsi:type=\"xsd:string\">n</item></node_addresses>"
              "<ratios soapenc:arrayType=\"xsd:long[1]\" xsi:type=\"soapenc:Array\">"
              "<item xsi:type=\"xsd:string\">100</item></ratios></set_ratio>");
    const std::string req =
        LocalLB::createXMLRequest(LocalLB::createRequestBody_getStatistics("<x>"));
    EXPECT_EQ(req.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?><soap:Envelope xmlns:xsi=", 0),
              0u);
    EXPECT_NE(req.find("<soap:Body><get_statistics xmlns=\"urn:iControl:LocalLB/NodeAddress\">"),
              std::string::npos);
    EXPECT_NE(req.find(">&lt;x&gt;</item>"), std::string::npos);
    EXPECT_EQ(req.find('\n'), std::string::npos);
    EXPECT_EQ(req.substr(req.size() - 28), "</soap:Body></soap:Envelope>");
}

TEST(ResultWriter, Texts) {
    const std::string cut(200, 'c');
    const char* none[] = {nullptr};
    const char* cause[] = {"heap"};
    const char* longcause[] = {cut.c_str()};
    struct Case {
        int code;
        const char* const* argv;
        int argc;
        int rc;
        std::string text;
    } cases[] = {
        {0, none, 0, 0, "Command succeeded."},
        {11, none, 0, 0, "An error was detected in accessing the monitor target."},
        {12, none, 0, 0, "JVM status changed to abnormal. cause =  \"\" !."},
        {12, cause, 1, 0, "JVM status changed to abnormal. cause = heap!."},
        {12, longcause, 1, 0, ("JVM status changed to abnormal. cause = " + cut).substr(0, 127)},
        {13, none, 0, 0, "Status of Weblogic queue changed to abnormal."},
        {99, none, 0, 0, ""},
        {5, none, 0, 1, "untouched"},
        {-1, none, 0, 1, "untouched"},
    };
    for (const Case& c : cases) {
        char buf[128] = "untouched";
        EXPECT_EQ(shmw_WriteMessage("m", c.code, buf, sizeof buf, c.argc, c.argv), c.rc) << c.code;
        EXPECT_EQ(std::string(buf), c.text) << c.code;
    }
}

}  // namespace
