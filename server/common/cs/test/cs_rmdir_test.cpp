// Tree removal: what goes, what stays (targets of links, a read-only part), and the levels
// of its trace lines.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cs.h"

namespace fs = std::filesystem;

namespace {

// Runs cs_rmdir and cs_rmudir on scratch trees and checks the return code, what is left on disk
// and, in some tests, the trace lines. The trees lie under root_, a directory named by the process
// id that SetUp makes and TearDown removes. Trace lines come in through cs_rmdir_test_record,
// which appends to the list rm_lines points at; traced sets that pointer for the length of one
// call. Two tests mount a tmpfs, so the process needs the right to mount.
struct RmLine {
    int level;
    std::string text;
};
// Borrowed, not owned: it points at a local of traced while that runs, and is null otherwise, when
// the hook drops what it gets.
std::vector<RmLine>* rm_lines = nullptr;

// Just a non-null value to hand over; no object lives at this address, so it must not be
// dereferenced.
LOGLIB_OBJ* const rm_handle = reinterpret_cast<LOGLIB_OBJ*>(0x2000);

class CsRmdir : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = fs::path("/tmp/cs-rmdir-") += std::to_string(getpid());
        fs::remove_all(root_);
        fs::create_directories(root_);
    }
    void TearDown() override {
        // The mount has to go before remove_all, which cannot delete files on a read-only file
        // system. The result is ignored because most tests mount nothing here.
        umount2((root_ / "tree/ro").c_str(), MNT_DETACH);
        fs::remove_all(root_);
    }
    static void touch(const fs::path& p) { std::ofstream(p) << "x"; }
    // The lines cs_rmdir wrote through its handle during f.
    template <typename F>
    static std::vector<RmLine> traced(F f) {
        std::vector<RmLine> lines;
        // Calls must not nest: the inner one would set the pointer back to null and the outer one
        // would lose its remaining lines.
        rm_lines = &lines;
        f();
        rm_lines = nullptr;
        return lines;
    }
    fs::path root_;
};

}  // namespace

// The test binary's log_write (cs_util_test.cpp) records into its own list; these tests
// read the levels from that list through the hook below.
void cs_rmdir_test_record(int level, const char* text) {
    if (rm_lines != nullptr) rm_lines->push_back({level, text});
}

TEST_F(CsRmdir, MissingPathIsSuccessTracedAtLevel8) {
    auto lines = traced([&] { EXPECT_EQ(cs_rmdir((root_ / "none").c_str(), rm_handle), CS_OK); });
    for (const auto& l : lines) EXPECT_GE(l.level, 8) << l.text;
}

TEST_F(CsRmdir, TreeThreeLevelsDeepGoesCompletely) {
    const fs::path tree = root_ / "tree";
    fs::create_directories(tree / "a/b");
    touch(tree / "f0");
    touch(tree / "a/f1");
    touch(tree / "a/b/f2");
    // A FIFO is neither file nor directory, and opening one to read blocks until a writer comes,
    // so it has to be removed without being opened.
    mkfifo((tree / "a/pipe").c_str(), 0600);
    EXPECT_EQ(cs_rmdir(tree.c_str(), rm_handle), CS_OK);
    EXPECT_FALSE(fs::exists(tree));
    // A trailing "/" (as the recursion passes) works the same.
    fs::create_directories(tree / "c");
    touch(tree / "c/f");
    EXPECT_EQ(cs_rmdir((tree.string() + "/").c_str(), nullptr), CS_OK);
    EXPECT_FALSE(fs::exists(tree));
}

TEST_F(CsRmdir, LinksAreRemovedNeverFollowed) {
    const fs::path target = root_ / "target";
    fs::create_directories(target / "keep");
    touch(target / "keep/file");
    const fs::path tree = root_ / "tree";
    fs::create_directories(tree);
    fs::create_directory_symlink(target, tree / "link");
    fs::create_directory_symlink(target, root_ / "toplink");

    EXPECT_EQ(cs_rmdir(tree.c_str(), rm_handle), CS_OK);
    EXPECT_FALSE(fs::exists(tree));
    auto lines =
        traced([&] { EXPECT_EQ(cs_rmdir((root_ / "toplink").c_str(), rm_handle), CS_OK); });
    EXPECT_FALSE(fs::is_symlink(root_ / "toplink"));
    EXPECT_TRUE(fs::exists(target / "keep/file")) << "the link's target is untouched";
    bool warned = false;
    // rfind with position 0 can match at the start alone, so this is a prefix test; the path after
    // it changes with the process id.
    for (const auto& l : lines)
        warned |= l.level == 2 && l.text.rfind("not directory. (path=", 0) == 0;
    EXPECT_TRUE(warned);

    touch(root_ / "plain");
    EXPECT_EQ(cs_rmdir((root_ / "plain").c_str(), nullptr), CS_OK);
    EXPECT_FALSE(fs::exists(root_ / "plain"));
}

