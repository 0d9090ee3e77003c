// The install tree a registry test needs inside its sandbox: the project's policies (with
// minimal "all", "log" and "cluster" policies where the tree has none yet) and a small cluster
// configuration with resource types "disk" and "fip".
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testfile.h"
#include "testproc.h"
#include "testtree.h"

namespace regtest {

namespace fs = std::filesystem;
inline const std::string kInstall = "/opt/vek/kestravion";
inline const std::string kRegRoot = kInstall + "/work/reg";

using testfile::read_file;
using testfile::write_file;

inline void install_tree() {
    testtree::install_policies(kInstall);
    if (::testing::Test::HasFatalFailure()) return;
    const std::string head = "<?xml version=\"1.0\" encoding=\"ASCII\"?>\n<root>\n";
    write_file(kInstall + "/etc/mox.conf",
               head +
                   "<resource><types name=\"disk\"/><types name=\"fip\"/>"
                   "<disk name=\"disk1\"/><disk name=\"disk2\"/><fip name=\"fip1\"/></resource>"
                   "</root>\n");
}

using testproc::run;

}  // namespace regtest
