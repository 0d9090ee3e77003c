// Resource-management segment: real segments in the sandbox's IPC namespace, with the
// programs of a server played by this process and its children.
#include <gtest/gtest.h>
#include <sys/shm.h>

#include <cstring>
#include <string>
#include <vector>

#include "shm_tables_fixture.h"
#include "shmrm.h"

using namespace shmtest;

namespace {

// Drops every reference this process holds, as a freshly started program would have none.
void forget_segment() {
    while (shmrm_detach() == SHMRM_OK) {
    }
}

class ShmRm : public ::testing::Test {
  protected:
    void SetUp() override {
        write_config(sizes_);
        ASSERT_EQ(shmrm_create(), SHMRM_OK);
        ASSERT_EQ(shmrm_attach(), SHMRM_OK);
    }
    void TearDown() override {
        forget_segment();
        write_config(sizes_);
        // Map again only to remove the segment (delete needs a mapping in this process).
        if (shmrm_create() == SHMRM_OK) shmrm_delete();
    }

    std::vector<char> dump() {
        int size = 0;
        EXPECT_EQ(shmrm_dump(nullptr, &size), SHMRM_OK);
        std::vector<char> buf(size);
        EXPECT_EQ(shmrm_dump(buf.data(), &size), SHMRM_OK);
        return buf;
    }
    const shm_rm_head& head() {
        void* p = nullptr;
        shmrm_getpointer(&p);
        return *static_cast<const shm_rm_head*>(p);
    }
    const shm_rm_group& group_slot(int g) {
        auto* base = static_cast<const char*>(static_cast<const void*>(&head()));
        return *reinterpret_cast<const shm_rm_group*>(base + SHM_RM_HEAD_SIZE +
                                                      g * shm_rm_group_stride(sizes_.resource));
    }
    const shm_rm_resource& rsc_slot(int g, int r) {
        return reinterpret_cast<const shm_rm_resource*>(&group_slot(g) + 1)[r];
    }

    static bool all_zero(const void* p, size_t n) {
        auto* b = static_cast<const unsigned char*>(p);
        for (size_t i = 0; i < n; ++i)
            if (b[i] != 0) return false;
        return true;
    }

