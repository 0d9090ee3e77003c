// Key files, create-or-reuse, counted attach and detach, delete: what the process
// manager and every other program see of the objects' lifecycle.
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "ipc_fixture.h"
#include "moxxml.h"

using namespace ipctest;

namespace {

// Drives the modules through their public calls and checks the outcome from outside the library,
// by asking the kernel and the file system. SetUp writes a fresh install tree, and tests rewrite
// it to change a policy. Keys are recomputed here from the key file and a project letter, so an
// object is found without the library's help. System V objects outlive the process that made them,
// which is why TearDown deletes those of all four modules.
key_t key_of(const std::string& file, int proj) {
    return ftok((kInstPath + "/work/ipc/" + file).c_str(), proj);
}

// Gives 0 when the set is missing or cannot be read, a value that none of the expected modes
// equals.
unsigned sem_mode(const std::string& file) {
    int id = semget(key_of(file, 's'), 0, 0);
    struct semid_ds ds {};
    if (id < 0 || semctl(id, 0, IPC_STAT, &ds) != 0) return 0;
    return ds.sem_perm.mode & 0777;
}

class Lifecycle : public ::testing::Test {
  protected:
    void SetUp() override { write_tree(); }
    // Results are ignored because a test rarely creates all four objects, and deleting an absent
    // one may fail.
    void TearDown() override {
        sem_delete();
        shmcm_delete();
        shmevt_delete();
        shmosm_delete();
    }
};

TEST_F(Lifecycle, KeyFileIsMadeOnceAndOutlivesTheObject) {
    // Only work is put back, so sem_create has to make the ipc directory below it as well as the
    // key file.
    std::filesystem::remove_all(kInstPath + "/work");
    std::filesystem::create_directories(kInstPath + "/work");
    ASSERT_EQ(sem_create(), 0);
    const std::string keyfile = kInstPath + "/work/ipc/sem.key";
    struct stat st {};
    ASSERT_EQ(stat(keyfile.c_str(), &st), 0);
    // An empty file is enough: ftok builds the key from the file's device and inode numbers and
    // the project letter, not from its contents. This is also why the file has to stay, since a
    // new one could give another key.
    EXPECT_EQ(st.st_size, 0);
    const key_t key = key_of("sem.key", 's');
    const int first = semget(key, 0, 0);
    EXPECT_GE(first, 0);

    EXPECT_EQ(sem_delete(), 0);
    EXPECT_EQ(semget(key, 0, 0), -1) << "the set is removed";
    EXPECT_EQ(stat(keyfile.c_str(), &st), 0) << "the key file stays";
    ASSERT_EQ(sem_create(), 0);
    EXPECT_GE(semget(key, 0, 0), 0) << "the next create uses the same key";
}

TEST_F(Lifecycle, ClusterSetIsPrivateUnlessTheOutsideClusterwareIsLinked) {
    ASSERT_EQ(sem_create(), 0);
    EXPECT_EQ(sem_mode("sem.key"), 0600u);
    // The set must go before the tree changes; otherwise the next create would find the old set
    // instead of making one with the new mode.
    ASSERT_EQ(sem_delete(), 0);

    TreeOptions ocw;
    ocw.ocw = true;
    write_tree(ocw);
    ASSERT_EQ(sem_create(), 0);
    // The clusterware's account reaches it through its group (cluster/ocw/group), no one
    // else: a set any user may take lets one hold every semaphore root's calls wait on.
    EXPECT_EQ(sem_mode("sem.key"), 0660u);
    ASSERT_EQ(sem_delete(), 0);

    // The ocw switch is off again here, so 0640 can only come from the policy and not from either
    // default.
    TreeOptions set_mode;
    set_mode.ipc_policy = "<sem><mode><ipc>0640</ipc></mode></sem>";
    write_tree(set_mode);
    ASSERT_EQ(sem_create(), 0);
    EXPECT_EQ(sem_mode("sem.key"), 0640u) << "the policy still sets a mode";
}

TEST_F(Lifecycle, PolicyMovesKeyFile) {
    TreeOptions o;
    o.ipc_policy = "<shmcm><key><dir>work</dir><file>cm.anchor</file></key></shmcm>";
    write_tree(o);
    ASSERT_EQ(shmcm_create(), 0);
    EXPECT_TRUE(std::filesystem::exists(kInstPath + "/work/cm.anchor"));
    // Size 0 and no flags only look up an existing segment, so this proves that the key comes from
    // the moved file.
    EXPECT_GE(shmget(ftok((kInstPath + "/work/cm.anchor").c_str(), 'c'), 0, 0), 0);
}

TEST_F(Lifecycle, AttachAndDetachAreCounted) {
    // Neither create adds to the count: the two attaches raise it to 2, the first detach leaves 1
    // and the second unmaps.
    ASSERT_EQ(shmcm_create(), 0);
    EXPECT_EQ(shmcm_create(), 0) << "second create does nothing";
    ASSERT_EQ(shmcm_attach(), 0);
    ASSERT_EQ(shmcm_attach(), 0);
    void* addr = nullptr;
    EXPECT_EQ(shmcm_detach(), 0);
    shmcm_getpointer(&addr);
    EXPECT_NE(addr, nullptr) << "one reference left";
    EXPECT_EQ(shmcm_detach(), 0);
    shmcm_getpointer(&addr);
    EXPECT_EQ(addr, nullptr) << "unmapped at count 0";
    EXPECT_EQ(shmcm_detach(), SHMCM_ERR_NOTINIT);

    // The semaphore module keeps its identifier, so detach at 0 keeps succeeding.
    ASSERT_EQ(sem_create(), 0);
    EXPECT_EQ(sem_detach(), 0);
    EXPECT_EQ(sem_detach(), 0);
    EXPECT_EQ(sem_set_pmnotice(), 0) << "the creator can still post";
}

TEST_F(Lifecycle, CreatorCrashLeavesObjectsThatTheNextCreateReuses) {
    // The child's own state dies with it, so the parent finds only what the kernel kept. Exit
    // codes 1 to 3 tell which step failed.
    int rc = run_child([] {
        if (shmcm_create() != 0 || shmcm_setversion("9.9") != 0) return 1;
        // Leaves a notice pending and a section held, with no undo to restore it.
        if (sem_create() != 0 || sem_set_pmnotice() != 0) return 2;
        if (sem_check_noundo(MOUNT) != 0) return 3;
        return 0;  // "crash": no delete
    });
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(shmcm_create(), 0);
    char version[16] = {};
    EXPECT_EQ(shmcm_getversion(version), 0);
    EXPECT_STREQ(version, "9.9") << "a reused segment keeps its contents";

    ASSERT_EQ(sem_create(), 0);
    int id = semget(key_of("sem.key", 's'), 0, 0);
    unsigned short values[SEM_NUM] = {};
    ASSERT_EQ(semctl(id, 0, GETALL, values), 0);
    // Unlike the segment, a reused set is put back to its starting values: 1 for CONF_MIBCHG and
    // for 33 to 63, 0 for the rest. What the child posted and took must leave no trace.
    for (int i = 0; i < SEM_NUM; ++i) {
        int want = (i == CONF_MIBCHG || (i >= 33 && i <= 63)) ? 1 : 0;
        EXPECT_EQ(values[i], want) << "semaphore " << i;
    }
}

TEST_F(Lifecycle, AttachWithoutObjectFailsAfterMakingTheKeyFile) {
    std::filesystem::remove_all(kInstPath + "/work/ipc");
    // Attach makes the key file before it looks for the object, so the file exists although the
    // call fails.
    EXPECT_EQ(shmevt_attach(), SHMEVT_ERR_SHMGET);
    EXPECT_TRUE(std::filesystem::exists(kInstPath + "/work/ipc/shmevt.key"));
    EXPECT_EQ(sem_attach(), SEM_ERR_SEMGET);
    EXPECT_EQ(shmcm_attach(), SHMCM_ERR_SHMGET);
    EXPECT_EQ(shmosm_attach(), SHMOSM_ERR_NOSEG) << "no linkage on this server";
    // A failed attach must not count as a reference, so there is nothing to detach.
    EXPECT_EQ(shmevt_detach(), SHMEVT_ERR_NOTINIT);
}

TEST_F(Lifecycle, SettingsFailures) {
    struct Case {
        const char* name;
        TreeOptions tree;
        int create_rc;
    };
    TreeOptions no_path;
    no_path.ipath = "";
    TreeOptions missing_dir;
    missing_dir.ipath = kInstPath + "/not-there";
    TreeOptions long_path;
    // The install path has 19 characters, so with two slashes, the 1000-character directory and
    // "sem.key" the path reaches 1028, past the limit of 1023.
    long_path.ipc_policy = "<sem><key><dir>" + std::string(1000, 'd') + "</dir></key></sem>";
    const Case cases[] = {
        {"install path unreadable", no_path, SEM_ERR_SETTINGS},
        {"install path missing: key dir one level only", missing_dir, SEM_ERR_KEYF},
        {"key path over 1023 characters", long_path, SEM_ERR_SETTINGS},
    };
    for (const auto& c : cases) {
        write_tree(c.tree);
        EXPECT_EQ(sem_create(), c.create_rc) << c.name;
        // Attach gives the same code as create because both go through the settings and the key
        // file before they reach the set.
        EXPECT_EQ(sem_attach(), c.create_rc) << c.name;
        EXPECT_EQ(sem_detach(), SEM_ERR_NOTINIT) << c.name << ": nothing left behind";
    }

    // Called directly, the settings functions need the configuration library open.
    write_tree(no_path);
    ASSERT_EQ(xmllib_init("test"), 0);
    sem_info info{};
    // The direct call gives the precise cause, where sem_create folds it into SEM_ERR_SETTINGS;
    // likewise SEM_ERR_KEYDIR below appears as SEM_ERR_KEYF from create.
    EXPECT_EQ(sem_loadinfo(&info), SEM_ERR_IPATH);
    xmllib_term();
    write_tree(missing_dir);
    ASSERT_EQ(xmllib_init("test"), 0);
    // Clears whatever the failed load left, so the next result rests on the new tree alone.
    std::memset(&info, 0, sizeof info);
    // Loading accepts an install path that does not exist; the failure shows only when the key
    // directory is to be made.
    ASSERT_EQ(sem_loadinfo(&info), 0);
    EXPECT_EQ(sem_createkeyf(&info), SEM_ERR_KEYDIR);
    xmllib_term();
    remove_file("etc/policy/all.pol");
    EXPECT_EQ(shmcm_create(), SHMCM_ERR_XMLINIT) << "no policy all: the library cannot start";
}

// SetUp wrote the tree without ipc.pol, so the values below are the built-in defaults.
TEST_F(Lifecycle, DefaultKeyPathWithoutIpcPolicy) {
    ASSERT_EQ(xmllib_init("test"), 0);
    shmevt_info info{};
    ASSERT_EQ(shmevt_loadinfo(&info), 0);
    xmllib_term();
    EXPECT_STREQ(info.keydir, "work/ipc");
    EXPECT_STREQ(info.keyfile, "shmevt.key");
    EXPECT_EQ(info.ipcmode, 0600u);
    EXPECT_EQ(info.maxevt, 100);
    ASSERT_EQ(shmevt_createkeyf(&info), 0);
    EXPECT_EQ(std::string(info.keypath), kInstPath + "/work/ipc/shmevt.key");
    EXPECT_EQ(shmevt_createkeyf(&info), 0) << "an existing key file is accepted";
}

TEST_F(Lifecycle, SegmentLargerThanTheExistingOneIsRefused) {
    ASSERT_EQ(shmevt_create(), 0);
    TreeOptions bigger;
    bigger.ipc_policy = "<shmevt><num><event>200</event></num></shmevt>";
    write_tree(bigger);
    // The segment was made for 100 events and the child asks for 200; shmget refuses a size larger
    // than the existing segment. Forking lets the child drop its mapping while the parent keeps
    // its own.
    int rc = run_child([] {
        shmevt_detach();  // drop the creator's mapping inherited by fork
        return shmevt_attach();
    });
    EXPECT_EQ(rc, SHMEVT_ERR_SHMGET);
}

}  // namespace
