// Plug-ins of the network-partition types, loaded by path with their entry points fetched
// by name, and the group list: the resources in use sorted into groups that watch the
// same set of servers, in the order in which each set first appears.
#include <dlfcn.h>

#include <algorithm>
#include <cstring>

#include "cs_text.h"
#include "nm.h"
#include "nm_np.h"

namespace {

// dlsym may return null without failing, so the outcome is read from dlerror: it is cleared first,
// and a message after the lookup means the name was not found. Fn comes from the field being
// filled and is not checked against the plug-in's function.
template <typename Fn>
void fetch(void* lib, const char* name, Fn* out) {
    dlerror();
    void* sym = dlsym(lib, name);
    if (const char* err = dlerror(); err != nullptr) {
        NMLOG(1, "dlsym(%s) failed.(err:%s)", name, err);
        *out = nullptr;
        return;
    }
    *out = reinterpret_cast<Fn>(sym);
}

// A resource counts only while both its own flag and its type's flag are set; load_entry clears
// the resource's flag when this server has no info for the device.
bool taking_part(const nm_nptypelist& t, const nm_nprsclist& r) {
    return t.exist && r.exist;
}

// Vector equality also compares the order. It works as a set test because servers_with_device
// lists positions in ascending order, so two resources on servers 0 and 2 both hold {0, 2}.
bool same_set(const nm_nprsclist& r, const std::vector<int>& set) {
    return r.servindex == set;
}

// Kinds are bits, so a group may carry a combination without a text here: COM with PING gives
// "Many!", and so does 0.
const char* kinds_text(int k) {
    switch (k) {
        case NP_KIND_COM:
            return "COM";
        case NP_KIND_PING:
            return "PING";
        case NP_KIND_DISK:
            return "DISK";
        case NP_KIND_MAJO:
            return "MAJO";
        case NP_KIND_COM | NP_KIND_DISK:
            return "COM + DISK";
        case NP_KIND_PING | NP_KIND_DISK:
            return "PING + DISK";
        default:
            return "Many!";
    }
}

// Maps a type name to its bit, so that a group's kinds can be ORed together. 0 stands for an
// unknown name and adds no bit to the group.
int kind_of(const char* type) {
    if (std::strcmp(type, "comnp") == 0) return NP_KIND_COM;
    if (std::strcmp(type, "pingnp") == 0) return NP_KIND_PING;
    if (std::strcmp(type, "disknp") == 0) return NP_KIND_DISK;
    if (std::strcmp(type, "majonp") == 0) return NP_KIND_MAJO;
    return 0;
}

// Members of group `g` of one kind: (type position, resource position).
std::vector<npres::nm_npindex> members(const nm_npgroup& g, int kind) {
    std::vector<npres::nm_npindex> out;
    auto& types = g_np.nptypelist;
    auto take = [&](const npres::nm_npindex& m) {
        if (kind_of(types[static_cast<size_t>(m.type)].type) == kind) out.push_back(m);
    };
    for (const auto& m : g.npindex1) take(m);
    // npindex2 holds resource positions only, so the type position is looked up again by searching
    // for the disk type. The other kinds come from npindex1, where loadnpmgrlist stores full
    // pairs.
    for (int idx : g.npindex2)
        for (size_t t = 0; t < types.size(); ++t)
            if (kind_of(types[t].type) == NP_KIND_DISK && kind == NP_KIND_DISK)
                out.push_back({static_cast<int>(t), idx});
    return out;
}

nm_nprsclist& entry(const npres::nm_npindex& m) {
    return g_np.nptypelist[static_cast<size_t>(m.type)].ptr[m.index];
}

void switch_off(const nm_npgroup& g, int kind, const char* label) {
    for (const auto& m : members(g, kind)) {
        nm_nprsclist& r = entry(m);
        NMLOG(4, "Flag off %s NP : %s", label, r.name);
        r.exist = 0;
    }
}

// Decides whether the group can be used, then rebuilds npindex1. COM needs exactly two servers:
// with three, a COM or COM + DISK group is dropped whole, while COM + PING loses just its COM part
// and stays as a PING group.
void check_group(nm_npgroup& g) {
    const int servers = static_cast<int>(g.srvindex.size());
    if (g.nptype == NP_KIND_COM || g.nptype == (NP_KIND_COM | NP_KIND_DISK)) {
        g.exist = servers == 2;
        if (!g.exist) {
            NMLOG(1, "Server num error.(num:%d type:%s)", servers, kinds_text(g.nptype));
            switch_off(g, NP_KIND_COM, "COM");
            if (g.nptype & NP_KIND_DISK) switch_off(g, NP_KIND_DISK, "DISK");
        }
    } else if (g.nptype == NP_KIND_PING || g.nptype == NP_KIND_DISK ||
               g.nptype == (NP_KIND_PING | NP_KIND_DISK) || g.nptype == NP_KIND_MAJO) {
        g.exist = 1;
    } else {
        if ((g.nptype & NP_KIND_COM) && servers != 2) {
            NMLOG(1, "Server num error.(num:%d type:%s)", servers, kinds_text(g.nptype));
            switch_off(g, NP_KIND_COM, "COM");
            // The bit has to go before the loop over kinds below, which sets exist to 1 again for
            // the members of each kind still in nptype.
            g.nptype &= ~NP_KIND_COM;
        }
        g.exist = 1;
    }
    switch (g.nptype) {
        case NP_KIND_COM:
        case NP_KIND_PING:
        case NP_KIND_DISK:
        case NP_KIND_COM | NP_KIND_DISK:
        case NP_KIND_PING | NP_KIND_DISK:
        case NP_KIND_MAJO:
            NMLOG(4, "np group:%d , %s , servernum:%d", g.group, kinds_text(g.nptype), servers);
            break;
        default:
            NMLOG(4, "np group:%d , np type(0x%x) , servernum:%d", g.group, g.nptype, servers);
    }
    if (!g.exist) return;
    NMLOG(4, "np group number : %d", g.group);
    // The resolution walks the first index against the ping type: a group with ping
    // resources keeps only those there.
    std::vector<npres::nm_npindex> first;
    static const struct {
        int kind;
        const char* label;
    } kinds[] = {{NP_KIND_COM, "COM NP "},
                 {NP_KIND_PING, "PING NP"},
                 {NP_KIND_MAJO, "MAJO NP"},
                 {NP_KIND_DISK, "DISK NP"}};
    // With COM and PING members on two servers, both are traced and flagged, but npindex1 ends up
    // with the PING pairs alone. With COM and DISK it holds the COM pairs, as DISK stays in
    // npindex2.
    for (const auto& k : kinds) {
        if (!(g.nptype & k.kind)) continue;
        auto list = members(g, k.kind);
        for (const auto& m : list) {
            NMLOG(4, "%s: %s", k.label, entry(m).name);
            entry(m).exist = 1;
        }
        if (k.kind == NP_KIND_DISK) continue;
        if (g.nptype & NP_KIND_PING) {
            if (k.kind == NP_KIND_PING) first = list;
        } else {
            first.insert(first.end(), list.begin(), list.end());
        }
    }
    // Members of an unknown type drop out here, since no kind bit selects them.
    g.npindex1 = first;
    for (size_t i = 0; i < g.srvindex.size(); ++i) {
        const auto& s = g_np.pstat[static_cast<size_t>(g.srvindex[i])];
        NMLOG(4, " Server[%d] name[%s] [pri:%d]", static_cast<int>(i), s.name, s.priority);
    }
}

// Views of the tables in the resolution's records; rebuilt once at start.
std::vector<npres::nm_npmgrlist> res_groups;
std::vector<npres::nm_nptypelist> res_types;
// Each ptr in res_types points into the matching inner vector here, so these must not be resized
// or reassigned once np_share_tables has run.
std::vector<std::vector<npres::nm_nprsclist>> res_rscs;

}  // namespace