    Sizes sizes_;
};

TEST_F(ShmRm, NewSegmentHasItsLayoutAndNothingElse) {
    std::vector<char> seg = dump();
    EXPECT_EQ(seg.size(), shm_rm_size(3, 4, 3));
    int g = 0, r = 0, m = 0;
    ASSERT_EQ(shmrm_getmaxvalue(&g, &r, &m), SHMRM_OK);
    EXPECT_EQ(std::vector<int>({g, r, m}), std::vector<int>({3, 4, 3}));
    auto* h = reinterpret_cast<shm_rm_head*>(seg.data());
    h->maxgrp = h->maxrsc = h->maxmon = 0;
    EXPECT_TRUE(all_zero(seg.data(), seg.size()));

    int size = static_cast<int>(seg.size()) - 1;
    EXPECT_EQ(shmrm_dump(seg.data(), &size), SHMRM_SHORTBUF);
    EXPECT_EQ(size, static_cast<int>(seg.size()) - 1);
}

TEST_F(ShmRm, RemovingAGroupShiftsTheLaterGroupsWithTheirResources) {
    for (const char* name : {"a", "b", "c"}) ASSERT_EQ(shmrm_addgrp(name), SHMRM_OK);
    ASSERT_EQ(shmrm_addrsc("a", "fip", "a-ip"), SHMRM_OK);
    ASSERT_EQ(shmrm_addrsc("b", "disk", "b-disk"), SHMRM_OK);
    ASSERT_EQ(shmrm_addrsc("b", "exec", "b-exec"), SHMRM_OK);
    ASSERT_EQ(shmrm_addrsc("c", "fip", "c-ip"), SHMRM_OK);
    ASSERT_EQ(shmrm_setgrpstat("b", 1), SHMRM_OK);
    ASSERT_EQ(shmrm_setgrpsv("b", "node2"), SHMRM_OK);
    ASSERT_EQ(shmrm_setrscstat("b", "exec", "b-exec", 0x101), SHMRM_OK);
    ASSERT_EQ(shmrm_setdescript("b", "exec", "b-exec", "started", 8), SHMRM_OK);

    EXPECT_EQ(shmrm_addgrp("d"), SHMRM_GRPFULL);
    EXPECT_EQ(head().curgrp, 3);

    ASSERT_EQ(shmrm_rmgrp("a"), SHMRM_OK);
    EXPECT_EQ(head().curgrp, 2);
    EXPECT_STREQ(group_slot(0).name, "b");
    EXPECT_EQ(group_slot(0).status, 1);
    EXPECT_STREQ(group_slot(0).current, "node2");
    EXPECT_EQ(group_slot(0).currsc, 2);
    EXPECT_STREQ(rsc_slot(0, 1).name, "b-exec");
    EXPECT_EQ(rsc_slot(0, 1).status, 0x101);
    EXPECT_STREQ(rsc_slot(0, 1).descript, "started");
    EXPECT_STREQ(group_slot(1).name, "c");
    EXPECT_STREQ(rsc_slot(1, 0).name, "c-ip");
    EXPECT_TRUE(all_zero(&group_slot(2), shm_rm_group_stride(sizes_.resource)));

    char grp[32] = {};
    ASSERT_EQ(shmrm_getrscgrp(grp, nullptr, "c-ip"), SHMRM_OK);
    EXPECT_STREQ(grp, "c");
    EXPECT_EQ(shmrm_getrscgrp(grp, nullptr, "a-ip"), SHMRM_NOTFOUND);

    // A group added after the removal starts empty.
    ASSERT_EQ(shmrm_addgrp("e"), SHMRM_OK);
    int stat = -1;
    ASSERT_EQ(shmrm_getgrpstat("e", &stat), SHMRM_OK);
    EXPECT_EQ(stat, 0);
    EXPECT_EQ(group_slot(2).currsc, 0);

    // Removing a resource closes its gap inside the group.
    ASSERT_EQ(shmrm_rmrsc(nullptr, nullptr, "b-disk"), SHMRM_OK);
    EXPECT_STREQ(rsc_slot(0, 0).name, "b-exec");
    EXPECT_TRUE(all_zero(&rsc_slot(0, 1), sizeof(shm_rm_resource)));
    EXPECT_EQ(shmrm_rmrsc("c", nullptr, "b-exec"), SHMRM_NOTFOUND);
}

TEST_F(ShmRm, ResourceTableOfAGroupHasItsLimit) {
    ASSERT_EQ(shmrm_addgrp("g"), SHMRM_OK);
    for (int i = 0; i < sizes_.resource; ++i)
        ASSERT_EQ(shmrm_addrsc("g", "exec", ("r" + std::to_string(i)).c_str()), SHMRM_OK);
    EXPECT_EQ(shmrm_addrsc("g", "exec", "one-more"), SHMRM_RSCFULL);
    EXPECT_EQ(shmrm_addrsc("nogroup", "exec", "x"), SHMRM_NOTFOUND);
    int cnt = -1;
    EXPECT_EQ(shmrm_getrscfocnt("g", nullptr, "one-more", &cnt), SHMRM_NOTFOUND);
}

// The list protocol of every name list of the module.
TEST_F(ShmRm, NameListsAnswerSizeQueriesAndRefuseShortBuffers) {
    struct Case {
        const char* what;
        std::vector<std::string> names;
        int bufsize;
        int rc;
        std::string expect;  // list bytes when rc is 0
    };
    const std::vector<Case> cases = {
        {"empty list in two bytes", {}, 2, SHMRM_OK, std::string("\0\0", 2)},
        {"empty list, one byte", {}, 1, SHMRM_SHORTBUF, ""},
        {"two names exactly", {"a", "bc"}, 6, SHMRM_OK, std::string("a\0bc\0\0", 6)},
        {"two names, larger buffer", {"a", "bc"}, 50, SHMRM_OK, std::string("a\0bc\0\0", 6)},
        {"one byte short", {"a", "bc"}, 5, SHMRM_SHORTBUF, ""},
        {"size one", {"a"}, 1, SHMRM_SHORTBUF, ""},
    };
    using Names = std::vector<std::string>;
    struct List {
        const char* what;
        void (*fill)(const Names&);
        int (*list)(char*, int*);
    };
    const List lists[] = {
        {"groups",
         [](const Names& names) {
             for (auto& n : names) shmrm_addgrp(n.c_str());
         },
         [](char* b, int* s) { return shmrm_enumgrp(b, s); }},
        {"resources of all groups",
         [](const Names& names) {
             shmrm_addgrp("g1");
             shmrm_addgrp("g2");
             for (size_t i = 0; i < names.size(); ++i)
                 shmrm_addrsc(i % 2 ? "g2" : "g1", "t", names[i].c_str());
         },
         [](char* b, int* s) { return shmrm_enumrsc(nullptr, b, s); }},
        {"resources of one group",
         [](const Names& names) {
             shmrm_addgrp("g");
             shmrm_addgrp("other");
             shmrm_addrsc("other", "t", "not-listed");
             for (auto& n : names) shmrm_addrsc("g", "t", n.c_str());
         },
         [](char* b, int* s) { return shmrm_enumrsc("g", b, s); }},
        {"monitors",
         [](const Names& names) {
             for (auto& n : names) shmrm_addmon("t", n.c_str());
         },
         [](char* b, int* s) { return shmrm_enummon(b, s); }},
    };
    for (const List& l : lists) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(l.what) + ": " + c.what);
            TearDown();
            SetUp();
            l.fill(c.names);
            int query = -1;
            ASSERT_EQ(l.list(nullptr, &query), SHMRM_OK);
            size_t need = 1;
            for (auto& n : c.names) need += n.size() + 1;
            EXPECT_EQ(query, c.names.empty() ? 2 : static_cast<int>(need));

