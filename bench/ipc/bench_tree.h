// The install tree the benchmarks need below the sandbox's install path.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include "testfile.h"

namespace ipcbench {

inline const std::string kInstPath = "/opt/vek/kestravion";

inline void write_file(const std::string& rel, const std::string& text) {
    testfile::write_file(kInstPath + "/" + rel, text);
}

// The base policies with the install path, and conf as the cluster configuration.
inline void write_install_tree(
    const std::string& conf = "<?xml version=\"1.0\"?>\n<root><server name=\"n1\"/></root>\n") {
    std::filesystem::create_directories(kInstPath + "/work");
    write_file("etc/policy/all.pol",
               "<root><all><charset>ASCII</charset><path>" + kInstPath + "</path></all></root>\n");
    write_file("etc/policy/log.pol",
               "<root><log><log><level>4</level><size>1000000</size></log></log></root>\n");
    write_file("etc/policy/cluster.pol",
               "<root><cluster><log><xml><init>0</init></xml></log></cluster></root>\n");
    write_file("etc/mox.conf", conf);
}

}  // namespace ipcbench
