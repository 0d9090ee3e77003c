// The install tree of a one-server cluster on 127.0.0.1 for benches that run the API server
// in their own process through its public entry points; written inside the sandbox.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "testfile.h"

namespace bench_tree {

inline const std::string kInstall = "/opt/vek/kestravion";

// The source tree's policies (MOX_SOURCE_DIR, else the working directory) and a
// configuration with server `name`, its API port and transaction port.
inline void write_one_server(const std::string& name, uint16_t api_port, uint16_t trn_port) {
    namespace fs = std::filesystem;
    const char* src = std::getenv("MOX_SOURCE_DIR");
    const std::string dir = std::string(src != nullptr ? src : ".") + "/etc/policy";
    fs::create_directories(kInstall + "/etc/policy");
    fs::create_directories(kInstall + "/work");
    if (fs::exists(dir))
        for (const auto& e : fs::directory_iterator(dir))
            fs::copy(e.path(), kInstall + "/etc/policy/" + e.path().filename().string(),
                     fs::copy_options::overwrite_existing);
    auto put = [](const std::string& rel, const std::string& text) {
        testfile::write_file(kInstall + "/" + rel, text);
    };
    put("etc/policy/trnsv.pol", "<root><trnsv><log><level>4</level></log></trnsv></root>\n");
    put("etc/policy/reg.pol", "<root><reg><evttime>1</evttime></reg></root>\n");
    put("etc/policy/lanhb.pol", "<root><lanhb><useapi>1</useapi></lanhb></root>\n");
    put("etc/mox.conf",
        "<root><all><edition>X</edition><version>1.0.0</version></all><cluster><api><port>" +
            std::to_string(api_port) + "</port><timeout>10</timeout></api><trns><port>" +
            std::to_string(trn_port) +
            "</port></trns><heartbeat><timeout>30000</timeout></heartbeat></cluster>"
            "<heartbeat><types name=\"lanhb\"/><lanhb name=\"lanhb1\"><priority>0</priority>"
            "<device>0</device></lanhb></heartbeat><server name=\"" +
            name +
            "\"><priority>0</priority><device id=\"0\"><info>127.0.0.1</info></device></server>"
            "</root>\n");
    ::sethostname(name.c_str(), name.size());
}

}  // namespace bench_tree