            std::string buf(c.bufsize, 'x');
            int size = c.bufsize;
            int rc = l.list(buf.data(), &size);
            EXPECT_EQ(rc, c.rc);
            if (c.rc == SHMRM_OK) {
                EXPECT_EQ(size, static_cast<int>(c.expect.size()));
                EXPECT_EQ(buf.substr(0, size), c.expect);
            } else {
                EXPECT_EQ(size, c.bufsize) << "a refused buffer leaves the size alone";
            }
        }
    }
    int size = 0;
    EXPECT_EQ(shmrm_enumrsc("no-such-group", nullptr, &size), SHMRM_OK);
    EXPECT_EQ(size, 2);
    EXPECT_EQ(shmrm_enumgrp(nullptr, nullptr), SHMRM_PARAM);
}

TEST_F(ShmRm, StoredTextsAreCutAsTheFieldsAllow) {
    const std::string long40(40, 'n');
    const std::string cut31(31, 'n');
    ASSERT_EQ(shmrm_addgrp(long40.c_str()), SHMRM_OK);
    ASSERT_EQ(shmrm_addrsc(cut31.c_str(), long40.c_str(), long40.c_str()), SHMRM_OK);
    ASSERT_EQ(shmrm_addmon(long40.c_str(), long40.c_str()), SHMRM_OK);
    int stat = 0;
    EXPECT_EQ(shmrm_getgrpstat(long40.c_str(), &stat), SHMRM_NOTFOUND);
    EXPECT_EQ(shmrm_getgrpstat(cut31.c_str(), &stat), SHMRM_OK);
    EXPECT_EQ(shmrm_getrscstat(nullptr, nullptr, long40.c_str(), &stat), SHMRM_NOTFOUND);
    EXPECT_EQ(shmrm_getrscstat(cut31.c_str(), cut31.c_str(), cut31.c_str(), &stat), SHMRM_OK);
    EXPECT_EQ(shmrm_getmonstat(nullptr, cut31.c_str(), &stat), SHMRM_OK);
    char type[32] = {}, grp[32] = {};
    ASSERT_EQ(shmrm_getrscinfo(grp, type, cut31.c_str()), SHMRM_OK);
    EXPECT_EQ(std::string(grp), cut31);
    EXPECT_EQ(std::string(type), cut31);
    ASSERT_EQ(shmrm_getmoninfo(type, cut31.c_str()), SHMRM_OK);
    EXPECT_EQ(std::string(type), cut31);
    EXPECT_EQ(shmrm_getmoninfo(nullptr, cut31.c_str()), SHMRM_OK);
    EXPECT_EQ(shmrm_getmoninfo(type, ""), SHMRM_PARAM);

    const std::string server(300, 's');
    ASSERT_EQ(shmrm_setgrpsv(cut31.c_str(), server.c_str()), SHMRM_OK);
    char cur[256];
    std::memset(cur, 'x', sizeof cur);
    ASSERT_EQ(shmrm_getgrpsv(cut31.c_str(), cur), SHMRM_OK);
    EXPECT_EQ(std::string(cur), server.substr(0, 255));
}