TEST_F(CsRmdir, EntryThatCannotGoFailsAndKeepsParents) {
    const fs::path tree = root_ / "tree";
    fs::create_directories(tree / "ro");
    // Whether this file survives is not checked below: directory entries come in no fixed order,
    // so it may be removed before or after the failure at ro.
    touch(tree / "first");
    // Mounted writable first so that the file can be created, then remounted read-only. From then
    // on unlinking it fails even for root, which ordinary permission bits would not achieve.
    ASSERT_EQ(mount("tmpfs", (tree / "ro").c_str(), "tmpfs", 0, "size=64k"), 0);
    touch(tree / "ro/stuck");
    ASSERT_EQ(mount(nullptr, (tree / "ro").c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);

    auto lines = traced([&] { EXPECT_EQ(cs_rmdir(tree.c_str(), rm_handle), CS_NG); });
    EXPECT_TRUE(fs::exists(tree / "ro/stuck"));
    EXPECT_TRUE(fs::exists(tree));
    bool ended_at_error = false;
    for (const auto& l : lines) ended_at_error |= l.level == 1 && l.text == "end - (ret=6)";
    EXPECT_TRUE(ended_at_error);
}

// Emptying: the directory stays at level 0 and goes at any other level; a top link is
// followed, links inside are removed, never followed.
TEST_F(CsRmdir, EmptyingByLevel) {
    const fs::path target = root_ / "target";
    const fs::path tree = root_ / "tree";
    // Needs tree to be absent or empty: create_directory_symlink throws if the link is already
    // there. That is why each round ends by removing tree, which at level 0 is still there.
    auto build = [&] {
        fs::create_directories(target / "keep");
        touch(target / "keep/file");
        fs::create_directories(tree / "a/b");
        touch(tree / "f0");
        touch(tree / "a/b/f2");
        fs::create_directory_symlink(target, tree / "link");
    };
    struct Case {
        const char* name;
        unsigned level;
        bool top_stays;
    } cases[] = {{"level 0", 0, true}, {"level 1", 1, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        build();
        EXPECT_EQ(cs_rmudir((tree.string() + "/").c_str(), c.level, rm_handle), CS_OK);
        EXPECT_EQ(fs::exists(tree), c.top_stays);
        if (c.top_stays) {
            EXPECT_TRUE(fs::is_empty(tree));
        }
        EXPECT_TRUE(fs::exists(target / "keep/file")) << "a link's target is untouched";
        fs::remove_all(tree);
    }

    // target still holds keep/file from the last build, so the emptiness check below proves that
    // the call went through the link.
    fs::create_directory_symlink(target, root_ / "toplink");
    EXPECT_EQ(cs_rmudir((root_ / "toplink").c_str(), 0, nullptr), CS_OK);
    EXPECT_TRUE(fs::is_symlink(root_ / "toplink"));
    EXPECT_TRUE(fs::is_empty(target)) << "the directory the top link names is emptied";

    auto lines = traced([&] { EXPECT_EQ(cs_rmudir((root_ / "none").c_str(), 0, rm_handle), 0); });
    for (const auto& l : lines) EXPECT_GE(l.level, 8) << l.text;
    touch(root_ / "plain");
    // Unlike cs_rmdir, which removes a plain file given as its path, this call refuses one and
    // leaves it in place.
    EXPECT_EQ(cs_rmudir((root_ / "plain").c_str(), 0, nullptr), CS_NG);
    EXPECT_TRUE(fs::exists(root_ / "plain")) << "a file is no directory to empty";
}

TEST_F(CsRmdir, EmptyingStopsAtAnEntryThatCannotGo) {
    const fs::path tree = root_ / "tree";
    // The mount sits two levels down, so the failure has to pass up through sub before the top
    // call can return it.
    fs::create_directories(tree / "sub/ro");
    ASSERT_EQ(mount("tmpfs", (tree / "sub/ro").c_str(), "tmpfs", 0, "size=64k"), 0);
    touch(tree / "sub/ro/stuck");
    ASSERT_EQ(mount(nullptr, (tree / "sub/ro").c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr),
              0);
    // The second round works on what the first one left; the stuck file is still there, so both
    // levels meet the same obstacle.
    for (unsigned level : {0u, 1u}) {
        EXPECT_EQ(cs_rmudir(tree.c_str(), level, nullptr), CS_NG) << level;
        EXPECT_TRUE(fs::exists(tree / "sub/ro/stuck"));
    }
    // TearDown detaches tree/ro and not this deeper mount, so it has to be undone here.
    umount2((tree / "sub/ro").c_str(), MNT_DETACH);
}
