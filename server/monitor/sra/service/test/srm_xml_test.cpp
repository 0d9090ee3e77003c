// The report writer: escaping as a table of byte strings, and the append procedure on
// intact, damaged and missing documents, checked by xmllint as a reader would.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "srm.h"
#include "srm_xml.h"
#include "testfile.h"

namespace fs = std::filesystem;

namespace {

using testfile::read_file;
using testfile::write_file;

const std::string dir = "/tmp/srmxml/";

class SrmXml : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::remove_all(dir);
        fs::create_directories(dir + "log");
        lcom_log_init((dir + "log/").c_str(), "dovuze");
    }
    std::string trace() const { return read_file(dir + "log/srm_trace.log"); }
    static int lint(const std::string& path) {
        signal(SIGCHLD, SIG_DFL);
        return system(("/usr/bin/xmllint --noout '" + path + "' 2>/dev/null").c_str());
    }
};

TEST_F(SrmXml, Escaping) {
    struct Case {
        std::string in, out;
        const char* line;
    } cases[] = {
        {"a<b&c", "a&lt;b&amp;c", nullptr},
        {"x>y z\tq", "x&gt;y z\tq", nullptr},
        {"caf\xc3\xa9", "caf&#xE9;", nullptr},
        {"\xe9"
         "ab",
         "&#x9862;", nullptr},
        {"\xa9", "&#169;", "input not UTF-8."},
        {"a\rb\fc", "a&#13;bc", nullptr},
        {"\xf0\x9f\x98\x80", "&#x1F600;", nullptr},
        {"\xf8x", "&#248;x", "char outstr of range"},
        // A surrogate's value is no XML character.
        {"\xed\xa0\x80", "&#237;&#160;&#128;", "char outstr of range"},
        // Cut by the end of the text: the lead byte alone, nothing read beyond.
        {"ab\xe2\x82", "ab&#226;&#130;", "char outstr of range"},
        {"\xc3", "&#195;", "char outstr of range"},
        {"", "", nullptr},
    };
    for (const Case& c : cases) {
        const size_t mark = trace().size();
        char* out = srm_xml_com_EncodeStrings(c.in.c_str());
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(std::string(out), c.out) << c.out;
        std::free(out);
        if (c.line) {
            EXPECT_NE(trace().substr(mark).find(c.line), std::string::npos) << c.out;
        }
    }
    EXPECT_EQ(srm_xml_com_EncodeStrings(nullptr), nullptr);
}

// A long text grows the buffer; when memory runs out there the escaping gives nothing and
// says which allocation failed.
TEST_F(SrmXml, EscapingOfALongTextAndItsAllocationFailures) {
    const std::string long_text(10000, '<');
    char* out = srm_xml_com_EncodeStrings(long_text.c_str());
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(std::string(out).size(), 4 * long_text.size());
    std::free(out);

    static int calls;
    static int fail_at;
    srm_xml_realloc = [](void* p, size_t n) -> void* {
        return ++calls == fail_at ? nullptr : std::realloc(p, n);
    };
    const struct {
        int fail_at;
        const char* line;
    } cases[] = {{1, "malloc(3) fail. [srm_xml_com_EncodeStrings]."},
                 {2, "realloc(3) fail. [srm_xml_com_EncodeStrings]."}};
    for (const auto& c : cases) {
        calls = 0;
        fail_at = c.fail_at;
        const size_t mark = trace().size();
        EXPECT_EQ(srm_xml_com_EncodeStrings(long_text.c_str()), nullptr) << c.line;
        EXPECT_NE(trace().substr(mark).find(c.line), std::string::npos) << c.line;
    }
    srm_xml_realloc = std::realloc;
}