TEST_F(ShmRm, DescriptionsAndFreeAreasKeepTheirBounds) {
    ASSERT_EQ(shmrm_addgrp("g"), SHMRM_OK);
    ASSERT_EQ(shmrm_addrsc("g", "exec", "r"), SHMRM_OK);
    ASSERT_EQ(shmrm_addmon("genw", "m"), SHMRM_OK);
    const std::string text200(200, 'd');
    struct Case {
        const char* what;
        std::string text;
        int setsize;
        int getsize;
        std::string expect;
    };
    const std::vector<Case> cases = {
        {"empty string with size 1 clears", "", 1, 128, ""},
        {"200 characters keep 127", text200, 200, 128, std::string(127, 'd')},
        {"reading 10 bytes gives 9 and a terminator", "abcdefghijklmnop", 17, 10, "abcdefghi"},
        {"setting 4 bytes keeps 3", "abcdefgh", 4, 128, "abc"},
        {"sizes over 128 count as 128", text200, 999, 999, std::string(127, 'd')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(shmrm_setdescript("g", "exec", "r", c.text.c_str(), c.setsize), SHMRM_OK);
        std::vector<char> out(std::max(c.getsize, 128) + 1, 'x');
        int size = c.getsize;
        ASSERT_EQ(shmrm_getdescript("g", "exec", "r", out.data(), &size), SHMRM_OK);
        EXPECT_EQ(size, c.getsize) << "the size argument is not written";
        EXPECT_EQ(std::string(out.data()), c.expect);
        EXPECT_EQ(out[std::min(c.getsize, 128)], 'x') << "nothing written past the buffer";
    }
    // A shorter read leaves the stored text whole.
    ASSERT_EQ(shmrm_setdescript("g", "exec", "r", "0123456789abc", 14), SHMRM_OK);
    char small[5];
    int size = 5;
    ASSERT_EQ(shmrm_getdescript("g", "exec", "r", small, &size), SHMRM_OK);
    EXPECT_STREQ(small, "0123");
    char all[128];
    size = 128;
    ASSERT_EQ(shmrm_getdescript("g", "exec", "r", all, &size), SHMRM_OK);
    EXPECT_STREQ(all, "0123456789abc");
    // Type is not optional for descriptions; monitors take raw bytes.
    EXPECT_EQ(shmrm_setdescript("g", nullptr, "r", "x", 2), SHMRM_PARAM);
    EXPECT_EQ(shmrm_setdescript(nullptr, "exec", "m", "x", 2), SHMRM_NOTFOUND);
    const char raw[4] = {'a', '\0', 'b', 'c'};
    ASSERT_EQ(shmrm_setdescript(nullptr, "genw", "m", raw, 4), SHMRM_OK);
    char got[4] = {};
    size = 4;
    ASSERT_EQ(shmrm_getdescript(nullptr, "genw", "m", got, &size), SHMRM_OK);
    EXPECT_EQ(std::memcmp(got, raw, 4), 0);

    // Free area: raw bytes, at most 128, size query answered before any lookup.
    std::vector<unsigned char> bytes(200);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i);
    ASSERT_EQ(shmrm_setrscfree(nullptr, nullptr, "r", bytes.data(), 200), SHMRM_OK);
    size = 0;
    EXPECT_EQ(shmrm_getrscfree(nullptr, nullptr, "no-such", nullptr, &size), SHMRM_OK);
    EXPECT_EQ(size, 128);
    std::vector<unsigned char> back(300, 0xEE);
    size = 300;
    ASSERT_EQ(shmrm_getrscfree("g", "exec", "r", back.data(), &size), SHMRM_OK);
    EXPECT_EQ(size, 128);
    EXPECT_TRUE(std::equal(back.begin(), back.begin() + 128, bytes.begin()));
    EXPECT_EQ(back[128], 0xEE);
    EXPECT_EQ(shmrm_setrscfree(nullptr, nullptr, "r", bytes.data(), 0), SHMRM_PARAM);
}

