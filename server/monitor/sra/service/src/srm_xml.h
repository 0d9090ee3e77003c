// The small XML writer all reports of the plug-in share: one-line documents grown by
// appending elements before the closing root tag, with a damaged end set aside.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>

int srm_xml_element_top(FILE* fp);
int srm_xml_element_start(FILE* fp, const char* tag);
int srm_xml_element_end(FILE* fp, const char* tag);
int srm_xml_element_add(FILE* fp, const char* tag, const char* value);
int srm_xml_element_none(FILE* fp, const char* tag);

void srm_xml_endtag_str(char* buf, const char* tag, size_t size);
const char* srm_xml_com_flag(int value);
void srm_xml_com_tick2str(time_t t, char* buf, size_t size);
// A newly allocated escaped copy (released with free), or null when the text is absent or
// memory runs out. Every byte of any input gives well-formed character data.
char* srm_xml_com_EncodeStrings(const char* text);
// The escaping's allocator (std::realloc); a test puts a failing one in its place.
extern void* (*srm_xml_realloc)(void*, size_t);
int srm_xml_com_header(FILE* fp, uint32_t version, const char* host, const char* os, time_t when,
                       const char* zone);

// Adds one escaped text element; an escaping failure writes the empty element instead
// and traces `who`'s encode error with the raw text.
int srm_xml_add_escaped(FILE* fp, const char* tag, const char* text, const char* who);

// The append procedure: opens `path` past the end of the document whose root is `root`
// (setting a damaged one aside as "<path>.<stamp>.bad.zip" and starting anew), lets `body`
// write its elements, and closes the root. `who` names the writer in failure lines; `body`
// returns the failed step's name (traced as "%s failed. [who]") or null.
int srm_xml_append(const char* path, const char* root, const char* who,
                   const std::function<const char*(FILE*)>& body);

template <typename T>
std::string srm_xml_num(T v) {
    return std::to_string(v);
}

// A rate of 0 to 1 as a whole percentage, cut toward zero.
inline std::string srm_xml_percent(double rate) {
    return std::to_string(static_cast<uint32_t>(rate * 100));
}

// Runs element writers in a chain; `ok` turns false at the first that fails and the
// rest write nothing.
struct SrmXmlOut {
    FILE* fp;
    bool ok = true;
    SrmXmlOut& start(const char* tag) {
        ok = ok && srm_xml_element_start(fp, tag) == 0;
        return *this;
    }
    SrmXmlOut& end(const char* tag) {
        ok = ok && srm_xml_element_end(fp, tag) == 0;
        return *this;
    }
    SrmXmlOut& add(const char* tag, const std::string& value) {
        ok = ok && srm_xml_element_add(fp, tag, value.c_str()) == 0;
        return *this;
    }
    SrmXmlOut& none(const char* tag) {
        ok = ok && srm_xml_element_none(fp, tag) == 0;
        return *this;
    }
    SrmXmlOut& text(const char* tag, const std::string& value, const char* who) {
        ok = ok && srm_xml_add_escaped(fp, tag, value.c_str(), who) == 0;
        return *this;
    }
};
