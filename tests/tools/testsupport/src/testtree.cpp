/*
 * Builds install trees on disk in layers: the policies copied from the source tree, then small
 * defaults for absent ones, then a configuration and program links. The locations come from
 * environment variables, and a missing one is reported as a fatal test failure, which ends only
 * the function that detects it.
 */
#include "testtree.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace testtree {

void copy_source_policies(const std::string& install) {
    const char* src = std::getenv("MOX_SOURCE_DIR");
    ASSERT_NE(src, nullptr);
    const std::string policy = install + "/etc/policy";
    fs::create_directories(policy);
    // Monitor types keep their policies in a subdirectory.
    fs::copy(std::string(src) + "/etc/policy", policy,
             fs::copy_options::recursive | fs::copy_options::overwrite_existing);
}

void install_policies(const std::string& install) {
    copy_source_policies(install);
    // A fatal assertion returns from the copy alone, so its failure has to be asked for here
    // before going on.
    if (::testing::Test::HasFatalFailure()) return;
    const std::string policy = install + "/etc/policy";
    const std::string head = "<?xml version=\"1.0\" encoding=\"ASCII\"?>\n<root>\n";
    // An existing policy is kept. The head opens the root element and each body closes it.
    auto add = [&](const char* name, const std::string& body) {
        const std::string path = policy + "/" + name;
        if (!fs::exists(path)) std::ofstream(path) << head << body;
    };
    add("all.pol", "<all><path>" + install + "</path><charset>ASCII</charset></all></root>\n");
    add("log.pol", "<log><log><level>4</level><size>1000000</size></log></log></root>\n");
    add("cluster.pol", "<cluster><log><xml><init>0</init></xml></log></cluster></root>\n");
}

void command_tree(const std::string& install, const std::string& linkdir,
                  const std::string& program, const std::vector<std::string>& names) {
    // Must come first: it creates etc, which the stream writing mox.conf would not.
    install_policies(install);
    fs::create_directories(install + "/bin");
    std::ofstream(install + "/etc/mox.conf")
        << "<?xml version=\"1.0\"?>\n<root><server name=\"node1\"/></root>\n";
    fs::create_directories(linkdir);
    fs::permissions(linkdir, fs::perms::all);
    const char* build = std::getenv("MOX_BUILD_DIR");
    ASSERT_NE(build, nullptr);
    for (const std::string& name : names) {
        // create_symlink fails on an existing name; removing an absent one is harmless.
        fs::remove(linkdir + "/" + name);
        fs::create_symlink(std::string(build) + "/bin/" + program, linkdir + "/" + name);
    }
}

}  // namespace testtree
