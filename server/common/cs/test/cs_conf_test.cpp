// The configuration-wide check of mirror ports that the start command and the upload make.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "cs_conf.h"
#include "moxxml.h"

namespace {

const std::string kInst = MOXXML_DEFAULT_INSTPATH;

void write_file(const std::string& rel, const std::string& text) {
    const std::filesystem::path p = kInst + "/" + rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << text;
}

std::string driver(int port, int hb, int ack2) {
    return "<parameters><mddriver><port>" + std::to_string(port) + "</port><hbport>" +
           std::to_string(hb) + "</hbport><ack2port>" + std::to_string(ack2) +
           "</ack2port></mddriver></parameters>";
}

std::optional<cs::SharedMirrorPort> check(const std::string& resources) {
    write_file("etc/policy/all.pol", "<root><all><charset>ASCII</charset><path>" + kInst +
                                         "</path><num><server>32</server></num></all></root>\n");
    write_file("etc/policy/log.pol",
               "<root><log><log><level>4</level><size>1000000</size></log></log></root>\n");
    write_file("etc/policy/cluster.pol",
               "<root><cluster><log><xml><init>0</init></xml></log></cluster></root>\n");
    for (const char* type : {"md", "hd"})
        write_file(std::string("etc/policy/") + type + ".pol",
                   std::string("<root><resource><") + type + ">" + driver(29051, 29031, 29071) +
                       "</" + type + "></resource></root>\n");
    write_file("work/check.conf", "<root><resource>" + resources + "</resource></root>\n");
    EXPECT_EQ(xmllib_init("cfctrl"), MOX_XMLERR_SUCCESS);
    MOXXML_XMLDOC* doc = nullptr;
    EXPECT_EQ(xmllib_load_pathconfig((kInst + "/work/check.conf").c_str(), &doc),
              MOX_XMLERR_SUCCESS);
    std::optional<cs::SharedMirrorPort> shared = cs::shared_mirror_port();
    xmllib_unload_pathconfig(doc);
    xmllib_term();
    return shared;
}

TEST(CsConf, TwoMirrorsOnOnePortAreFound) {
    struct Case {
        const char* name;
        std::string resources;
        int port;  // 0: none shared
        const char* first;
        const char* second;
    };
    const std::string types = R"(<types name="md"/><types name="hd"/>)";
    const Case cases[] = {
        {"each its own ports",
         types + R"(<md name="md1">)" + driver(29100, 29101, 29102) + R"(</md><md name="md2">)" +
             driver(29200, 29201, 29202) + "</md>",
         0, "", ""},
        {"one data port",
         types + R"(<md name="md1">)" + driver(29100, 29101, 29102) + R"(</md><md name="md2">)" +
             driver(29100, 29201, 29202) + "</md>",
         29100, "md@md1", "md@md2"},
        {"a data port that is the other's ACK2 port",
         types + R"(<md name="md1">)" + driver(29100, 29101, 29102) + R"(</md><md name="md2">)" +
             driver(29200, 29201, 29100) + "</md>",
         29100, "md@md1", "md@md2"},
        {"both on the policy's ports", types + R"(<md name="md1"/><md name="md2"/>)", 29051,
         "md@md1", "md@md2"},
        {"a mirror disk and a hybrid disk",
         types + R"(<md name="md1">)" + driver(29100, 29101, 29102) + R"(</md><hd name="hd1">)" +
             driver(29300, 29101, 29302) + "</hd>",
         29101, "md@md1", "hd@hd1"},
        {"one mirror alone", types + R"(<md name="md1"/>)", 0, "", ""},
        {"one mirror whose heartbeat port is its data port",
         types + R"(<md name="md1">)" + driver(29100, 29100, 29102) + "</md>", 29100, "md@md1",
         "md@md1"},
        {"one hybrid disk whose ACK2 port is its heartbeat port",
         types + R"(<md name="md1">)" + driver(29100, 29101, 29102) + R"(</md><hd name="hd1">)" +
             driver(29300, 29301, 29301) + "</hd>",
         29301, "hd@hd1", "hd@hd1"},
    };
    for (const Case& c : cases) {
        const std::optional<cs::SharedMirrorPort> shared = check(c.resources);
        if (c.port == 0) {
            EXPECT_FALSE(shared.has_value()) << c.name << ": " << shared->first;
            continue;
        }
        ASSERT_TRUE(shared.has_value()) << c.name;
        EXPECT_EQ(shared->port, c.port) << c.name;
        EXPECT_EQ(shared->first, c.first) << c.name;
        EXPECT_EQ(shared->second, c.second) << c.name;
    }
}

}  // namespace
