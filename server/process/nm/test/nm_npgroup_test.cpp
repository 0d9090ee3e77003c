// Grouping of the network-partition resources in use by their server sets, and the checks
// that switch groups and resources off.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "nm_np.h"

namespace {

struct Rsc {
    const char* type;
    const char* name;
    std::vector<int> servers;
};

struct Group {
    int nptype;
    int exist;
    std::vector<int> servers;
    std::vector<std::pair<int, int>> first;  // (type position, resource position)
};

struct Case {
    const char* what;
    std::vector<Rsc> rscs;
    std::vector<Group> groups;
    std::vector<std::string> switched_off;
    std::vector<int> type_exist;
};

void load(const std::vector<Rsc>& rscs) {
    g_np.pstat.assign(3, {});
    for (int i = 0; i < 3; ++i) {
        std::snprintf(g_np.pstat[static_cast<size_t>(i)].name, 256, "s%d", i + 1);
        g_np.pstat[static_cast<size_t>(i)].priority = i;
    }
    std::vector<std::string> types;
    for (const auto& r : rscs)
        if (std::find(types.begin(), types.end(), r.type) == types.end()) types.push_back(r.type);
    g_np.nptypelist = std::vector<nm_nptypelist>(types.size());
    for (size_t t = 0; t < types.size(); ++t) {
        nm_nptypelist& e = g_np.nptypelist[t];
        std::snprintf(e.type, sizeof e.type, "%s", types[t].c_str());
        e.exist = 1;
        std::vector<const Rsc*> mine;
        for (const auto& r : rscs)
            if (types[t] == r.type) mine.push_back(&r);
        e.nprscnum = static_cast<int>(mine.size());
        e.ptr = std::make_unique<nm_nprsclist[]>(mine.size());
        for (size_t i = 0; i < mine.size(); ++i) {
            std::snprintf(e.ptr[i].type, 32, "%s", mine[i]->type);
            std::snprintf(e.ptr[i].name, 32, "%s", mine[i]->name);
            e.ptr[i].servindex = mine[i]->servers;
            e.ptr[i].servernum = static_cast<int>(mine[i]->servers.size());
        }
    }
}

TEST(NpGroups, ResourcesOfOneServerSetFormOneGroupAndChecksSwitchOff) {
    const std::vector<Case> cases = {
        {"two ping resources on three servers, a third on two of them",
         {{"pingnp", "p1", {0, 1, 2}}, {"pingnp", "p2", {0, 1, 2}}, {"pingnp", "p3", {0, 1}}},
         {{2, 1, {0, 1, 2}, {{0, 0}, {0, 1}}}, {2, 1, {0, 1}, {{0, 2}}}},
         {},
         {1}},
        {"com on three servers is switched off with its type",
         {{"comnp", "c1", {0, 1, 2}}},
         {{1, 0, {0, 1, 2}, {{0, 0}}}},
         {"c1"},
         {0}},
        {"com with disk on two servers form one group of type 5",
         {{"comnp", "c1", {0, 1}}, {"disknp", "d1", {0, 1}}},
         {{5, 1, {0, 1}, {{0, 0}}}},
         {},
         {1, 1}},
        {"com with disk on three servers are both switched off",
         {{"comnp", "c1", {0, 1, 2}}, {"disknp", "d1", {0, 1, 2}}},
         {{5, 0, {0, 1, 2}, {{0, 0}}}},
         {"c1", "d1"},
         {0, 0}},
        {"a mixed group keeps only its ping resources in the first index",
         {{"pingnp", "p1", {0, 1, 2}}, {"majonp", "m1", {0, 1, 2}}},
         {{10, 1, {0, 1, 2}, {{0, 0}}}},
         {},
         {1, 1}},
        {"nothing in use", {}, {}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        load(c.rscs);
        ASSERT_EQ(loadnpmgrlist(), 0);
        ASSERT_EQ(gTable.npgroupnum, static_cast<int>(c.groups.size()));
        for (size_t g = 0; g < c.groups.size(); ++g) {
            const nm_npgroup& got = g_np.npmgrlist[g];
            EXPECT_EQ(got.group, static_cast<int>(g));
            EXPECT_EQ(got.nptype, c.groups[g].nptype);
            EXPECT_EQ(got.exist, c.groups[g].exist);
            EXPECT_EQ(got.srvindex, c.groups[g].servers);
            std::vector<std::pair<int, int>> first;
            for (const auto& m : got.npindex1) first.emplace_back(m.type, m.index);
            EXPECT_EQ(first, c.groups[g].first);
        }
        std::vector<std::string> off;
        std::vector<int> type_exist;
        for (const auto& t : g_np.nptypelist) {
            type_exist.push_back(t.exist);
            for (int i = 0; i < t.nprscnum; ++i)
                if (!t.ptr[i].exist) off.push_back(t.ptr[i].name);
        }
        EXPECT_EQ(off, c.switched_off);
        EXPECT_EQ(type_exist, c.type_exist);
    }
}

}  // namespace