TEST_F(ShmRm, MonitorRecordsByTypeAndName) {
    ASSERT_EQ(shmrm_addmon("genw", "same"), SHMRM_OK);
    ASSERT_EQ(shmrm_addmon("ipw", "same"), SHMRM_OK);
    ASSERT_EQ(shmrm_addmon("diskw", "third"), SHMRM_OK);
    EXPECT_EQ(shmrm_addmon("diskw", "fourth"), SHMRM_MONFULL);

    ASSERT_EQ(shmrm_setmonpid(nullptr, "same", 111), SHMRM_OK);
    ASSERT_EQ(shmrm_setmonpid("ipw", "same", 222), SHMRM_OK);
    pid_t pid = 0;
    ASSERT_EQ(shmrm_getmonpid("genw", "same", &pid), SHMRM_OK);
    EXPECT_EQ(pid, 111) << "a missing type reaches the first record of the name";
    ASSERT_EQ(shmrm_getmonpid("ipw", "same", &pid), SHMRM_OK);
    EXPECT_EQ(pid, 222);
    EXPECT_EQ(shmrm_getmonpid("diskw", "same", &pid), SHMRM_NOTFOUND);
    EXPECT_EQ(shmrm_getmonpid("genw", "same", nullptr), SHMRM_PARAM);

    // 16-bit counters keep the low half and read back sign-extended.
    struct Counter {
        int (*set)(const char*, const char*, int);
        int (*get)(const char*, const char*, int*);
    };
    const Counter counters[] = {{shmrm_setmonscriptcnt, shmrm_getmonscriptcnt},
                                {shmrm_setmonrestartcnt, shmrm_getmonrestartcnt},
                                {shmrm_setmonfinactcnt, shmrm_getmonfinactcnt},
                                {shmrm_setmonerrinfocnt, shmrm_getmonerrinfocnt}};
    const std::pair<int, int> values[] = {{70000, 4464}, {-1, -1}, {40000, -25536}, {3, 3}};
    for (const Counter& c : counters) {
        for (auto [in, out] : values) {
            int got = 0;
            ASSERT_EQ(c.set("ipw", "same", in), SHMRM_OK);
            ASSERT_EQ(c.get("ipw", "same", &got), SHMRM_OK);
            EXPECT_EQ(got, out) << in;
        }
    }
    const clock_t stamp = static_cast<clock_t>(0x123456789ALL);
    ASSERT_EQ(shmrm_setmonalive("ipw", "same", stamp), SHMRM_OK);
    clock_t alive = 0;
    ASSERT_EQ(shmrm_getmonalive("ipw", "same", &alive), SHMRM_OK);
    EXPECT_EQ(alive, stamp);

    // Removing the middle record moves the last one forward and clears its old slot.
    ASSERT_EQ(shmrm_setmonstat("diskw", "third", 3), SHMRM_OK);
    ASSERT_EQ(shmrm_rmmon("ipw", "same"), SHMRM_OK);
    EXPECT_EQ(head().curmon, 2);
    int stat = 0;
    ASSERT_EQ(shmrm_getmonstat(nullptr, "third", &stat), SHMRM_OK);
    EXPECT_EQ(stat, 3);
    const char* mon0 = reinterpret_cast<const char*>(&group_slot(sizes_.group));
    EXPECT_TRUE(all_zero(mon0 + 2 * sizeof(shm_rm_monitor), sizeof(shm_rm_monitor)));

    // A monitor added after a removal starts from zero.
    ASSERT_EQ(shmrm_addmon("ipw", "again"), SHMRM_OK);
    int cnt = -1;
    ASSERT_EQ(shmrm_getmonrestartcnt(nullptr, "again", &cnt), SHMRM_OK);
    EXPECT_EQ(cnt, 0);
    ASSERT_EQ(shmrm_getmonalive(nullptr, "again", &alive), SHMRM_OK);
    EXPECT_EQ(alive, 0);
}