// Needs each path already filled in by loadpath. A plug-in that does not open, or lacks an entry
// point, is logged and leaves null pointers, and the loop goes on; the result is 0 in any case.
int loaddllproc() {
    for (auto& t : g_np.nptypelist) {
        nm_dllfunc& f = t.func;
        f = {};
        // Kept mapped to the process's end: a plug-in's threads may outlive its Terminate
        // (the ping plug-in does not join them all), and they must not run in unmapped code.
        f.hDll = dlopen(t.path, RTLD_LAZY | RTLD_LOCAL | RTLD_NODELETE);
        if (f.hDll == nullptr) {
            NMLOG(1, "dlopen failed.(path:%s err:%s)", t.path, dlerror());
            continue;
        }
        fetch(f.hDll, "ResourceDllInitialize", &f.pDllInit);
        fetch(f.hDll, "ResourceDllTerminate", &f.pDllTerm);
        fetch(f.hDll, "ResourceInitialize", &f.pInit);
        fetch(f.hDll, "ResourceTerminate", &f.pTerm);
        fetch(f.hDll, "ResourceControl", &f.pCtrl);
        fetch(f.hDll, "ResourceNPResolution", &f.pNpResolve);
        fetch(f.hDll, "ResourceNPDieWriting", &f.pNpdieWrite);
        if (std::strcmp(t.type, "comnp") == 0)
            fetch(f.hDll, "ResourceSetDownTime", &f.pSetDownTime);
    }
    return 0;
}

