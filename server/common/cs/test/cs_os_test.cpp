// The OS description and release: lsb_release's answers, its failures, and the
// /etc/os-release fallback when it is missing.
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "cs_os.h"
#include "testfile.h"

namespace {
namespace fs = std::filesystem;

// Runs find_os_identity against a scratch directory holding a fake lsb_release script, an
// os-release file, both or neither, and compares the result with each row's expectations. PATH is
// swapped around the call, so the row alone decides what is found. A second test checks that
// os_identity hands out one shared object.
struct OsCase {
    const char* name;
    // Body of a fake lsb_release ("$1" is -d or -r); nullptr: none along PATH.
    const char* lsb_release;
    // Content of the os-release file; nothing: no such file.
    std::optional<std::string> os_release;
    std::string want_name;
    std::string want_version;
    // Nonzero only when the file was tried and could not be opened; a row with a script expects 0
    // even without a file.
    int want_file_errno;
};

const std::string long_text(300, 'x');

TEST(CsOs, DescriptionAndReleaseFromLsbReleaseElseOsReleaseElseDefaults) {
    // A script that ignores "$1" gives both queries the same answer, hence "warning" twice. The
    // 300 zeros of the over-long answer come back as 255. In the over-long line, "X=" and 252
    // fillers put PRETTY_NAME at offset 254, where a reader taking the cut-off rest for a new line
    // could find it.
    const OsCase cases[] = {
        {"answers, quotes removed",
         R"(case "$1" in -d) echo '"Foo Linux 9"';; -r) printf '9.1\nrest\n';; esac)",
         "PRETTY_NAME=\"Other\"\n", "Foo Linux 9", "9.1", 0},
        {"failing run takes the defaults, not the file", "echo 'lsb_release: broken' >&2; exit 1",
         "PRETTY_NAME=Other\nVERSION_ID=3\n", "Linux", "", 0},
        {"silent run takes the defaults", "exit 0", "PRETTY_NAME=Other\n", "Linux", "", 0},
        {"error output is part of the answer", "echo warning >&2; echo 'Foo'", std::nullopt,
         "warning", "warning", 0},
        {"over-long answer is cut", "printf '%0300d\\n' 0", std::nullopt, std::string(255, '0'),
         std::string(255, '0'), 0},
        {"missing program: the file's keys", nullptr,
         "NAME=Foo\nPRETTY_NAME=\"Foo Linux\"\nVERSION_ID=\"7\"\n", "Foo Linux", "7", 0},
        {"missing program: first key wins, absent key is the default", nullptr,
         "PRETTY_NAME=First\nPRETTY_NAME=Second\n", "First", "", 0},
        {"missing program: an over-long line's rest is no key", nullptr,
         "X=" + long_text.substr(0, 252) + "PRETTY_NAME=Wrong\nVERSION_ID=5\n", "Linux", "5", 0},
        {"missing program and file", nullptr, std::nullopt, "Linux", "", ENOENT},
    };
    const fs::path root = fs::path("/tmp/cs-os-") += std::to_string(getpid());
    const char* saved = getenv("PATH");
    // Copied because setenv may invalidate the pointer getenv returned.
    const std::string saved_path = saved != nullptr ? saved : "";
    for (const auto& c : cases) {
        // Clears the previous row's script and file, which a row without them would otherwise
        // find.
        fs::remove_all(root);
        fs::create_directories(root / "bin");
        if (c.lsb_release != nullptr)
            testfile::write_file(root / "bin/lsb_release",
                                 std::string("#!/bin/sh\n") + c.lsb_release + "\n", 0755);
        if (c.os_release) testfile::write_file(root / "os-release", *c.os_release);
        // With only this directory in PATH the host's own lsb_release cannot answer, and the
        // scripts are limited to shell builtins.
        setenv("PATH", (root / "bin").c_str(), 1);
        cs::OsIdentity id = cs::find_os_identity((root / "os-release").string());
        setenv("PATH", saved_path.c_str(), 1);

        EXPECT_EQ(id.name, c.want_name) << c.name;
        EXPECT_EQ(id.version, c.want_version) << c.name;
        EXPECT_EQ(id.os_release_errno, c.want_file_errno) << c.name;
        EXPECT_EQ(id.description.missing(), c.lsb_release == nullptr) << c.name;
        // A script that fails or prints nothing still counts as found.
        EXPECT_EQ(id.description.found, c.lsb_release != nullptr) << c.name;
        if (c.lsb_release != nullptr) {
            // The file is not read while the program is there.
            EXPECT_FALSE(id.pretty_name.has_value()) << c.name;
        }
    }
    fs::remove_all(root);
}

TEST(CsOs, FoundOncePerProcess) {
    const cs::OsIdentity& first = cs::os_identity();
    EXPECT_FALSE(first.name.empty());
    // Equal addresses show that the second call returns the same object, not an equal copy.
    EXPECT_EQ(&cs::os_identity(), &first);
}

}  // namespace
