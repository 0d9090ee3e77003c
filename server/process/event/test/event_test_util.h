// Records and files for the daemon's tests.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "eventc.h"
#include "testfile.h"
#include "testwait.h"

namespace evtest {

// Builds the records that the tests pass to the handlers and the gate, and reads back the files
// that result. record() makes a zeroed record with magic, version, type and sender ids;
// init_record() and line_record() start from it and fill their own part of destinfo. kInst ends in
// a slash because callers append relative paths directly.
inline const std::string kInst = "/opt/vek/kestravion/";

// A missing file gives "" just like an empty one; exists() tells them apart.
inline std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

using testfile::write_file;

inline bool exists(const std::string& path) {
    return std::filesystem::exists(path);
}

// The search moves on by one character, so overlapping finds count: "aa" is in "aaa" twice.
inline size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

using testwait::eventually;

// A record in host order, as the daemon's handlers see it after conversion.
inline EVENTC_LOG_INFO record(int dest, const char* type, int pid = 4242, int tid = 4243) {
    EVENTC_LOG_INFO rec{};
    // One less than sizeof leaves out the closing zero of the string.
    std::memcpy(rec.magicno, EVENTC_MAGICWD, sizeof EVENTC_MAGICWD - 1);
    std::memcpy(rec.version, EVENTC_VERSION, sizeof EVENTC_VERSION - 1);
    rec.dest = dest;
    std::strncpy(rec.type, type, sizeof rec.type - 1);
    rec.pid = pid;
    rec.tid = tid;
    return rec;
}

inline EVENTC_LOG_INFO init_record(const char* type, int level, int size, int logtype = 0,
                                   const char* dirpath = "", const char* header = "") {
    EVENTC_LOG_INFO rec = record(EVENTC_REQ_INITIALIZE, type);
    auto& init = rec.destinfo.init;
    init.loglevel = level;
    init.logsize = size;
    init.logtype = logtype;
    // Only exactly 3 goes without banners: 7 contains the same two bits but keeps them.
    init.startendmsgflag = logtype == 3 ? 0 : 1;
    init.rotate = 2;
    // logtype is a bit mask, and -1 marks a file or suffix as off: 3 sets noerr and nolog, 7 sets
    // nocur as well.
    init.noerr = (logtype & 1) ? -1 : 0;
    init.nolog = (logtype & 2) ? -1 : 0;
    init.nocur = (logtype & 4) ? -1 : 0;
    std::strncpy(init.dirpath, dirpath, sizeof init.dirpath - 1);
    std::strncpy(init.header, header, sizeof init.header - 1);
    return rec;
}

inline EVENTC_LOG_INFO line_record(const char* type, int level, const std::string& text) {
    EVENTC_LOG_INFO rec = record(EVENTC_REQ_LOCAL, type);
    rec.destinfo.local.loglevel = level;
    // Longer text is cut, and no newline is added.
    std::strncpy(rec.destinfo.local.msg, text.c_str(), sizeof rec.destinfo.local.msg - 1);
    return rec;
}

}  // namespace evtest
