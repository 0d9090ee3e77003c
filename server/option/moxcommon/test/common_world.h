// The sandbox world of the layer's tests: an install tree with a monitor type "testw" of
// its own (policy with the trace at its highest level, catalogue with event 1), a
// configuration naming monitor "m1", and the hooks a monitor program supplies.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "moxcommon.h"
#include "testtree.h"

namespace commontest {

inline const std::string kInstall = "/opt/vek/kestravion";

inline void write_world() {
    ASSERT_NE(std::getenv("MOX_IN_SANDBOX"), nullptr) << "run inside mox-sandbox";
    testtree::install_policies(kInstall);
    std::filesystem::create_directories(kInstall + "/log");
    std::filesystem::create_directories(kInstall + "/messages");
    std::filesystem::create_directories(kInstall + "/tmp");
    std::filesystem::create_directories(kInstall + "/work/ipc");
    std::ofstream(kInstall + "/etc/policy/monitor/testw.pol")
        << "<?xml version=\"1.0\"?>\n<root><testw><type>testw</type>"
           "<log><level>32</level><size>1000000</size></log></testw></root>\n";
    std::ofstream(kInstall + "/messages/testw.msg.us")
        << "ID=1\nSEND=alert\nLVL=ERR\nMSG=%s|%s|%s|%s\n";
    std::ofstream(kInstall + "/etc/mox.conf")
        << "<?xml version=\"1.0\"?>\n<root><cluster><name>c</name><event><method>0</method>"
           "</event></cluster><server name=\"mox-sandbox\"/><monitor><types name=\"testw\"/>"
           "<testw name=\"m1\"><relation><name>g0</name></relation></testw></monitor></root>\n";
}

inline std::vector<char*> argv_of(std::vector<std::string>& words) {
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    return argv;
}

}  // namespace commontest
