// Install tree for the resource monitor's unit tests: the project's policies, monitor
// type policies and a configuration written per test.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "rm.h"
#include "testtree.h"

namespace rmtest {

inline const std::string kInstall = "/opt/vek/kestravion";

inline void write(const std::string& rel, const std::string& text) {
    std::filesystem::path p = kInstall + "/" + rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << text;
}

// Policies of the project, three monitor types, and mox.conf with `body` below <root>.
inline void install(const std::string& body) {
    testtree::install_policies(kInstall);
    for (const char* type : {"genw", "userw", "vmw"}) {
        write(std::string("etc/policy/monitor/") + type + ".pol",
              std::string("<root><") + type + "><cpbin>work/cpbin</cpbin></" + type +
                  "><monitor><" + type + "><way><stop>0</stop></way></" + type +
                  "></monitor></root>");
    }
    write("etc/mox.conf", "<root>" + body + "</root>");
}

// Opens the configuration the way rm_getconfig does, without the monitors.
inline void open_config() {
    std::snprintf(grmhostname, sizeof grmhostname, "s1");
    ASSERT_EQ(rm_xml_init(), RM_OK);
    for (const char* pol : {"all", "rm", "nm"}) ASSERT_EQ(rm_xml_loadpolicy(pol), RM_OK) << pol;
    ASSERT_EQ(rm_xml_loadconfig(nullptr, nullptr), RM_OK);
    ASSERT_EQ(rm_xml_getallpolicy(), RM_OK);
    ASSERT_EQ(rm_xml_getmypolicy(), RM_OK);
}

inline void close_config() {
    rm_xml_unloadpolicy(nullptr);
    rm_xml_unloadconfig(nullptr);
    rm_xml_term();
}

}  // namespace rmtest
