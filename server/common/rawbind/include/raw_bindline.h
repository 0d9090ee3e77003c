// One line of the raw binding tool's query output, "<raw device>:	bound to major 8, minor 17",
// as both the disk agent's binding check and the disk monitor's READ(raw) read it.
#pragma once

#include <string_view>

struct RawBindLine {
    bool considered = false;  // the line is about the raw device
    bool numbers = false;     // both numbers were read
    int major = 0;
    int minor = 0;
};

// A line is about the raw device when its first ':' stands right after as many characters
// as the name has and the name occurs in it (so "raw10:" is not "raw1"); the numbers are
// the whole decimal text after "major " up to the next ',' and after "minor " to the end.
RawBindLine raw_parse_bindline(std::string_view line, std::string_view rawdevice);
