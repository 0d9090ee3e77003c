// The outside-clusterware group segment, used the way the node-membership provider
// does: functions fetched by name from "libmoxipc.so.1.0".
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ipc_fixture.h"

using namespace ipctest;

namespace {

class OsmSegment : public ::testing::Test {
  protected:
    void SetUp() override {
        TreeOptions o;
        o.ocw = true;
        write_tree(o);
        ASSERT_EQ(sem_create(), 0);
        ASSERT_EQ(shmosm_create(), 0);
    }
    void TearDown() override {
        shmosm_delete();
        sem_delete();
    }
};

TEST_F(OsmSegment, ProviderBindsTheOperationsByName) {
    EXPECT_EQ(
        run_child([] {
            // By its path: under the sanitizer, dlopen does not search our run path.
            const char* build = std::getenv("MOX_BUILD_DIR");
            std::string file = std::string(build ? build : ".") + "/lib/libmoxipc.so.1.0";
            void* lib = dlopen(file.c_str(), RTLD_NOW);
            if (lib == nullptr) {
                std::fprintf(stderr, "dlopen: %s\n", dlerror());
                return 1;
            }
            const char* names[] = {"shmosm_attach",      "shmosm_detach",      "shmosm_addgrp",
                                   "shmosm_getgid",      "shmosm_setpid",      "shmosm_setpname",
                                   "shmosm_setmemberid", "shmosm_getmemberid", "shmosm_setpubdata",
                                   "shmosm_getpubdata",  "shmosm_setpridata",  "shmosm_getpridata",
                                   "shmosm_enumgrp",     "shmosm_getcurgrpnum"};
            for (const char* n : names) {
                if (dlsym(lib, n) == nullptr) return 2;
            }
            auto detach = reinterpret_cast<int (*)()>(dlsym(lib, "shmosm_detach"));
            auto attach = reinterpret_cast<int (*)()>(dlsym(lib, "shmosm_attach"));
            auto addgrp = reinterpret_cast<int (*)(const char*, int*)>(dlsym(lib, "shmosm_addgrp"));
            auto setpub = reinterpret_cast<int (*)(int, int, const void*, int)>(
                dlsym(lib, "shmosm_setpubdata"));
            detach();
            if (attach() != 0) return 3;
            int gid = -1;
            if (addgrp("crsgrp", &gid) != 0 || gid != 0) return 4;
            return setpub(gid, 1, "hello", 5);
        }),
        0);
    int gid = -1;
    ASSERT_EQ(shmosm_getgid("crsgrp", &gid), 0);
    char buf[256];
    int size = sizeof buf;
    ASSERT_EQ(shmosm_getpubdata(gid, 1, buf, &size), 0);
    EXPECT_EQ(size, 5);
    EXPECT_EQ(std::string(buf, 5), "hello");
}

TEST_F(OsmSegment, HeaderAndFreshMembers) {
    int n = 0;
    EXPECT_EQ(shmosm_getmaxgrpnum(&n), 0);
    EXPECT_EQ(n, 32);
    EXPECT_EQ(shmosm_getmaxmemnum(&n), 0);
    EXPECT_EQ(n, 4) << "/root/all/num/server";
    void* p = nullptr;
    shmosm_getpointer(&p);
    EXPECT_EQ(static_cast<shm_osm_head*>(p)->cursrvnum, 2) << "servers of the configuration";
    int mid = 0;
    EXPECT_EQ(shmosm_getmemberid(31, 3, &mid), 0);
    EXPECT_EQ(mid, -1);
    int size = 0;
    EXPECT_EQ(shmosm_dump(nullptr, &size), 0);
    EXPECT_EQ(size, 160 + 32 * 1068 + 32 * 4 * 492);
}

TEST_F(OsmSegment, GroupTable) {
    int gid = -1;
    const std::string name31(31, 'g');
    EXPECT_EQ(shmosm_addgrp(name31.c_str(), &gid), 0);
    EXPECT_EQ(shmosm_addgrp(std::string(32, 'g').c_str(), &gid), SHMOSM_ERR_INVAL);
    EXPECT_EQ(shmosm_addgrp(nullptr, &gid), SHMOSM_ERR_INVAL);
    gid = -1;
    EXPECT_EQ(shmosm_addgrp(name31.c_str(), &gid), SHMOSM_ERR_EXIST);
    EXPECT_EQ(gid, 0);
    for (int i = 1; i < 32; ++i) {
        ASSERT_EQ(shmosm_addgrp(("g" + std::to_string(i)).c_str(), &gid), 0);
        EXPECT_EQ(gid, i);
    }
    EXPECT_EQ(shmosm_addgrp("another", &gid), SHMOSM_ERR_GRPFULL);
    EXPECT_EQ(shmosm_addgrp("g5", &gid), SHMOSM_ERR_GRPFULL) << "full comes first";
    EXPECT_EQ(shmosm_getgid("g7", &gid), 0);
    EXPECT_EQ(gid, 7);
    EXPECT_EQ(shmosm_getgid("nope", &gid), SHMOSM_ERR_NOTFOUND);
    EXPECT_EQ(shmosm_getgid("", &gid), SHMOSM_ERR_INVAL);
}

TEST_F(OsmSegment, EnumerationSizes) {
    int size = 0;
    EXPECT_EQ(shmosm_enumgrp(nullptr, &size), 0);
    EXPECT_EQ(size, 2);
    char buf[16];
    std::memset(buf, 'x', sizeof buf);
    size = sizeof buf;
    EXPECT_EQ(shmosm_enumgrp(buf, &size), 0);
    EXPECT_EQ(size, 2);
    EXPECT_EQ(buf[0], '\0');
    EXPECT_EQ(buf[1], '\0');

    ASSERT_EQ(shmosm_addgrp("a", nullptr), 0);
    ASSERT_EQ(shmosm_addgrp("bb", nullptr), 0);
    EXPECT_EQ(shmosm_enumgrp(nullptr, &size), 0);
    EXPECT_EQ(size, 6);
    size = 5;
    EXPECT_EQ(shmosm_enumgrp(buf, &size), SHMOSM_ERR_BUFFER);
    size = 1;
    EXPECT_EQ(shmosm_enumgrp(buf, &size), SHMOSM_ERR_BUFFER);
    size = 6;
    ASSERT_EQ(shmosm_enumgrp(buf, &size), 0);
    EXPECT_EQ(size, 6);
    EXPECT_EQ(std::memcmp(buf, "a\0bb\0\0", 6), 0);
    EXPECT_EQ(shmosm_enumgrp(buf, nullptr), SHMOSM_ERR_INVAL);
}

TEST_F(OsmSegment, ProcessAndMemberRecords) {
    ASSERT_EQ(shmosm_addgrp("grp", nullptr), 0);
    char name[32];
    int pid = -1;
    EXPECT_EQ(shmosm_getgname(1, name), SHMOSM_ERR_RANGE) << "not in use";
    EXPECT_EQ(shmosm_setpid(1, 4321), 0) << "records beyond the used ones still work";
    EXPECT_EQ(shmosm_getpid(1, &pid), 0);
    EXPECT_EQ(pid, 4321);
    EXPECT_EQ(shmosm_getpid(32, &pid), SHMOSM_ERR_RANGE);
    EXPECT_EQ(shmosm_getpid(32, nullptr), SHMOSM_ERR_INVAL) << "null tested first";

    char path[1024];
    EXPECT_EQ(shmosm_setpname(0, std::string(1024, 'p').c_str()), SHMOSM_ERR_TOOLONG);
    EXPECT_EQ(shmosm_setpname(0, "/usr/bin/crsd"), 0);
    EXPECT_EQ(shmosm_getpname(0, path), 0);
    EXPECT_STREQ(path, "/usr/bin/crsd");

    EXPECT_EQ(shmosm_setmemberid(0, 4, 1), SHMOSM_ERR_RANGE);
    EXPECT_EQ(shmosm_setmemberid(-1, 0, 1), SHMOSM_ERR_RANGE);
    EXPECT_EQ(shmosm_setmemberid(0, 3, 17), 0);
    int mid = 0;
    EXPECT_EQ(shmosm_getmemberid(0, 3, &mid), 0);
    EXPECT_EQ(mid, 17);

    std::string data257(257, 'd');
    EXPECT_EQ(shmosm_setpubdata(0, 0, data257.c_str(), 257), SHMOSM_ERR_TOOLONG);
    EXPECT_EQ(shmosm_setpubdata(0, 0, data257.c_str(), -1), SHMOSM_ERR_TOOLONG);
    EXPECT_EQ(shmosm_setpubdata(0, 0, data257.c_str(), 256), 0);
    EXPECT_EQ(shmosm_setpubdata(0, 0, nullptr, 1), SHMOSM_ERR_INVAL);
    EXPECT_EQ(shmosm_setpridata(0, 0, data257.c_str(), 97), SHMOSM_ERR_TOOLONG);
    ASSERT_EQ(shmosm_setpridata(0, 0, "0123456789", 10), 0);
    char buf[300];
    int size = 0;
    EXPECT_EQ(shmosm_getpridata(0, 0, buf, &size), SHMOSM_ERR_BUFFER);
    EXPECT_EQ(shmosm_getpridata(0, 0, nullptr, &size), 0);
    EXPECT_EQ(size, 10);
    size = 300;
    EXPECT_EQ(shmosm_getpubdata(0, 0, buf, &size), 0);
    EXPECT_EQ(size, 256);
}

TEST_F(OsmSegment, WritesNeedTheClusterSet) {
    EXPECT_EQ(run_child([] {
                  if (sem_delete() != 0) return 1;
                  if (shmosm_addgrp("late", nullptr) != SHMOSM_ERR_CRIT) return 2;
                  if (shmosm_setpid(0, 1) != SHMOSM_ERR_CRIT) return 3;
                  return shmosm_setpubdata(0, 0, "x", 1) == SHMOSM_ERR_CRIT ? 0 : 4;
              }),
              0);
    int n = -1;
    EXPECT_EQ(shmosm_getcurgrpnum(&n), 0);
    EXPECT_EQ(n, 0) << "nothing written";
}

TEST(OsmSegmentSettings, CreateWithoutServersFails) {
    TreeOptions o;
    o.servers = 0;
    write_tree(o);
    EXPECT_EQ(shmosm_create(), SHMOSM_ERR_SETTINGS);
    EXPECT_EQ(run_child([] {
                  int n = 0;
                  return shmosm_getcurgrpnum(&n) == SHMOSM_ERR_NOTINIT ? 0 : 1;
              }),
              0);
}

}  // namespace
