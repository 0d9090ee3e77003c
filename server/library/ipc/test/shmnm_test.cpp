// Node-manager segment: real segments in the sandbox's IPC namespace; children of this
// process stand in for the other programs of the server.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "shm_tables_fixture.h"
#include "shmnm.h"

using namespace shmtest;

namespace {

// Detaches until the library reports an error, because attachments are counted and one detach may
// leave the segment mapped. A forked child uses it to drop the count it inherited and start like a
// fresh program.
void forget_segment() {
    while (shmnm_detach() == SHMNM_OK) {
    }
}

class ShmNm : public ::testing::Test {
  protected:
    void SetUp() override {
        // The configuration comes first, since create and attach take the table sizes from it.
        write_config(sizes_);
        ASSERT_EQ(shmnm_create(), SHMNM_OK);
        ASSERT_EQ(shmnm_attach(), SHMNM_OK);
    }
    void TearDown() override {
        forget_segment();
        // A test may have left other table sizes in the configuration. They are put back first,
        // because an attach with sizes that differ from the segment's is refused and the segment
        // would then stay for the next test.
        write_config(sizes_);
        if (shmnm_create() == SHMNM_OK) shmnm_delete();
    }

    // Asks twice: a null buffer yields the size in bytes, then the statuses are copied. The size
    // divided by 4 is the number of nodes, so three nodes give 12 bytes and three entries.
    std::vector<int> svstats(const char* type, const char* name) {
        int size = 0;
        EXPECT_EQ(shmnm_enumrscsvstat(type, name, nullptr, &size), SHMNM_OK);
        std::vector<int> out(size / 4);
        EXPECT_EQ(shmnm_enumrscsvstat(type, name, out.data(), &size), SHMNM_OK);
        return out;
    }
    std::vector<int> np_svstats(const char* type, const char* name) {
        // Offers room for the full server table and cuts the result to the size returned, which
        // covers only the nodes present.
        std::vector<int> out(sizes_.server);
        int size = static_cast<int>(out.size() * 4);
        EXPECT_EQ(shmnm_enumnprscsvstat(type, name, out.data(), &size), SHMNM_OK);
        out.resize(size / 4);
        return out;
    }