TEST_F(ShmRm, AccessorsNeedAMappingAndTheirArguments) {
    EXPECT_EQ(shmrm_addgrp(nullptr), SHMRM_PARAM);
    EXPECT_EQ(shmrm_getgrpstat("g", nullptr), SHMRM_PARAM);
    EXPECT_EQ(shmrm_setmaxvalue(0, 4, 3), SHMRM_PARAM);
    EXPECT_EQ(shmrm_setmaxvalue(3, 5, 3), SHMRM_PARAM) << "not the mapped layout";
    EXPECT_EQ(shmrm_setmaxvalue(3, 4, 3), SHMRM_OK);
    forget_segment();
    int stat = 0;
    EXPECT_EQ(shmrm_getgrpstat("g", &stat), SHMRM_NOTINIT);
    EXPECT_EQ(shmrm_addmon("t", "m"), SHMRM_NOTINIT);
    EXPECT_EQ(shmrm_detach(), SHMRM_NOTINIT);
    void* p = reinterpret_cast<void*>(1);
    EXPECT_EQ(shmrm_getpointer(&p), SHMRM_OK);
    EXPECT_EQ(p, nullptr);
}

TEST_F(ShmRm, ReaderProcessSeesWhatAWriterProcessStored) {
    int rc = in_child([] {
        forget_segment();
        if (shmrm_attach() != SHMRM_OK) return 10;
        if (shmrm_addgrp("web") != 0 || shmrm_addrsc("web", "fip", "vip") != 0) return 11;
        if (shmrm_setrscstat("web", "fip", "vip", 1) != 0 || shmrm_setgrpsv("web", "n2") != 0)
            return 12;
        if (shmrm_addmon("ipw", "ipw1") != 0 || shmrm_setmonret(nullptr, "ipw1", 7) != 0) return 13;
        return shmrm_detach();
    });
    ASSERT_EQ(rc, 0);
    int stat = 0, ret = 0;
    char cur[256] = {};
    ASSERT_EQ(shmrm_getrscstat("web", nullptr, "vip", &stat), SHMRM_OK);
    EXPECT_EQ(stat, 1);
    ASSERT_EQ(shmrm_getgrpsv("web", cur), SHMRM_OK);
    EXPECT_STREQ(cur, "n2");
    ASSERT_EQ(shmrm_getmonret("ipw", "ipw1", &ret), SHMRM_OK);
    EXPECT_EQ(ret, 7);
}

