// An install tree below the sandbox's install path with a configuration and the policies
// the library's first initialisation needs.
#pragma once

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "moxxml.h"
#include "testfile.h"

namespace moxtest {

inline const std::string kInstPath = MOXXML_DEFAULT_INSTPATH;

inline void write_file(const std::string& rel, const std::string& text) {
    testfile::write_file(kInstPath + "/" + rel, text);
}

inline void remove_file(const std::string& rel) {
    std::filesystem::remove(kInstPath + "/" + rel);
}

inline void write_base_policies(const std::string& charset = "ASCII") {
    write_file("etc/policy/all.pol", "<root><all><charset>" + charset + "</charset><path>" +
                                         kInstPath +
                                         "</path><num><server>32</server></num></all></root>\n");
    write_file("etc/policy/log.pol",
               "<root><log><log><level>4</level><size>1000000</size></log></log></root>\n");
    write_file("etc/policy/cluster.pol",
               "<root><cluster><log><xml><init>0</init></xml></log></cluster></root>\n");
}

// What a command line run by the shell writes on its standard output, then " rc=" and
// its wait status.
inline std::string run_output(const std::string& cmd) {
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[256];
        for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
        out += " rc=" + std::to_string(pclose(p));
    }
    return out;
}

// Leaves the library uninitialised whatever a test did.
inline void term_all() {
    while (xmllib_term() == MOX_XMLERR_SUCCESS) {
    }
}

}  // namespace moxtest