TEST_F(SrmXml, ElementForms) {
    const std::string path = dir + "forms.xml";
    FILE* fp = std::fopen(path.c_str(), "w");
    ASSERT_NE(fp, nullptr);
    EXPECT_EQ(srm_xml_element_add(fp, "A", "1"), 0);
    EXPECT_EQ(srm_xml_element_add(fp, "B", nullptr), 0);
    EXPECT_EQ(srm_xml_element_add(fp, "C", ""), 0);
    EXPECT_EQ(srm_xml_element_none(fp, "D"), 0);
    EXPECT_EQ(srm_xml_element_start(fp, nullptr), -1);
    std::fclose(fp);
    EXPECT_EQ(read_file(path), "<A>1</A><B/><C></C><D/>");
    EXPECT_EQ(srm_xml_element_end(nullptr, "x"), -1);
    EXPECT_NE(trace().find("srm_xml_element_start error tag is NULL"), std::string::npos);
    EXPECT_NE(trace().find("srm_xml_element_end error fp is NULL"), std::string::npos);
    char when[32];
    srm_xml_com_tick2str(0, when, sizeof when);
    EXPECT_STREQ(when, "");
    srm_xml_com_tick2str(1, when, sizeof when);
    EXPECT_EQ(std::string(when).size(), 19u);
    EXPECT_STREQ(srm_xml_com_flag(0x40), "True");
    EXPECT_STREQ(srm_xml_com_flag(0), "False");
}

TEST_F(SrmXml, AppendAndSetAside) {
    const std::string path = dir + "vudod_analyze_list.xml";
    int n = 0;
    auto body = [&](FILE* fp) -> const char* {
        ++n;
        if (srm_xml_element_start(fp, "Analyze") != 0) return "srm_xml_element_start";
        // Outside texts of every kind stay readable.
        if (srm_xml_com_header(fp, 1, "h&st", "Linux <x>", 1700000000, "+09:00") != 0)
            return "srm_xml_com_header";
        if (srm_xml_add_escaped(fp, "Name", "a&b", "t") != 0) return "name";
        if (srm_xml_element_end(fp, "Analyze") != 0) return "srm_xml_element_end";
        return nullptr;
    };
    auto count = [&](const std::string& text) {
        size_t k = 0;
        for (size_t at = text.find("<Analyze>"); at != std::string::npos;
             at = text.find("<Analyze>", at + 1))
            ++k;
        return k;
    };
    ASSERT_EQ(srm_xml_append(path.c_str(), "vudod_analyze_list", "w", body), 0);
    ASSERT_EQ(srm_xml_append(path.c_str(), "vudod_analyze_list", "w", body), 0);
    std::string text = read_file(path);
    EXPECT_TRUE(text.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?><vudod_analyze_list>"));
    EXPECT_TRUE(text.ends_with("</Analyze></vudod_analyze_list>"));
    EXPECT_EQ(count(text), 2u);
    EXPECT_NE(text.find("<HostName>h&amp;st</HostName><OsName>Linux &lt;x&gt;</OsName>"),
              std::string::npos);
    EXPECT_EQ(lint(path), 0);

    // A newline after the closing tag, then a document cut short: each set aside.
    for (const std::string& damage : {text + "\n", text.substr(0, text.size() - 5)}) {
        for (const auto& e : fs::directory_iterator(dir))
            if (e.path().string().ends_with(".bad.zip")) fs::remove(e.path());
        write_file(path, damage);
        ASSERT_EQ(srm_xml_append(path.c_str(), "vudod_analyze_list", "w", body), 0);
        EXPECT_EQ(count(read_file(path)), 1u);
        EXPECT_EQ(lint(path), 0);
        std::vector<std::string> bad;
        for (const auto& e : fs::directory_iterator(dir))
            if (e.path().filename().string().starts_with("vudod_analyze_list.xml."))
                bad.push_back(e.path().filename().string());
        ASSERT_EQ(bad.size(), 1u);
        // "<name>.<14 digits>.bad.zip"
        EXPECT_EQ(bad[0].size(), std::string("vudod_analyze_list.xml").size() + 23) << bad[0];
        EXPECT_TRUE(bad[0].ends_with(".bad.zip"));
    }
    EXPECT_NE(trace().find("XML document is invalid. [" + path + "]"), std::string::npos);

    // A failing body leaves the document without its end; the writer's name is traced.
    EXPECT_EQ(srm_xml_append(path.c_str(), "vudod_analyze_list", "srm_ana_fini_store_data",
                             [](FILE*) { return "srm_xml_ana_system"; }),
              -1);
    EXPECT_NE(trace().find("srm_xml_ana_system failed. [srm_ana_fini_store_data]"),
              std::string::npos);
}

}  // namespace