TEST_F(ShmRm, ProgramWithOtherTableSizesIsRefused) {
    ASSERT_EQ(shmrm_addgrp("kept"), SHMRM_OK);
    ASSERT_EQ(shmrm_addrsc("kept", "exec", "r1"), SHMRM_OK);
    ASSERT_EQ(shmrm_setrscstat("kept", "exec", "r1", 1), SHMRM_OK);
    ASSERT_EQ(shmrm_addmon("t", "m1"), SHMRM_OK);
    ASSERT_EQ(shmrm_setmonstat("t", "m1", 3), SHMRM_OK);

    struct Case {
        const char* what;
        Sizes sizes;
        bool creator;
        int rc;
    };
    Sizes more_rsc = sizes_, fewer_mon = sizes_, fewer_grp = sizes_;
    more_rsc.resource = 6;  // larger segment, other group stride
    fewer_mon.monitor = 1;  // smaller: the existing segment is big enough to map
    fewer_grp.group = 2;
    const Case cases[] = {
        {"attach, larger layout", more_rsc, false, SHMRM_LOADINFO},
        {"attach, smaller layout", fewer_mon, false, SHMRM_LOADINFO},
        {"create over the segment, smaller layout", fewer_grp, true, SHMRM_LOADINFO},
        // The system refuses to hand out a segment smaller than asked for.
        {"create over the segment, larger layout", more_rsc, true, SHMRM_SHMGET}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_config(c.sizes);
        int rc = in_child([&] {
            forget_segment();
            int r = c.creator ? shmrm_create() : shmrm_attach();
            void* p = reinterpret_cast<void*>(1);
            shmrm_getpointer(&p);
            return p == nullptr ? r : 99;
        });
        EXPECT_EQ(rc, c.rc);
    }
    int g = 0, r = 0, m = 0;
    ASSERT_EQ(shmrm_getmaxvalue(&g, &r, &m), SHMRM_OK);
    EXPECT_EQ(std::vector<int>({g, r, m}), std::vector<int>({3, 4, 3})) << "head untouched";
    int stat = 0;
    ASSERT_EQ(shmrm_getrscstat(nullptr, nullptr, "r1", &stat), SHMRM_OK);
    EXPECT_EQ(stat, 1);
    ASSERT_EQ(shmrm_getmonstat(nullptr, "m1", &stat), SHMRM_OK);
    EXPECT_EQ(stat, 3);
}

TEST(ShmRmLifecycle, AttachNeedsTheSegmentAndCreateReusesIt) {
    write_config(Sizes{});
    EXPECT_EQ(shmrm_attach(), SHMRM_SHMGET);
    ASSERT_EQ(shmrm_create(), SHMRM_OK);
    ASSERT_EQ(shmrm_addgrp("survivor"), SHMRM_OK);
    // A creator that starts again finds the segment with its records.
    forget_segment();
    ASSERT_EQ(shmrm_create(), SHMRM_OK);
    int stat = -1;
    EXPECT_EQ(shmrm_getgrpstat("survivor", &stat), SHMRM_OK);
    ASSERT_EQ(shmrm_attach(), SHMRM_OK);
    ASSERT_EQ(shmrm_attach(), SHMRM_OK);
    EXPECT_EQ(shmrm_detach(), SHMRM_OK);
    EXPECT_EQ(shmrm_getgrpstat("survivor", &stat), SHMRM_OK) << "one reference left";
    EXPECT_EQ(shmrm_detach(), SHMRM_OK);
    EXPECT_EQ(shmrm_getgrpstat("survivor", &stat), SHMRM_NOTINIT);
    ASSERT_EQ(shmrm_create(), SHMRM_OK);
    EXPECT_EQ(shmrm_delete(), SHMRM_OK);
    EXPECT_EQ(shmrm_attach(), SHMRM_SHMGET);
}

}  // namespace
