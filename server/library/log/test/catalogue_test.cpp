// Every shipped message catalogue against what its callers pass: a catalogue text may ask
// only for the argument kinds the program declares for that event, and never for a
// conversion that cannot be filled safely.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <span>
#include <string>

#include "monp_events.h"
#include "moxlog_event.h"
#include "pm_events.h"

namespace fs = std::filesystem;

namespace {

// Cuts white space from both ends; a text of nothing else comes back empty. The cast matters
// because std::isspace is undefined for a negative char, which a byte above 127 can be.
std::string trimmed(std::string text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    size_t start = 0;
    while (start < text.size() && std::isspace(static_cast<unsigned char>(text[start]))) ++start;
    return text.substr(start);
}

std::string upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// The MSG text of each ID, read with the catalogue's own syntax.
std::map<int, std::string> read_catalogue(const fs::path& path) {
    std::map<int, std::string> texts;
    std::ifstream in(path);
    std::string line;
    // Stays empty until the first ID line, so a MSG above it is dropped instead of landing under
    // some default number.
    std::optional<int> id;
    while (std::getline(in, line)) {
        line = trimmed(line);
        if (line.empty() || line[0] == ';' || line[0] == '#') continue;
        // Only the first "=" separates key and value: "MSG = a=b" gives the text "a=b".
        size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string key = upper(trimmed(line.substr(0, eq)));
        std::string value = trimmed(line.substr(eq + 1));
        if (key == "ID") {
            id = std::atoi(value.c_str());
        } else if (key == "MSG" && id) {
            // A second MSG under the same ID replaces the first. An ID without any MSG gets no
            // entry, which the test below then sees as a missing ID.
            texts[*id] = value;
        }
    }
    return texts;
}

TEST(Catalogues, FormatKindsOfACatalogueText) {
    struct Case {
        const char* text;
        std::optional<std::string> kinds;
    };
    // One letter for each argument, in order. An empty string means the text takes no arguments,
    // while nullopt means it is refused whatever is passed. "%c" counts as "i" because a char
    // travels through varargs as an int.
    const Case cases[] = {
        {"group %s failed (%d)", "si"},
        {"100%% done", ""},
        {"%-08.3f %5.2e %c %p", "ffip"},
        {"%ld %lld %zu %jd %#x %hhd", "llllii"},
        {"wrote %n", std::nullopt},  // writes through an argument
        {"%*d", std::nullopt},       // width from an argument
        {"%.*s", std::nullopt},
        {"%1$s", std::nullopt},  // positional
        {"%Lf", std::nullopt},   // long double
        {"%ls", std::nullopt},
        {"ends in %", std::nullopt},
        {"%y", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(moxlog::format_kinds(c.text), c.kinds) << c.text;
    // The same letters derived from C++ types, so that both sides can be compared as plain
    // strings; unsigned char gives "i" here too.
    EXPECT_STREQ((moxlog::arg_kinds<const char*, int, long, double, void*, unsigned char>),
                 "silfpi");
}

TEST(Catalogues, ShippedCataloguesFitTheArgumentsTheirCallersPass) {
    const char* source = std::getenv("MOX_SOURCE_DIR");
    ASSERT_NE(source, nullptr);
    // Keyed by the part of the file name before ".msg.". A catalogue whose type is not listed here
    // still gets the format check, but no comparison with declared events.
    const std::map<std::string, std::span<const moxlog::EventKinds>> declared = {
        {"pm", pm_event_kinds},
        {"monp", monp_event_kinds},
    };
    // Without this count a walk that matched no file would pass, since every other check sits
    // inside the loop.
    int walked = 0;
    for (const auto& entry : fs::recursive_directory_iterator(fs::path(source) / "server")) {
        const std::string name = entry.path().filename().string();
        if (entry.path().parent_path().filename() != "messages" ||
            name.find(".msg.") == std::string::npos)
            continue;
        ++walked;
        const std::string type = name.substr(0, name.find(".msg."));
        const auto texts = read_catalogue(entry.path());
        EXPECT_FALSE(texts.empty()) << name;
        for (const auto& [id, text] : texts) {
            auto kinds = moxlog::format_kinds(text);
            // Has to be an ASSERT: the optional is dereferenced just below.
            ASSERT_TRUE(kinds) << name << " ID " << id << ": " << text;
            if (type == "apisv") {
                // Requests pass the requester and its address, after the target when there
                // is one; failures pass the result, after the target when there is one.
                const bool failure = id >= 100;
                EXPECT_TRUE(failure ? (*kinds == "i" || *kinds == "si")
                                    : (*kinds == "ss" || *kinds == "sss"))
                    << name << " ID " << id << ": " << text;
            }
        }
        auto table = declared.find(type);
        if (table == declared.end()) continue;
        // First direction: each declared event needs a text, and its kinds must be equal, not
        // merely compatible. A text that leaves out a declared argument fails as well.
        for (const moxlog::EventKinds& event : table->second) {
            auto text = texts.find(event.id);
            ASSERT_NE(text, texts.end()) << name << " has no ID " << event.id;
            EXPECT_EQ(moxlog::format_kinds(text->second), std::string(event.kinds))
                << name << " ID " << event.id << ": " << text->second;
        }
        // Second direction: an ID that no table entry declares fails, so removing an event from
        // the program means removing its text from each translation too.
        for (const auto& [id, text] : texts) {
            bool known = false;
            for (const moxlog::EventKinds& event : table->second) known |= event.id == id;
            EXPECT_TRUE(known) << name << " ID " << id << " is written by no caller";
        }
    }
    EXPECT_GE(walked, 4);
}

}  // namespace