// Works in two passes: the first collects the distinct server sets in order of appearance, the
// second gathers the members of each. Sets {0,1}, {0,1,2}, {0,1} give two groups, with the first
// and third resources in group 0.
int loadnpmgrlist() {
    auto& types = g_np.nptypelist;
    std::vector<std::vector<int>> sets;
    for (auto& t : types)
        for (int i = 0; i < t.nprscnum; ++i) {
            nm_nprsclist& r = t.ptr[i];
            r.skip = 0;
            if (!taking_part(t, r)) continue;
            if (std::none_of(sets.begin(), sets.end(),
                             [&](const std::vector<int>& s) { return same_set(r, s); }))
                sets.push_back(r.servindex);
        }
    g_np.npmgrlist.clear();
    if (sets.empty()) {
        NMLOG(4, "NP group nothing.");
        gTable.npgroupnum = 0;
        return 0;
    }
    NMLOG(4, "groupnum : %d", static_cast<int>(sets.size()));
    g_np.npmgrlist.resize(sets.size());
    for (size_t gi = 0; gi < sets.size(); ++gi) {
        nm_npgroup& g = g_np.npmgrlist[gi];
        g.group = static_cast<int>(gi);
        g.srvindex = sets[gi];
        for (size_t ti = 0; ti < types.size(); ++ti) {
            nm_nptypelist& t = types[ti];
            if (!t.exist) continue;
            for (int i = 0; i < t.nprscnum; ++i) {
                nm_nprsclist& r = t.ptr[i];
                if (!r.exist || r.skip || !same_set(r, g.srvindex)) continue;
                r.skip = 1;
                const int kind = kind_of(r.type);
                if (kind == 0) NMLOG(1, "NP type error(type:%s)", r.type);
                g.nptype |= kind;
                if (kind == NP_KIND_DISK)
                    g.npindex2.push_back(i);
                else
                    g.npindex1.push_back({static_cast<int>(ti), i});
            }
        }
    }
    // Checking runs after all groups are filled, and setnptypeexist after that, since a check can
    // clear the last usable resource of a type.
    for (auto& g : g_np.npmgrlist) check_group(g);
    gTable.npgroupnum = static_cast<int>(g_np.npmgrlist.size());
    setnptypeexist();
    return 0;
}

// Must run after the groups, plug-ins and policy values are loaded, because it copies them. Later
// changes to the copied fields in g_np do not reach the resolution, apart from a status passed
// through np_share_status; gTable, pstat and bStopFlag are shared by pointer.
void np_share_tables() {
    res_rscs.assign(g_np.nptypelist.size(), {});
    res_types.assign(g_np.nptypelist.size(), {});
    for (size_t t = 0; t < g_np.nptypelist.size(); ++t) {
        const nm_nptypelist& src = g_np.nptypelist[t];
        auto& rscs = res_rscs[t];
        rscs.resize(static_cast<size_t>(src.nprscnum));
        for (int i = 0; i < src.nprscnum; ++i) {
            cs::copy_field(rscs[static_cast<size_t>(i)].name, src.ptr[i].name);
            rscs[static_cast<size_t>(i)].Status = src.ptr[i].Status;
        }
        npres::nm_nptypelist& dst = res_types[t];
        cs::copy_field(dst.type, src.type);
        dst.maxiotimeout = src.maxiotimeout;
        dst.nprscnum = src.nprscnum;
        dst.ptr = rscs.data();
        dst.func.pNpResolve = src.func.pNpResolve;
    }
    res_groups.assign(g_np.npmgrlist.size(), {});
    for (size_t gi = 0; gi < g_np.npmgrlist.size(); ++gi) {
        const nm_npgroup& src = g_np.npmgrlist[gi];
        npres::nm_npmgrlist& dst = res_groups[gi];
        dst.group = src.group;
        dst.exist = src.exist;
        dst.nptype = src.nptype;
        // The destination arrays have a fixed length, so members and servers beyond
        // kMaxGroupMembers are left out, and the counts match what was copied.
        dst.npindex1num =
            static_cast<int>(std::min<size_t>(src.npindex1.size(), npres::kMaxGroupMembers));
        std::copy_n(src.npindex1.begin(), dst.npindex1num, dst.npindex1);
        dst.servernum =
            static_cast<int>(std::min<size_t>(src.srvindex.size(), npres::kMaxGroupMembers));
        std::copy_n(src.srvindex.begin(), dst.servernum, dst.srvindex);
    }
    npres::NpProcess p;
    p.gTable = &gTable;
    p.pstat = g_np.pstat.data();
    p.npmgrlist = res_groups.data();
    p.nptypelist = res_types.data();
    p.hbto = g_np.hbto;
    p.diskretrycnt = g_np.diskretrycnt;
    p.diskretryint = g_np.diskretryint;
    p.nprecover = g_np.nprecover;
    p.pingnpaction = g_np.pingnpaction;
    p.useactctrl = g_np.useactctrl;
    p.bStopFlag = &g_np.bStopFlag;
    p.phnmlog = phnmlog;
    npres::npres_setup(p);
}

// Updates the resolution's copy of a status. Positions out of range are ignored, which also covers
// a call before np_share_tables, when res_rscs is still empty.
void np_share_status(int type, int index, int status) {
    if (type < 0 || static_cast<size_t>(type) >= res_rscs.size()) return;
    auto& rscs = res_rscs[static_cast<size_t>(type)];
    if (index < 0 || static_cast<size_t>(index) >= rscs.size()) return;
    // A single int store, read by the resolution's threads as the process's tables are.
    __atomic_store_n(&rscs[static_cast<size_t>(index)].Status, status, __ATOMIC_RELAXED);
}