    Sizes sizes_;
};

TEST_F(ShmNm, NewSegmentHasItsLayoutAndNothingElse) {
    int size = 0;
    ASSERT_EQ(shmnm_dump(nullptr, &size), SHMNM_OK);
    // The arguments are the server, heartbeat and network-partition table sizes of the test
    // configuration, so the expected size follows from the same three numbers.
    EXPECT_EQ(size, static_cast<int>(shm_nm_size(4, 3, 2)));
    std::vector<char> seg(size);
    ASSERT_EQ(shmnm_dump(seg.data(), &size), SHMNM_OK);
    int n = 0, h = 0, p = 0;
    ASSERT_EQ(shmnm_getmaxvalue(&n, &h, &p), SHMNM_OK);
    EXPECT_EQ(std::vector<int>({n, h, p}), std::vector<int>({4, 3, 2}));
    auto* head = reinterpret_cast<shm_nm_head*>(seg.data());
    // Clears the three limits in the copy only, after which the whole segment must be zero bytes.
    // A field that starts with any other value would be caught here.
    head->maxnode = head->maxrsc = head->maxnprsc = 0;
    EXPECT_EQ(std::count(seg.begin(), seg.end(), 0), static_cast<long>(seg.size()));
    size -= 1;
    EXPECT_EQ(shmnm_dump(seg.data(), &size), SHMNM_SHORTBUF);

    // The limits may be set again to what they are, but they fix where every table lies in the
    // mapped segment, so other values are refused.
    EXPECT_EQ(shmnm_setmaxvalue(4, 3, 2), SHMNM_OK);
    EXPECT_EQ(shmnm_setmaxvalue(8, 3, 2), SHMNM_PARAM) << "not the mapped layout";
    EXPECT_EQ(shmnm_setmaxvalue(4, 0, 2), SHMNM_PARAM);
}

TEST_F(ShmNm, HeadSettingsAndHeartbeatProcesses) {
    int to = 0, iv = 0, down = -1;
    ASSERT_EQ(shmnm_sethbinfo(1000, 100, 7), SHMNM_OK);
    // The extended call replaces both times and also sets the third value back to 0, which is why
    // the 7 stored above is not read back.
    ASSERT_EQ(shmnm_sethbinfo_ex(90000, 3000), SHMNM_OK);
    ASSERT_EQ(shmnm_gethbinfo(&to, &iv, &down), SHMNM_OK);
    EXPECT_EQ(std::vector<int>({to, iv, down}), std::vector<int>({90000, 3000, 0}));
    EXPECT_EQ(shmnm_sethbinfo(0, 3000, 0), SHMNM_PARAM);
    // Reads the values again to show that the refused call with a time-out of 0 changed nothing.
    ASSERT_EQ(shmnm_gethbinfo_ex(&to, &iv), SHMNM_OK);
    EXPECT_EQ(to, 90000);

    struct tm when {};
    when.tm_year = 126;
    when.tm_mday = 16;
    ASSERT_EQ(shmnm_setnpinfo(3, 1234, &when), SHMNM_OK);
    // Without a time, the reason and the ticks are replaced while the stored time stays, so the
    // three values read back come from two different calls.
    ASSERT_EQ(shmnm_setnpinfo(6, 5678, nullptr), SHMNM_OK);
    int reason = 0;
    clock_t ticks = 0;
    struct tm back {};
    ASSERT_EQ(shmnm_getnpinfo(&reason, &ticks, &back), SHMNM_OK);
    EXPECT_EQ(reason, 6);
    EXPECT_EQ(ticks, 5678);
    EXPECT_EQ(back.tm_year, 126) << "no time given keeps the stored one";

    for (int i = 0; i < SHM_NM_PINFO_NUM; ++i)
        ASSERT_EQ(shmnm_setpinfo(("hb" + std::to_string(i)).c_str(), 100 + i), SHMNM_OK);
    EXPECT_EQ(shmnm_setpinfo("hb-ninth", 200), SHMNM_NOSPACE);
    // A pid of 0 marks a known type without freeing its record. The count is therefore still 8 at
    // the end, and the ninth type finds no place.
    ASSERT_EQ(shmnm_setpinfo("hb3", 0), SHMNM_OK);
    pid_t pid = -1;
    ASSERT_EQ(shmnm_getpinfo("hb3", &pid), SHMNM_OK);
    EXPECT_EQ(pid, 0);
    EXPECT_EQ(shmnm_getpinfo("hb-ninth", &pid), SHMNM_NOTFOUND);
    EXPECT_EQ(shmnm_setpinfo("hb1", -1), SHMNM_PARAM);
    void* p = nullptr;
    shmnm_getpointer(&p);
    EXPECT_EQ(static_cast<shm_nm_head*>(p)->typenum, 8);
}

TEST_F(ShmNm, NodeTableAndCombinedStatus) {
    // The node table has four slots. The second "a" is refused by its name although its id
    // differs, while the equal ids of "bc" and the long name are accepted.
    ASSERT_EQ(shmnm_addnode("a", 0), SHMNM_OK);
    ASSERT_EQ(shmnm_addnode("bc", 1), SHMNM_OK);
    EXPECT_EQ(shmnm_addnode("a", 5), SHMNM_EXIST);
    const std::string long300(300, 'l');
    ASSERT_EQ(shmnm_addnode(long300.c_str(), 1), SHMNM_OK);
    ASSERT_EQ(shmnm_addnode("d", 3), SHMNM_OK);
    EXPECT_EQ(shmnm_addnode("e", 4), SHMNM_NODEFULL);

    char name[256];
    // Id 1 belongs to slots 1 and 2 here. Once "bc" is removed, the same lookup finds the long
    // name, stored as its first 255 characters.
    ASSERT_EQ(shmnm_getnodename(name, 1), SHMNM_OK);
    EXPECT_STREQ(name, "bc") << "the lower slot wins";
    EXPECT_EQ(shmnm_getnodename(name, 9), SHMNM_NOTFOUND);
    ASSERT_EQ(shmnm_rmnode("bc"), SHMNM_OK);
    ASSERT_EQ(shmnm_getnodename(name, 1), SHMNM_OK);
    EXPECT_EQ(std::string(name), long300.substr(0, 255));
    // The removal needs the name as it was stored, cut to 255 characters.
    ASSERT_EQ(shmnm_rmnode(long300.substr(0, 255).c_str()), SHMNM_OK);
    ASSERT_EQ(shmnm_rmnode("d"), SHMNM_OK);
    ASSERT_EQ(shmnm_addnode("bc", 1), SHMNM_OK);

    // Name list protocol.
    int size = 0;
    ASSERT_EQ(shmnm_enumnode(nullptr, &size), SHMNM_OK);
    // The list holds each name with its terminator and one more zero at the end: 2 bytes for "a",
    // 3 for "bc" and 1 make 6.
    EXPECT_EQ(size, 6);
    char buf[8];
    size = 5;
    EXPECT_EQ(shmnm_enumnode(buf, &size), SHMNM_SHORTBUF);
    // A buffer that is too short leaves size as the caller set it, so the size needed has to be
    // asked for with a null buffer.
    EXPECT_EQ(size, 5);
    size = sizeof buf;
    ASSERT_EQ(shmnm_enumnode(buf, &size), SHMNM_OK);
    // The length is given explicitly because the expected text contains zero bytes that would
    // otherwise end it.
    EXPECT_EQ(std::string(buf, size), std::string("a\0bc\0\0", 6));

    int stat = 0;
    ASSERT_EQ(shmnm_getnodestat("a", &stat), SHMNM_OK);
    EXPECT_EQ(stat, 2) << "a new node is offline";
    struct Case {
        int status, bootwait, comb;
    };
    // Each row gives the stored status, the wait status and the combined result. A wait status of
    // 0 passes 1 and 2 through, 2 gives 0x10002 for either of them, and 1 and 3 pass on only the
    // matching status and turn the other into 9. A status of 15 also ends as 9.
    const Case cases[] = {{1, 0, 1}, {1, 1, 1},       {1, 2, 0x10002}, {1, 3, 9}, {2, 0, 2},
                          {2, 3, 2}, {2, 2, 0x10002}, {2, 1, 9},       {15, 0, 9}};
    for (const Case& c : cases) {
        ASSERT_EQ(shmnm_setnodestat("a", c.status), SHMNM_OK);
        ASSERT_EQ(shmnm_setwaitstat(c.bootwait), SHMNM_OK);
        ASSERT_EQ(shmnm_getnodecombstat("a", &stat), SHMNM_OK);
        EXPECT_EQ(stat, c.comb) << "status " << c.status << " bootwait " << c.bootwait;
    }

    int flag = -1;
    // Only "a" has status 1, as "bc" is still at its initial 2. Leaving out "a" therefore finds no
    // live server, while a null name leaves out nobody.
    ASSERT_EQ(shmnm_setnodestat("a", 1), SHMNM_OK);
    ASSERT_EQ(shmnm_chkalivesv("a", &flag), SHMNM_OK);
    EXPECT_EQ(flag, 0) << "the named server itself does not count";
    ASSERT_EQ(shmnm_chkalivesv(nullptr, &flag), SHMNM_OK);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(shmnm_chkalivesv(nullptr, nullptr), SHMNM_PARAM);
    EXPECT_EQ(shmnm_getnodestat("zz", &stat), SHMNM_NOTFOUND);

    // The refused-heartbeat time: none on a new node, then what was stored, in its word.
    int when = -1;
    ASSERT_EQ(shmnm_getrefusedhb("bc", &when), SHMNM_OK);
    EXPECT_EQ(when, 0);
    ASSERT_EQ(shmnm_setrefusedhb("bc", 12345), SHMNM_OK);
    ASSERT_EQ(shmnm_getrefusedhb("bc", &when), SHMNM_OK);
    EXPECT_EQ(when, 12345);
    ASSERT_EQ(shmnm_getrefusedhb("a", &when), SHMNM_OK);
    EXPECT_EQ(when, 0) << "another node's word";
    EXPECT_EQ(shmnm_setrefusedhb("zz", 1), SHMNM_NOTFOUND);

    // Lives: only a step to online counts, not a status written again nor a step down, so
    // a down, up and down between two reads shows as a changed count.
    int life = -1;
    // Starts from 2 so that the first 1 below is a real step; the count is read here because the
    // cases above have already changed it.
    ASSERT_EQ(shmnm_setnodestat("a", 2), SHMNM_OK);
    ASSERT_EQ(shmnm_getnodelife("a", &stat, &life), SHMNM_OK);
    const int lives = life;
    // The first, fifth and eighth writes reach 1 from another status, which makes three lives. The
    // second repeats a 1 and adds nothing.
    for (int s : {1, 1, 2, 2, 1, 2, 3, 1}) ASSERT_EQ(shmnm_setnodestat("a", s), SHMNM_OK);
    ASSERT_EQ(shmnm_getnodelife("a", &stat, &life), SHMNM_OK);
    EXPECT_EQ(stat, 1);
    EXPECT_EQ(life, lives + 3);
    EXPECT_EQ(shmnm_getnodelife("zz", &stat, &life), SHMNM_NOTFOUND);
    EXPECT_EQ(shmnm_getnodelife("a", nullptr, &life), SHMNM_PARAM);
}

TEST_F(ShmNm, PerServerStatusesFollowNodeSlots) {
    ASSERT_EQ(shmnm_addnode("n0", 10), SHMNM_OK);
    ASSERT_EQ(shmnm_addnode("n1", 11), SHMNM_OK);
    ASSERT_EQ(shmnm_addnode("n2", 12), SHMNM_OK);
    ASSERT_EQ(shmnm_addrsc("lanhb", "lan1", 0), SHMNM_OK);
    ASSERT_EQ(shmnm_addhbrsc("comhb", "com1", 1), SHMNM_OK);
    ASSERT_EQ(shmnm_addnprsc("pingnp", "ping1", 0), SHMNM_OK);
    EXPECT_EQ(svstats("lanhb", "lan1"), std::vector<int>({2, 2, 2}));
    // Every value contains the id of its server, so the checks below can tell from a status alone
    // which slot it came from.
    for (int svid = 10; svid <= 12; ++svid) {
        ASSERT_EQ(shmnm_setrscsvstat("lanhb", "lan1", svid, svid), SHMNM_OK);
        ASSERT_EQ(shmnm_setrscsvstat(nullptr, "com1", svid, 100 + svid), SHMNM_OK);
        ASSERT_EQ(shmnm_setnprscsvstat("pingnp", "ping1", svid, 200 + svid), SHMNM_OK);
    }
    EXPECT_EQ(shmnm_setrscsvstat("lanhb", "lan1", 99, 1), SHMNM_NOTFOUND);

    int stat[3] = {};
    int size = sizeof stat;
    ASSERT_EQ(shmnm_enumsvrscstat("n2", stat, &size), SHMNM_OK);
    // Lists the statuses of n2 over the heartbeat resources in slot order. The network-partition
    // value 212 is not part of it, so only two of the three entries are used.
    EXPECT_EQ(std::vector<int>(stat, stat + 2), std::vector<int>({12, 112}));

    // Removing slot 0 moves the later nodes down, and the heartbeat arrays move along, so 10, 11,
    // 12 becomes 11, 12. The partition array still holds 210, 211, 212 and shows its first two,
    // which no longer belong to the nodes in those slots.
    ASSERT_EQ(shmnm_rmnode("n0"), SHMNM_OK);
    EXPECT_EQ(svstats("lanhb", "lan1"), std::vector<int>({11, 12}));
    EXPECT_EQ(svstats(nullptr, "com1"), std::vector<int>({111, 112}));
    EXPECT_EQ(np_svstats("pingnp", "ping1"), std::vector<int>({210, 211}))
        << "network-partition arrays move only when asked";
    int got = 0;
    // The lookup goes by server id. It still finds 12 for server 12 although that node now sits in
    // slot 1 and not in slot 2.
    ASSERT_EQ(shmnm_getrscsvstat("lanhb", "lan1", 12, &got), SHMNM_OK);
    EXPECT_EQ(got, 12);

    // The new node takes slot 2, and its heartbeat statuses start at 2 instead of showing what the
    // slot held before.
    ASSERT_EQ(shmnm_addnode("n3", 13), SHMNM_OK);
    EXPECT_EQ(svstats("lanhb", "lan1"), std::vector<int>({11, 12, 2}));
    // Asked for after a node removal: entry k takes entry k+1 up to the node count, whose
    // former value stays.
    ASSERT_EQ(shmnm_rmnprscsvstat(0), SHMNM_OK);
    EXPECT_EQ(np_svstats("pingnp", "ping1"), std::vector<int>({211, 212, 0}));
    // Opens entry 1 by moving the later ones up and fills it with 2, so 211, 212 becomes 211, 2,
    // 212.
    ASSERT_EQ(shmnm_addnprscsvstat(1), SHMNM_OK);
    EXPECT_EQ(np_svstats("pingnp", "ping1"), std::vector<int>({211, 2, 212}));
    EXPECT_EQ(shmnm_addrscsvstat(3), SHMNM_INDEX);
    EXPECT_EQ(shmnm_rmrscsvstat(4), SHMNM_INDEX);

    // Three statuses need 12 bytes, so 11 is one too few, and the size comes back unchanged.
    size = 4 * 3 - 1;
    EXPECT_EQ(shmnm_enumrscsvstat("lanhb", "lan1", stat, &size), SHMNM_SHORTBUF);
    EXPECT_EQ(size, 11);
    // Sets the resource's own status and those of all its servers in one call. A type that no
    // resource has is not an error, as the last check shows.
    ASSERT_EQ(shmnm_settypestat("comhb", 1), SHMNM_OK);
    EXPECT_EQ(svstats("comhb", "com1"), std::vector<int>({1, 1, 1}));
    ASSERT_EQ(shmnm_getrscstat("comhb", "com1", &got), SHMNM_OK);
    EXPECT_EQ(got, 1);
    EXPECT_EQ(shmnm_settypestat("nohb", 1), SHMNM_OK);
}

TEST_F(ShmNm, ResourceTablesByTypeAndName) {
    // A resource is identified by type and name together, so the same name may stand under two
    // types, and only the repeated pair is refused.
    ASSERT_EQ(shmnm_addrsc("lanhb", "same", 1), SHMNM_OK);
    ASSERT_EQ(shmnm_addrsc("comhb", "same", 2), SHMNM_OK);
    EXPECT_EQ(shmnm_addrsc("lanhb", "same", 3), SHMNM_EXIST);
    ASSERT_EQ(shmnm_addrsc("lanhb", "other", 3), SHMNM_OK);
    EXPECT_EQ(shmnm_addrsc("lanhb", "same", 3), SHMNM_RSCFULL) << "full is told before duplicate";
    // With a null type the first record of that name is used, so this changes the lanhb record and
    // leaves the comhb one at 0.
    ASSERT_EQ(shmnm_setrscstat(nullptr, "same", 5), SHMNM_OK);
    int stat = 0;
    ASSERT_EQ(shmnm_getrscstat("lanhb", "same", &stat), SHMNM_OK);
    EXPECT_EQ(stat, 5) << "no type: the lower slot";
    ASSERT_EQ(shmnm_getrscstat("comhb", "same", &stat), SHMNM_OK);
    EXPECT_EQ(stat, 0);
    char type[32] = {};
    ASSERT_EQ(shmnm_getrscinfo(type, "other"), SHMNM_OK);
    EXPECT_STREQ(type, "lanhb");
    EXPECT_EQ(shmnm_getrscinfo(type, ""), SHMNM_PARAM);

    struct ListCase {
        const char* what;
        int (*list)(char*, int*);
        std::string expect;
    };
    // The type list has one entry per record and keeps repeats: three times 6 bytes and a closing
    // zero make 19. An empty list is two zero bytes, not one.
    const ListCase lists[] = {
        {"types", [](char* b, int* s) { return shmnm_enumtype(b, s); },
         std::string("lanhb\0comhb\0lanhb\0\0", 19)},
        {"lanhb names", [](char* b, int* s) { return shmnm_enumrsc("lanhb", b, s); },
         std::string("same\0other\0\0", 12)},
        {"comhb names", [](char* b, int* s) { return shmnm_enumhbrsc("comhb", b, s); },
         std::string("same\0\0", 6)},
        {"no such type", [](char* b, int* s) { return shmnm_enumrsc("nohb", b, s); },
         std::string("\0\0", 2)},
        {"np types", [](char* b, int* s) { return shmnm_enumnptype(b, s); },
         std::string("\0\0", 2)},
    };
    for (const ListCase& l : lists) {
        SCOPED_TRACE(l.what);
        int size = 0;
        ASSERT_EQ(l.list(nullptr, &size), SHMNM_OK);
        EXPECT_EQ(size, static_cast<int>(l.expect.size()));
        // The buffer is filled with a letter, so terminators found in it must have been written by
        // the call.
        std::string buf(64, 'x');
        size = static_cast<int>(l.expect.size()) - 1;
        EXPECT_EQ(l.list(buf.data(), &size), SHMNM_SHORTBUF);
        EXPECT_EQ(size, static_cast<int>(l.expect.size()) - 1);
        size = 64;
        ASSERT_EQ(l.list(buf.data(), &size), SHMNM_OK);
        EXPECT_EQ(buf.substr(0, size), l.expect);
    }

    // Descriptions are 64 raw bytes per record, each in its own slot.
    const std::string d100(100, 'q');
    ASSERT_EQ(shmnm_sethbdescript("lanhb", "other", d100.c_str(), 100), SHMNM_OK);
    ASSERT_EQ(shmnm_sethbdescript("comhb", "same", "second", 7), SHMNM_OK);
    char d[80];
    // The filler shows where the copy ends: 80 bytes are offered, 64 are written, and byte 64 is
    // still an x.
    std::memset(d, 'x', sizeof d);
    int size = 80;
    ASSERT_EQ(shmnm_gethbdescript("lanhb", "other", d, &size), SHMNM_OK);
    EXPECT_EQ(std::string(d, 65), std::string(64, 'q') + "x");
    // The size limits the copy and no terminator is added. Three bytes of "second" replace the
    // first three letters, and the fourth is still a q from the call before.
    size = 3;
    ASSERT_EQ(shmnm_gethbdescript("comhb", "same", d, &size), SHMNM_OK);
    EXPECT_EQ(std::string(d, 4), "secq");
    EXPECT_EQ(shmnm_sethbdescript("lanhb", "other", "x", 0), SHMNM_PARAM);

    // Removing the first record moves the others down; the last slot is zeroed.
    ASSERT_EQ(shmnm_rmrsc("lanhb", "same"), SHMNM_OK);
    // The removed record had status 5, so reading 0 proves that the lookup without a type now
    // reaches the record that moved down.
    ASSERT_EQ(shmnm_getrscstat(nullptr, "same", &stat), SHMNM_OK);
    EXPECT_EQ(stat, 0) << "now the comhb record";
    int pri = 0;
    ASSERT_EQ(shmnm_modifyrsc("lanhb", "other", 9), SHMNM_OK);
    ASSERT_EQ(shmnm_getrscpri("lanhb", "other", &pri), SHMNM_OK);
    EXPECT_EQ(pri, 9);
    EXPECT_EQ(shmnm_rmrsc("lanhb", "same"), SHMNM_NOTFOUND);
}

TEST_F(ShmNm, ResourceNamesAreKeptWholeUpTo255Characters) {
    const std::string n255(255, 'r');
    const std::string n256(256, 'r');
    ASSERT_EQ(shmnm_addrsc("lanhb", n255.c_str(), 0), SHMNM_OK);
    ASSERT_EQ(shmnm_addnprsc("pingnp", n255.c_str(), 0), SHMNM_OK);
    // Unlike a node name, a resource name of more than 255 characters is refused and not cut. Two
    // long names can therefore not fall together as one record, and lookups refuse such a name as
    // well.
    EXPECT_EQ(shmnm_addrsc("lanhb", n256.c_str(), 0), SHMNM_PARAM);
    EXPECT_EQ(shmnm_addnprsc("pingnp", n256.c_str(), 0), SHMNM_PARAM);
    ASSERT_EQ(shmnm_setrscstat("lanhb", n255.c_str(), 4), SHMNM_OK);
    ASSERT_EQ(shmnm_setnprscstat(nullptr, n255.c_str(), 6), SHMNM_OK);
    int stat = 0;
    ASSERT_EQ(shmnm_getrscstat(nullptr, n255.c_str(), &stat), SHMNM_OK);
    EXPECT_EQ(stat, 4);
    ASSERT_EQ(shmnm_getnprscstat("pingnp", n255.c_str(), &stat), SHMNM_OK);
    EXPECT_EQ(stat, 6);
    EXPECT_EQ(shmnm_getrscstat(nullptr, n256.c_str(), &stat), SHMNM_PARAM);
    // The type is treated differently from the name: 40 characters are accepted and cut to 31,
    // which fits the 32-byte buffer with its terminator.
    const std::string t40(40, 't');
    ASSERT_EQ(shmnm_addrsc(t40.c_str(), "cut-type", 0), SHMNM_OK);
    char type[32];
    ASSERT_EQ(shmnm_getrscinfo(type, "cut-type"), SHMNM_OK);
    EXPECT_EQ(std::string(type), t40.substr(0, 31));
}

TEST_F(ShmNm, MembershipProviderFindsItsFunctionsByName) {
    ASSERT_EQ(shmnm_addnode("n1", 1), SHMNM_OK);
    // The provider opens the library by its file name in the install tree's lib directory;
    // here that directory is the one this test's copy was loaded from (a sanitizer's dlopen
    // interceptor would hide the test's own run path).
    Dl_info self{};
    // Finds the file from which the running copy of shmnm_attach was loaded.
    ASSERT_NE(dladdr(reinterpret_cast<void*>(&shmnm_attach), &self), 0);
    std::string dir = self.dli_fname;
    // Keeps the path up to and including its last slash, ready for the file name to be appended.
    dir.resize(dir.rfind('/') + 1);
    // Opening a library file that is already loaded returns the loaded copy with its variables.
    // The functions looked up below then work on the segment attached in SetUp without an attach
    // of their own.
    void* lib = dlopen((dir + "libmoxipc.so.1.0").c_str(), RTLD_NOW);
    ASSERT_NE(lib, nullptr) << dlerror();
    for (const char* sym :
         {"shmnm_attach", "shmnm_detach", "shmnm_getcurvalue", "shmnm_getmaxvalue",
          "shmnm_getnodename", "shmnm_getnodepri", "shmnm_getnodestat"}) {
        EXPECT_NE(dlsym(lib, sym), nullptr) << sym;
    }
    // dlsym returns an untyped pointer, so nothing checks this signature. It has to be kept in
    // step with the declaration in shmnm.h by hand.
    auto getnodepri = reinterpret_cast<int (*)(const char*, int*)>(dlsym(lib, "shmnm_getnodepri"));
    auto getcur = reinterpret_cast<int (*)(int*, int*, int*)>(dlsym(lib, "shmnm_getcurvalue"));
    int pri = -1, node = 0, type = 0, rsc = 0;
    ASSERT_EQ(getnodepri("n1", &pri), SHMNM_OK);
    EXPECT_EQ(pri, 1);
    ASSERT_EQ(getcur(&node, &type, &rsc), SHMNM_OK);
    EXPECT_EQ(node, 1);
    dlclose(lib);
}

TEST_F(ShmNm, ReaderProcessSeesWhatAWriterProcessStored) {
    int rc = in_child([] {
        // Drops the inherited attachment, so that the writes below go through a mapping the child
        // made itself.
        forget_segment();
        if (shmnm_attach() != SHMNM_OK) return 10;
        if (shmnm_addnode("n1", 1) != 0 || shmnm_addnode("n2", 2) != 0) return 11;
        if (shmnm_addrsc("lanhb", "lan1", 0) != 0) return 12;
        if (shmnm_setrscsvstat("lanhb", "lan1", 2, 1) != 0 || shmnm_setnodestat("n2", 1) != 0)
            return 13;
        // A clean detach returns SHMNM_OK, which the parent expects as exit code 0; 10 to 13 name
        // the step that failed.
        return shmnm_detach();
    });
    ASSERT_EQ(rc, 0);
    int stat = 0;
    ASSERT_EQ(shmnm_getnodestat("n2", &stat), SHMNM_OK);
    EXPECT_EQ(stat, 1);
    // Only server 2 was given status 1. Server 1 still has the initial 2, which shows that the
    // child's write went to the right entry of the array.
    ASSERT_EQ(shmnm_getrscsvstat(nullptr, "lan1", 2, &stat), SHMNM_OK);
    EXPECT_EQ(stat, 1);
    ASSERT_EQ(shmnm_getrscsvstat(nullptr, "lan1", 1, &stat), SHMNM_OK);
    EXPECT_EQ(stat, 2);
}

TEST_F(ShmNm, ProgramWithOtherTableSizesIsRefused) {
    ASSERT_EQ(shmnm_addnode("n1", 1), SHMNM_OK);
    ASSERT_EQ(shmnm_addrsc("lanhb", "lan1", 0), SHMNM_OK);
    ASSERT_EQ(shmnm_setrscsvstat("lanhb", "lan1", 1, 1), SHMNM_OK);
    Sizes more_nodes = sizes_, fewer_npr = sizes_;
    more_nodes.server = 8;  // other slot size: every per-server array would move
    // A change in the smallest table alone must be refused too, not only one that changes the size
    // of the slots.
    fewer_npr.npr = 1;
    for (const Sizes& s : {more_nodes, fewer_npr}) {
        write_config(s);
        int rc = in_child([] {
            forget_segment();
            // Keeps the attach result until it is known that nothing stayed mapped. If the
            // accessor answered after a refused attach, 99 would hide the code and fail the check.
            int r = shmnm_attach();
            int n = 0;
            return shmnm_getcurvalue(&n, &n, &n) == SHMNM_NOTINIT ? r : 99;
        });
        EXPECT_EQ(rc, SHMNM_LOADINFO);
    }
    int n = 0, h = 0, p = 0, stat = 0;
    // The parent is still attached with the old sizes. Its limits and its stored status must be
    // intact, as a refused program may not write its own sizes into the segment.
    ASSERT_EQ(shmnm_getmaxvalue(&n, &h, &p), SHMNM_OK);
    EXPECT_EQ(std::vector<int>({n, h, p}), std::vector<int>({4, 3, 2}));
    ASSERT_EQ(shmnm_getrscsvstat("lanhb", "lan1", 1, &stat), SHMNM_OK);
    EXPECT_EQ(stat, 1);
}

TEST_F(ShmNm, NothingAnswersAfterTheLastDetach) {
    // Adds a second attach to the one from SetUp, so the loop in forget_segment has more than one
    // to undo before the library answers SHMNM_NOTINIT.
    ASSERT_EQ(shmnm_attach(), SHMNM_OK);
    forget_segment();
    int v = 0;
    EXPECT_EQ(shmnm_getwaitstat(&v), SHMNM_NOTINIT);
    EXPECT_EQ(shmnm_addnode("n", 1), SHMNM_NOTINIT);
    EXPECT_EQ(shmnm_enumrsc(nullptr, nullptr, &v), SHMNM_NOTINIT);
    EXPECT_EQ(shmnm_detach(), SHMNM_NOTINIT);
}

}  // namespace
