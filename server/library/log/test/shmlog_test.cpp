// The log settings segment: the daemon's copy creates and writes it, libmoxlog's copy (as
// every client) attaches read-only.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/shm.h>

#include <filesystem>
#include <string>

#include "moxxml.h"
#include "shmlog.h"

namespace {

const std::string kInstPath = MOXXML_DEFAULT_INSTPATH;

template <typename F>
F client_fn(const char* name) {
    void* lib = dlopen("libmoxlog.so.1", RTLD_NOW | RTLD_NOLOAD);
    return lib ? reinterpret_cast<F>(dlsym(lib, name)) : nullptr;
}

class ShmLog : public ::testing::Test {
  protected:
    void SetUp() override {
        std::filesystem::create_directories(kInstPath + "/work");
        ASSERT_EQ(shmlog_create(nullptr, kInstPath.c_str()), 0);
    }
    void TearDown() override { shmlog_delete(); }
};

TEST_F(ShmLog, SetKeepsZeroFieldsAndGetReadsThem) {
    EXPECT_EQ(shmlog_setloginfo("rc", 4, 1000, 3), 0);
    EXPECT_EQ(shmlog_setloginfo("rc", 0, 0, 0), 0);
    int level, size, type;
    ASSERT_EQ(shmlog_getloginfo("rc", &level, &size, &type), 0);
    EXPECT_EQ(level, 4);
    EXPECT_EQ(size, 1000);
    EXPECT_EQ(type, 3);
    EXPECT_EQ(shmlog_setloginfo("rc", -1, 0, 0), 0);
    shmlog_getloginfo("rc", &level, &size, &type);
    EXPECT_EQ(level, -1);
    EXPECT_EQ(shmlog_setloginfo("rc", -2, 0, 0), SHMLOG_ERR_PARAM);
    EXPECT_EQ(shmlog_setloginfo("rc", 4, -1, 0), SHMLOG_ERR_PARAM);
    EXPECT_EQ(shmlog_setloginfo(nullptr, 4, 1, 0), SHMLOG_ERR_PARAM);
    EXPECT_EQ(shmlog_getloginfo("pm", &level, &size, &type), SHMLOG_ERR_NOTFOUND);
    EXPECT_EQ(shmlog_getloginfo("rc", nullptr, &size, &type), SHMLOG_ERR_PARAM);
}

// Two long types sharing the first 31 characters must not share one entry's settings.
TEST_F(ShmLog, TypeLongerThanItsFieldIsRefused) {
    const std::string fits(SHMLOG_TYPE_LEN - 1, 'x');
    EXPECT_EQ(shmlog_setloginfo(fits.c_str(), 4, 100, 1), 0);
    EXPECT_EQ(shmlog_setloginfo((fits + "a").c_str(), 2, 200, 2), SHMLOG_ERR_PARAM);
    EXPECT_EQ(shmlog_setloginfo((fits + "b").c_str(), 8, 300, 3), SHMLOG_ERR_PARAM);
    int level, size, type;
    ASSERT_EQ(shmlog_getloginfo(fits.c_str(), &level, &size, &type), 0);
    EXPECT_EQ(level, 4);
    EXPECT_EQ(size, 100);
    EXPECT_EQ(type, 1);
}

TEST_F(ShmLog, Enumeration) {
    int size = 0;
    ASSERT_EQ(shmlog_enumtype(nullptr, &size), 0);
    EXPECT_EQ(size, 2);
    char buf[16];
    size = sizeof buf;
    ASSERT_EQ(shmlog_enumtype(buf, &size), 0);
    EXPECT_EQ(size, 2);
    EXPECT_EQ(std::string(buf, 2), std::string("\0\0", 2));
    shmlog_setloginfo("rc", 4, 1, 0);
    shmlog_setloginfo("pm", 4, 1, 0);
    ASSERT_EQ(shmlog_enumtype(nullptr, &size), 0);
    EXPECT_EQ(size, 7);
    size = sizeof buf;
    ASSERT_EQ(shmlog_enumtype(buf, &size), 0);
    EXPECT_EQ(std::string(buf, size_t(size)), std::string("rc\0pm\0\0", 7));
    size = 5;
    EXPECT_EQ(shmlog_enumtype(buf, &size), SHMLOG_ERR_SMALLBUF);
    size = 1;
    EXPECT_EQ(shmlog_enumtype(buf, &size), SHMLOG_ERR_SMALLBUF);
    EXPECT_EQ(shmlog_enumtype(buf, nullptr), SHMLOG_ERR_PARAM);
}

TEST_F(ShmLog, TableFullAndRestartKeepsEntries) {
    for (int i = 0; i < SHMLOG_MAXTYPE; ++i)
        ASSERT_EQ(shmlog_setloginfo(("t" + std::to_string(i)).c_str(), 4, 1, 0), 0);
    EXPECT_EQ(shmlog_setloginfo("one-more", 4, 1, 0), SHMLOG_ERR_NOSPACE);
    // A restarted daemon finds what the previous one registered.
    ASSERT_EQ(shmlog_detach(), 0);
    ASSERT_EQ(shmlog_create(nullptr, kInstPath.c_str()), 0);
    int level, size, type;
    EXPECT_EQ(shmlog_getloginfo("t255", &level, &size, &type), 0);
}

// A type's entry found before is found again, by its name, after the table was rebuilt in
// another order; a type no longer there is not found where it was.
TEST_F(ShmLog, EntriesFoundAgainAfterTheTableChanged) {
    const auto level_of = [](const char* t) {
        int level = 0, size = 0, type = 0;
        return shmlog_getloginfo(t, &level, &size, &type) == 0 ? level : -100;
    };
    shmlog_setloginfo("rc", 1, 1, 0);
    shmlog_setloginfo("pm", 2, 1, 0);
    shmlog_setloginfo("nm", 3, 1, 0);
    EXPECT_EQ(level_of("nm"), 3);
    EXPECT_EQ(level_of("pm"), 2);
    EXPECT_EQ(level_of("rc"), 1);
    shmlog_delete();
    ASSERT_EQ(shmlog_create(nullptr, kInstPath.c_str()), 0);
    shmlog_setloginfo("pm", 5, 1, 0);
    shmlog_setloginfo("rc", 4, 1, 0);
    EXPECT_EQ(level_of("rc"), 4);
    EXPECT_EQ(level_of("pm"), 5);
    EXPECT_EQ(level_of("nm"), -100);
}

TEST_F(ShmLog, ClientsAttachReadOnlyToA0644Segment) {
    key_t key = ftok((kInstPath + "/work/ipc/event.key").c_str(), 'e');
    int id = shmget(key, 0, 0);
    ASSERT_GE(id, 0);
    shmid_ds ds;
    ASSERT_EQ(shmctl(id, IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.shm_perm.mode & 0777, 0644);
    shmlog_setloginfo("rc", 8, 10, 0);

    auto attach = client_fn<int (*)(LOGLIB_OBJ*, const char*, void*)>("shmlog_attach");
    auto set = client_fn<int (*)(const char*, int, int, int)>("shmlog_setloginfo");
    auto get = client_fn<int (*)(const char*, int*, int*, int*)>("shmlog_getloginfo");
    auto detach = client_fn<int (*)()>("shmlog_detach");
    ASSERT_TRUE(attach && set && get && detach);
    ASSERT_NE(reinterpret_cast<void*>(set), reinterpret_cast<void*>(&shmlog_setloginfo));
    EXPECT_EQ(get("rc", nullptr, nullptr, nullptr), SHMLOG_ERR_NOTATTACHED);
    ASSERT_EQ(attach(nullptr, kInstPath.c_str(), nullptr), 0);
    ASSERT_EQ(attach(nullptr, kInstPath.c_str(), nullptr), 0);  // counted
    int level, size, type;
    ASSERT_EQ(get("rc", &level, &size, &type), 0);
    EXPECT_EQ(level, 8);
    EXPECT_EQ(set("rc", 1, 0, 0), SHMLOG_ERR_READONLY);
    EXPECT_EQ(detach(), 0);
    EXPECT_EQ(get("rc", &level, &size, &type), 0);  // still attached once
    EXPECT_EQ(detach(), 0);
    EXPECT_EQ(detach(), SHMLOG_ERR_NOTATTACHED);
}

TEST(ShmLogAbsent, ClientsNeverCreate) {
    std::filesystem::create_directories(kInstPath + "/work");
    auto attach = client_fn<int (*)(LOGLIB_OBJ*, const char*, void*)>("shmlog_attach");
    ASSERT_TRUE(attach);
    EXPECT_EQ(attach(nullptr, kInstPath.c_str(), nullptr), SHMLOG_ERR_SHMGET);
    EXPECT_EQ(shmlog_detach(), SHMLOG_ERR_NOTATTACHED);
}

}  // namespace
