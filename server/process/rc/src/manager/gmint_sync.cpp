// State taken over from the peers once per start: group current servers and the timeout
// ratio, group flags, resource current servers, membership records. A client side asks
// every online peer; the answers must agree (five retries a second apart, then the
// earlier peer wins). Until a side has finished, this server answers the matching
// request with no data, so it never passes on state it has not learnt.
#include <errno.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "api.h"
#include "cs_text.h"
#include "gmint.h"
#include "moxipc.h"
#include "rc.h"
#include "rc_util.h"
#include "shmnm.h"
#include "shmrm.h"

// Set to 1 by rc_gmint_grpshmsyncC and tested by rc_gmint_grpshmsyncS. Like the three below, it is
// atomic because it is the only link between the client side and the talk handler, and nothing
// here sets it back to 0.
std::atomic<int> rc_grpint_shmsync{0};
// Same pairing for the group flags: C2 sets it, S2 tests it.
std::atomic<int> rc_grpint_shmsync2{0};
// Same pairing for the resource current servers, between C3 and S3.
std::atomic<int> rc_grpint_shmsync3{0};
// Same pairing for the membership records, between rc_gmint_osmshmsyncC and rc_gmint_osmshmsyncS.
std::atomic<int> rc_osmint_shmsync{0};

namespace {

// Reads a fixed-size text field from a peer without relying on a terminator: a field filled to its
// last byte gives N characters.
template <size_t N>
std::string field(const char (&f)[N]) {
    return std::string(f, strnlen(f, N));
}

using Answer = std::vector<uint8_t>;

// Copies the four bytes instead of casting, so the offset needs no alignment. The caller must make
// sure that off + 4 lies inside the answer; sync_client does so by accepting only answers of the
// full expected size.
int32_t load32(const Answer& a, size_t off) {
    int32_t v = 0;
    std::memcpy(&v, a.data() + off, 4);
    return v;
}

// No range check takes place here. It relies on sync_client having matched both the size and the
// count, and on i staying below that count; the pointer lives only as long as the answer.
template <typename Entry>
const Entry* entry_at(const Answer& a, size_t head, int32_t i) {
    return reinterpret_cast<const Entry*>(a.data() + head + static_cast<size_t>(i) * sizeof(Entry));
}

// Gives the number of entries this server expects from its peers. Code 4 from the enumeration is
// accepted as an empty list, so *n becomes 0; other errors leave *n alone.
int count_configured(const char* path, int* n) {
    std::vector<std::string> names;
    int ret = rc_enum_names(path, &names);
    if (ret == RC_ERROR_ALLOC) return ret;
    if (ret != 0 && ret != 4) return RC_ERROR_XML;
    *n = static_cast<int>(names.size());
    return 0;
}

// Holds what differs between the three client sides, so that sync_client can own the peer loop,
// the retry rule and the flag. differ and apply are called only with answers that passed the size
// and count test and may index them freely.
struct SyncSide {
    int subcode;
    size_t head;   // bytes before the entries (the count is the last int of them)
    size_t entry;  // bytes per entry
    bool trace_stat;
    std::function<bool(const Answer&, const Answer&)> differ;
    std::function<int(const Answer&)> apply;
};

// One client side over all online peers with the retry rule. `flag` is set on success.
int sync_client(const SyncSide& side, int entries, std::atomic<int>& flag) {
    RCTR(4, "memory synchronizing...");
    // On a resume nothing is asked or changed, but the flag is still set; otherwise the server
    // side would go on giving empty answers.
    if (rc_resume != 0) {
        RCTR(4, "memory was skipped");
        flag = 1;
        return 0;
    }
    // Every answer must have exactly this size. With a head of 16 and three groups it is 16 plus
    // three entries, so a peer configured with four groups doesn't fit and its answer is ignored.
    size_t expected = side.head + side.entry * static_cast<size_t>(entries);
    std::vector<std::string> servers;
    int ret = rc_enum_names("/root/server", &servers);
    if (ret == RC_ERROR_ALLOC) return ret;
    if (ret != 0 && ret != 4) return RC_ERROR_XML;
    Answer accepted;
    // The counter lives outside the passes, so the limit covers the whole call and the waiting
    // adds up to about five seconds at most.
    for (int retries = 0;;) {
        // A new pass forgets the accepted answer and asks all peers again, since the one accepted
        // earlier may be the side that was out of date.
        accepted.clear();
        bool restart = false;
        for (const std::string& s : servers) {
            if (s == rc_localsrvname) continue;
            int stat = 0;
            ret = shmnm_getnodestat(s.c_str(), &stat);
            if (ret != 0) {
                RCTR(1, "shmnm_getnodestat() failed(%#x).", static_cast<unsigned>(ret));
                return RC_ERROR_SHM;
            }
            if (side.trace_stat)
                RCTR(8, " stat: %s (ret:%#x,stat:%#x)", s.c_str(), static_cast<unsigned>(ret),
                     static_cast<unsigned>(stat));
            // Peers that aren't online are left out. If none is online, nothing is applied and the
            // flag is still set, so the first server of a cluster can start with its own state.
            if (stat != MOX_STATUS_ONLINE) continue;
            RC_TALKDAT req{side.subcode};
            Answer ans(expected, 0);
            int size = static_cast<int>(expected);
            ret = rc_apiclw_rc_talk(s.c_str(), &req, sizeof req, ans.data(), &size);
            // Only a complete answer counts: its count must match the entries its size holds.
            if (ret != 0 || size != static_cast<int>(expected) ||
                load32(ans, side.head - 4) != entries)
                continue;
            // The first complete answer becomes the reference. Even with no entries it holds the
            // head, so an accepted answer is never empty and the test can tell the two cases
            // apart.
            if (accepted.empty()) {
                accepted = std::move(ans);
                continue;
            }
            if (side.differ(accepted, ans)) {
                // The first five disagreements each wait a second and restart the pass. On the
                // sixth, restart stays false, the loop ends and accepted still holds the earlier
                // peer's answer; peers later in the list are not asked any more.
                if (retries < 5) {
                    ++retries;
                    RCTR(4, "retry!");
                    rc_sleep_ms(1000);
                    restart = true;
                }
                break;
            }
            // Both answers agree in all that differ compares, so either would do there; parts that
            // it does not compare are taken from the last peer.
            accepted = std::move(ans);
        }
        if (!restart) break;
    }
    // If apply fails, the flag stays 0 and the error is returned, so this server does not pass on
    // records it has only partly taken over.
    if (!accepted.empty())
        if ((ret = side.apply(accepted)) != 0) return ret;
    RCTR(4, "memory was synchronized");
    flag = 1;
    return 0;
}

// The talk handler's reply buffer grown to the full answer.
int grow(void** odata, int* odatasize, size_t size) {
    // A buffer that is already large enough is kept as it is, with its size unchanged.
    if (static_cast<int>(size) <= *odatasize) return 0;
    // After a failed allocation the caller gets a null pointer and size 0 together, so it can't go
    // on using an address that no longer belongs to the stated size.
    void* p = rc_realloc(*odata, static_cast<int>(size));
    if (p == nullptr) {
        *odata = nullptr;
        *odatasize = 0;
        return RC_ERROR_ALLOC;
    }
    // Only the added part is cleared; the bytes already in the buffer keep their contents. Fields
    // a handler leaves unwritten in the new part therefore read as 0 or as an empty name.
    std::memset(static_cast<uint8_t*>(p) + *odatasize, 0, size - static_cast<size_t>(*odatasize));
    *odata = p;
    *odatasize = static_cast<int>(size);
    return 0;
}

// Pointer and size are reset together. The asking side sees a size other than the expected one and
// skips this server instead of taking zeros for real state.
void empty_answer(void** odata, int* odatasize) {
    std::free(*odata);
    *odata = nullptr;
    *odatasize = 0;
}

// Treats code 4 as an empty list, as the counting on the client side does, so both ends get the
// same number of groups from the same configuration.
int configured_groups(std::vector<std::string>* groups) {
    int ret = rc_enum_names("/root/group", groups);
    if (ret == RC_ERROR_ALLOC) return ret;
    if (ret != 0 && ret != 4) return RC_ERROR_XML;
    return 0;
}

}  // namespace

// Takes over the group current servers together with the ratio, the period and the rest value. The
// head holds ratio at 0, period at 4, rest at 8 and the entry count at 12, and
// rc_gmint_grpshmsyncS fills in the same layout.
int rc_gmint_grpshmsyncC(void) {
    int groups = 0;
    // On a resume the count isn't needed, because sync_client returns before using it.
    if (rc_resume == 0)
        if (int ret = count_configured("/root/group", &groups); ret != 0) return ret;
    SyncSide side;
    side.subcode = RC_TALK_GET_SHM;
    // The lambdas below use a literal 16 for the start of the entries, so this structure has to
    // stay 16 bytes long, with the count as its last int.
    side.head = sizeof(RC_TALKDAT_GET_SHM_OUT);
    side.entry = sizeof(RC_TALKDAT_GRPSRV);
    side.trace_stat = false;
    side.differ = [groups](const Answer& a, const Answer& b) {
        // Ratio and period must agree as well as the entries. The rest value at offset 8 isn't
        // compared, so a difference there alone causes no retry.
        if (load32(a, 0) != load32(b, 0) || load32(a, 4) != load32(b, 4)) return true;
        // Entries are matched by group name, so two peers may list the groups in different order
        // and still agree. A group missing from the other answer counts as a difference. Searching
        // in one direction is enough because both lists have the same length and group names are
        // distinct.
        for (int32_t i = 0; i < groups; ++i) {
            const auto* eb = entry_at<RC_TALKDAT_GRPSRV>(b, 16, i);
            bool found = false;
            for (int32_t j = 0; j < groups && !found; ++j) {
                const auto* ea = entry_at<RC_TALKDAT_GRPSRV>(a, 16, j);
                if (field(ea->grpname) == field(eb->grpname)) {
                    if (field(ea->srvname) != field(eb->srvname)) return true;
                    found = true;
                }
            }
            if (!found) return true;
        }
        return false;
    };
    side.apply = [groups](const Answer& a) {
        for (int32_t i = 0; i < groups; ++i) {
            const auto* e = entry_at<RC_TALKDAT_GRPSRV>(a, 16, i);
            std::string grp = field(e->grpname);
            std::string srv = field(e->srvname);
            // The peer has no statement to make about this group, so the local record stays. An
            // empty name is different and is written.
            if (srv == "???") continue;
            RCTR(8, "shmrm_setgrpsv(%s,%s)", grp.c_str(), srv.c_str());
            if (int ret = shmrm_setgrpsv(grp.c_str(), srv.c_str()); ret != 0) {
                RCTR(1, "shmrm_setgrpsv(%s,%s) failed(%#x).", grp.c_str(), srv.c_str(),
                     static_cast<unsigned>(ret));
                return RC_ERROR_SHM;
            }
        }
        // The rest value and the ratio are set after the group records, so a failure among the
        // groups leaves both untouched.
        if (int ret = shmcm_setrrest(load32(a, 8)); ret != 0) {
            RCTR(1, "shmcm_setrrest() failed(%#x).", static_cast<unsigned>(ret));
            return RC_ERROR_SHM;
        }
        return rc_gmint_setratio(load32(a, 0), load32(a, 4));
    };
    return sync_client(side, groups, rc_grpint_shmsync);
}

// Takes over the group flags. The answer has only the count in front of its entries, so the head
// is 4 bytes and the count sits at offset 0.
int rc_gmint_grpshmsyncC2(void) {
    int groups = 0;
    if (rc_resume == 0)
        if (int ret = count_configured("/root/group", &groups); ret != 0) return ret;
    SyncSide side;
    side.subcode = RC_TALK_GET_SHM2;
    side.head = 4;
    side.entry = sizeof(RC_TALKDAT_GRPFLG);
    side.trace_stat = false;
    side.differ = [groups](const Answer& a, const Answer& b) {
        // Same search by name as for the current servers; here a differing flag or a missing group
        // makes the answers disagree.
        for (int32_t i = 0; i < groups; ++i) {
            const auto* eb = entry_at<RC_TALKDAT_GRPFLG>(b, 4, i);
            bool found = false;
            for (int32_t j = 0; j < groups && !found; ++j) {
                const auto* ea = entry_at<RC_TALKDAT_GRPFLG>(a, 4, j);
                if (field(ea->grpname) == field(eb->grpname)) {
                    if (ea->grpflag != eb->grpflag) return true;
                    found = true;
                }
            }
            if (!found) return true;
        }
        return false;
    };
    side.apply = [groups](const Answer& a) {
        for (int32_t i = 0; i < groups; ++i) {
            const auto* e = entry_at<RC_TALKDAT_GRPFLG>(a, 4, i);
            std::string grp = field(e->grpname);
            RCTR(8, "shmrm_setgrpflag(%s,%d)", grp.c_str(), e->grpflag);
            if (int ret = shmrm_setgrpflag(grp.c_str(), e->grpflag); ret != 0) {
                RCTR(1, "shmrm_setgrpflag(%s,%d) failed(%#x).", grp.c_str(), e->grpflag,
                     static_cast<unsigned>(ret));
                return RC_ERROR_SHM;
            }
        }
        return 0;
    };
    return sync_client(side, groups, rc_grpint_shmsync2);
}

// Takes over the current server of each resource. The count comes from enumerating with an empty
// group name, and rc_gmint_grpshmsyncS3 enumerates in the same way, so equal configurations give
// equal counts.
int rc_gmint_grpshmsyncC3(void) {
    int rscs = 0;
    if (rc_resume == 0) {
        std::vector<std::string> all;
        if (int ret = rc_enum_rsc_names("", &all); ret != 0) return ret;
        rscs = static_cast<int>(all.size());
    }
    SyncSide side;
    side.subcode = RC_TALK_GET_SHM3;
    side.head = 4;
    side.entry = sizeof(RC_TALKDAT_RSCSRV);
    side.trace_stat = true;
    side.differ = [rscs](const Answer& a, const Answer& b) {
        for (int32_t i = 0; i < rscs; ++i) {
            const auto* eb = entry_at<RC_TALKDAT_RSCSRV>(b, 4, i);
            bool found = false;
            for (int32_t j = 0; j < rscs && !found; ++j) {
                const auto* ea = entry_at<RC_TALKDAT_RSCSRV>(a, 4, j);
                if (field(ea->rscname) == field(eb->rscname)) {
                    // The resource name is the key. Group, type and server must all match, so
                    // peers that place the same resource in different groups disagree too.
                    if (field(ea->grpname) != field(eb->grpname) ||
                        field(ea->rsctype) != field(eb->rsctype) ||
                        field(ea->srvname) != field(eb->srvname))
                        return true;
                    found = true;
                }
            }
            if (!found) return true;
        }
        return false;
    };
    side.apply = [rscs](const Answer& a) {
        for (int32_t i = 0; i < rscs; ++i) {
            const auto* e = entry_at<RC_TALKDAT_RSCSRV>(a, 4, i);
            std::string grp = field(e->grpname);
            std::string type = field(e->rsctype);
            std::string name = field(e->rscname);
            std::string srv = field(e->srvname);
            if (srv == "???") continue;
            // An empty name keeps the id at -1, and that value is written, which clears a local
            // record. Names travel in the message instead of ids, and each server looks the id up
            // for itself.
            int id = -1;
            if (!srv.empty())
                if (int ret = rc_gmint_chgsrvid(srv.c_str(), &id); ret != 0) {
                    RCTR(1, "rc_gmint_chgsrvid(%s) failed(%#x).", srv.c_str(),
                         static_cast<unsigned>(ret));
                    return RC_ERROR_SHM;
                }
            RCTR(8, "shmrm_setrscsv(%s,%s,%s,%d)", grp.c_str(), type.c_str(), name.c_str(), id);
            if (int ret = shmrm_setrscsv(grp.c_str(), type.c_str(), name.c_str(), id); ret != 0) {
                RCTR(1, "shmrm_setrscsv(%s) failed(%#x).", name.c_str(),
                     static_cast<unsigned>(ret));
                return RC_ERROR_SHM;
            }
        }
        return 0;
    };
    return sync_client(side, rscs, rc_grpint_shmsync3);
}

// Takes over the membership records. There is no comparison and no retry here: records are stored
// as they arrive, and the first peer that reports the end of its groups finishes the job.
int rc_gmint_osmshmsyncC(void) {
    RCTR(4, "memory synchronizing...");
    if (rc_resume != 0) {
        RCTR(4, "memory was skipped");
        rc_osmint_shmsync = 1;
        return 0;
    }
    int use = 0;
    if (int ret = rc_get_int("/root/cluster/ocw/use", &use); ret != 0) {
        RCTR(2, "xmllib_get_value(%s) failed(%#x).", "/root/cluster/ocw/use",
             static_cast<unsigned>(ret));
        use = 0;
    }
    // With the feature off or its setting unreadable there is nothing to take over, but the flag
    // is still set so that requests from peers are handled.
    if (use == 0) {
        RCTR(4, "memory was skipped(ocwuse is FALSE)");
        rc_osmint_shmsync = 1;
        return 0;
    }
    std::vector<std::string> servers;
    int ret = rc_enum_names("/root/server", &servers);
    if (ret == RC_ERROR_ALLOC) return ret;
    if (ret != 0 && ret != 4) return RC_ERROR_XML;
    // One record for each configured server follows the 4-byte count, so both ends must have the
    // same number of servers for the size to match.
    size_t expected = 4 + sizeof(MOX_OCW_MINFO) * servers.size();
    int maxgrp = 0;
    if ((ret = shmosm_getmaxgrpnum(&maxgrp)) != 0) {
        RCTR(1, "shmosm_getmaxgrpnum() failed(%#x).", static_cast<unsigned>(ret));
        return RC_ERROR_SHM;
    }
    RCTR(4, " srvnum: %d, max process grpnum: %d", static_cast<int>(servers.size()), maxgrp);
    for (const std::string& s : servers) {
        if (s == rc_localsrvname) continue;
        int stat = 0;
        if ((ret = shmnm_getnodestat(s.c_str(), &stat)) != 0) {
            RCTR(1, "shmnm_getnodestat() failed(%#x).", static_cast<unsigned>(ret));
            return RC_ERROR_SHM;
        }
        if (stat != MOX_STATUS_ONLINE) continue;
        int bw = 0;
        // A peer whose flag is 0 or can't be read is passed over and the next one is tried. If no
        // peer is left, the function finishes as synchronized without having stored anything.
        if ((ret = rc_gmint_getbwflg(s.c_str(), &bw)) != 0) {
            RCTR(2, "rc_gmint_getbwflg(%s) failed(%#x).", s.c_str(), static_cast<unsigned>(ret));
            continue;
        }
        if (bw == 0) {
            RCTR(4, " %s: bwflag is FALSE", s.c_str());
            continue;
        }
        RCTR(4, " GET_SHMOSM: from %s", s.c_str());
        // Groups are fetched one slot per request. For a peer with two groups, slots 0 and 1 are
        // stored and slot 2 comes back as RC_ERROR_PARAM, which ends the whole sync with the flag
        // set.
        for (int slot = 0; slot < maxgrp; ++slot) {
            RC_TALKDAT_GET_SHMOSM_IN req{{RC_TALK_GET_SHMOSM}, slot};
            Answer ans(expected, 0);
            int size = static_cast<int>(expected);
            ret = rc_apiclw_rc_talk(s.c_str(), &req, sizeof req, ans.data(), &size);
            if (ret == RC_ERROR_PARAM) {
                RCTR(4, " cur process grpnum: %d", slot);
                RCTR(4, "memory was synchronized");
                rc_osmint_shmsync = 1;
                return 0;
            }
            // Another failure or an incomplete answer ends the function with the flag still 0,
            // unlike the group sides, which go on to the next peer. Slots stored before that stay
            // stored.
            if (ret != 0 || size != static_cast<int>(expected) ||
                load32(ans, 0) != static_cast<int32_t>(servers.size())) {
                RCTR(1, "GET_SHMOSM: failed(%#x).", static_cast<unsigned>(ret));
                return RC_ERROR_API;
            }
            for (size_t i = 0; i < servers.size(); ++i) {
                MOX_OCW_MINFO info;
                // The record is copied out of the byte buffer, which gives it proper alignment and
                // lets the group name be terminated without touching the answer.
                std::memcpy(&info, ans.data() + 4 + i * sizeof info, sizeof info);
                info.grpname[sizeof info.grpname - 1] = '\0';
                if ((ret = rc_gmint_set_ocwminfo(&info)) != 0) {
                    RCTR(1, "rc_gmint_set_ocwminfo(%d) failed(%#x).", static_cast<int>(i),
                         static_cast<unsigned>(ret));
                    return ret;
                }
            }
        }
    }
    RCTR(4, "memory was synchronized");
    rc_osmint_shmsync = 1;
    return 0;
}

// Builds the answer that rc_gmint_grpshmsyncC reads: head of 16 bytes, then one entry for each
// configured group. The buffer belongs to the caller, may be moved by grow and is released by
// empty_answer.
int rc_gmint_grpshmsyncS(void** odata, int* odatasize) {
    if (rc_grpint_shmsync == 0) {
        empty_answer(odata, odatasize);
        return 0;
    }
    std::vector<std::string> groups;
    if (int ret = configured_groups(&groups); ret != 0) return ret;
    // The buffer must be grown before the first write, and out may be taken from *odata only
    // afterwards, because growing can move it.
    if (int ret = grow(odata, odatasize, 16 + sizeof(RC_TALKDAT_GRPSRV) * groups.size()); ret != 0)
        return ret;
    auto* out = static_cast<uint8_t*>(*odata);
    int32_t num = static_cast<int32_t>(groups.size());
    std::memcpy(out + 12, &num, 4);
    for (size_t i = 0; i < groups.size(); ++i) {
        auto* e = reinterpret_cast<RC_TALKDAT_GRPSRV*>(out + 16 + i * sizeof(RC_TALKDAT_GRPSRV));
        cs::copy_field(e->grpname, groups[i].c_str());
        // The name is written straight into the entry. One group that can't be read fails the
        // whole request, since a partly filled list would look complete to the peer.
        if (int ret = shmrm_getgrpsv(groups[i].c_str(), e->srvname); ret != 0) {
            RCTR(1, "shmrm_getgrpsv(%s) failed(%#x).", groups[i].c_str(),
                 static_cast<unsigned>(ret));
            return RC_ERROR_SHM;
        }
    }
    int rest = 0;
    int ratio = 0;
    int period = 0;
    if (int ret = shmcm_getrrest(&rest); ret != 0) {
        RCTR(1, "shmcm_getrrest() failed(%#x).", static_cast<unsigned>(ret));
        return RC_ERROR_SHM;
    }
    if (int ret = shmcm_getratio(&ratio, &period); ret != 0) {
        RCTR(1, "shmcm_getratio() failed(%#x).", static_cast<unsigned>(ret));
        return RC_ERROR_SHM;
    }
    // Ratio, period and rest go to offsets 0, 4 and 8, the places the client side reads them from;
    // changing one side means changing the other.
    std::memcpy(out, &ratio, 4);
    std::memcpy(out + 4, &period, 4);
    std::memcpy(out + 8, &rest, 4);
    return 0;
}

// Counterpart of rc_gmint_grpshmsyncC2, with the count at offset 0 and the entries from offset 4.
int rc_gmint_grpshmsyncS2(void** odata, int* odatasize) {
    if (rc_grpint_shmsync2 == 0) {
        empty_answer(odata, odatasize);
        return 0;
    }
    std::vector<std::string> groups;
    if (int ret = configured_groups(&groups); ret != 0) return ret;
    if (int ret = grow(odata, odatasize, 4 + sizeof(RC_TALKDAT_GRPFLG) * groups.size()); ret != 0)
        return ret;
    auto* out = static_cast<uint8_t*>(*odata);
    int32_t num = static_cast<int32_t>(groups.size());
    std::memcpy(out, &num, 4);
    for (size_t i = 0; i < groups.size(); ++i) {
        auto* e = reinterpret_cast<RC_TALKDAT_GRPFLG*>(out + 4 + i * sizeof(RC_TALKDAT_GRPFLG));
        cs::copy_field(e->grpname, groups[i].c_str());
        // Read into a local int first, so the entry is written only after the read succeeded.
        int flag = 0;
        if (int ret = shmrm_getgrpflag(groups[i].c_str(), &flag); ret != 0) {
            RCTR(1, "shmrm_getgrpflag() failed(%#x).", static_cast<unsigned>(ret));
            return RC_ERROR_SHM;
        }
        e->grpflag = flag;
    }
    return 0;
}

// Counterpart of rc_gmint_grpshmsyncC3. Each record is built from the resource name alone; type,
// group and server are looked up on the way.
int rc_gmint_grpshmsyncS3(void** odata, int* odatasize) {
    if (rc_grpint_shmsync3 == 0) {
        empty_answer(odata, odatasize);
        return 0;
    }
    std::vector<std::string> all;
    if (int ret = rc_enum_rsc_names("", &all); ret != 0) return ret;
    if (int ret = grow(odata, odatasize, 4 + sizeof(RC_TALKDAT_RSCSRV) * all.size()); ret != 0)
        return ret;
    auto* out = static_cast<uint8_t*>(*odata);
    int32_t num = static_cast<int32_t>(all.size());
    std::memcpy(out, &num, 4);
    for (size_t i = 0; i < all.size(); ++i) {
        auto* e = reinterpret_cast<RC_TALKDAT_RSCSRV*>(out + 4 + i * sizeof(RC_TALKDAT_RSCSRV));
        const std::string& name = all[i];
        // This call fills both the type and the group in the entry and has to come first, because
        // the read of the current server below uses them as its key.
        if (int ret = rc_gmint_chgrsctype(name.c_str(), e->rsctype, e->grpname); ret != 0) {
            RCTR(1, "rc_gmint_chgrsctype(%s) failed(%#x).", name.c_str(),
                 static_cast<unsigned>(ret));
            return ret;
        }
        cs::copy_field(e->rscname, name.c_str());
        int id = 0;
        if (int ret = shmrm_getrscsv(e->grpname, e->rsctype, e->rscname, &id); ret != 0) {
            RCTR(1, "shmrm_getrscsv(%s) failed(%#x).", name.c_str(), static_cast<unsigned>(ret));
            return RC_ERROR_SHM;
        }
        if (id == -2) {
            std::strcpy(e->srvname, "???");
        } else if (id != -1) {
            if (int ret = rc_gmint_chgsrvname(id, e->srvname); ret != 0) {
                RCTR(1, "rc_gmint_chgsrvname(%d) failed(%#x).", id, static_cast<unsigned>(ret));
                return RC_ERROR_SHM;
            }
        }
    }
    return 0;
}

// Answers for one group slot at a time with the records of all configured servers; the client
// walks the slots upwards until it gets RC_ERROR_PARAM.
int rc_gmint_osmshmsyncS(int ocwgrpid, void** odata, int* odatasize) {
    if (rc_osmint_shmsync == 0) {
        empty_answer(odata, odatasize);
        return 0;
    }
    char gname[32] = "";
    if (int ret = shmosm_getgname(ocwgrpid, gname); ret != 0) {
        RCTR(1, "shmosm_getgname(%d) failed(%#x).", ocwgrpid, static_cast<unsigned>(ret));
        // Code 17 must be passed on as RC_ERROR_PARAM, because the client takes exactly that as
        // the end of the groups. As RC_ERROR_SHM it would make the peer's sync fail.
        return ret == 17 ? RC_ERROR_PARAM : RC_ERROR_SHM;
    }
    std::vector<std::string> servers;
    int ret = rc_enum_names("/root/server", &servers);
    if (ret == RC_ERROR_ALLOC) return ret;
    if (ret != 0 && ret != 4) return RC_ERROR_XML;
    if ((ret = grow(odata, odatasize, 4 + sizeof(MOX_OCW_MINFO) * servers.size())) != 0) return ret;
    auto* out = static_cast<uint8_t*>(*odata);
    int32_t num = static_cast<int32_t>(servers.size());
    std::memcpy(out, &num, 4);
    for (int i = 0; i < num; ++i) {
        // Zeroed for each server, so no bytes of the previous server's data are sent along in the
        // unused part of a record.
        MOX_OCW_MINFO info{};
        std::memcpy(info.grpname, gname, sizeof info.grpname);
        // The position in the server list serves as the server id and travels in the record, so
        // the receiver stores under svid and does not count for itself.
        info.svid = i;
        if ((ret = shmosm_getmemberid(ocwgrpid, i, &info.mid)) != 0) {
            RCTR(1, "shmosm_getmemberid(%d,%d) failed(%#x).", ocwgrpid, i,
                 static_cast<unsigned>(ret));
            return RC_ERROR_SHM;
        }
        // The size is set before the call and passed by address. Whatever it holds afterwards is
        // sent along and given to shmosm_setpubdata by the receiver; prisize below works the same
        // way with 96.
        info.pubsize = 256;
        if ((ret = shmosm_getpubdata(ocwgrpid, i, info.pubdata, &info.pubsize)) != 0) {
            RCTR(1, "shmosm_getpubdata(%d,%d) failed(%#x).", ocwgrpid, i,
                 static_cast<unsigned>(ret));
            return RC_ERROR_SHM;
        }
        info.prisize = 96;
        if ((ret = shmosm_getpridata(ocwgrpid, i, info.pridata, &info.prisize)) != 0) {
            RCTR(1, "shmosm_getpridata(%d,%d) failed(%#x).", ocwgrpid, i,
                 static_cast<unsigned>(ret));
            return RC_ERROR_SHM;
        }
        std::memcpy(out + 4 + static_cast<size_t>(i) * sizeof info, &info, sizeof info);
    }
    return 0;
}

// Stores one record under the group's name. The slot number of the sender isn't used: the local
// group id comes from shmosm_addgrp, so both servers may number their groups differently.
int rc_gmint_set_ocwminfo(const MOX_OCW_MINFO* p) {
    // One byte more than the 32 used for group names on the sending side, so a name that fills all
    // 32 bytes still ends in a zero.
    char gname[33] = "";
    std::memcpy(gname, p->grpname, sizeof p->grpname);
    int gid = 0;
    int ret = shmosm_addgrp(gname, &gid);
    // Code 14 is accepted like 0, and the calls below use gid in both cases. The client stores one
    // record per server for the same group, so the same name arrives here repeatedly.
    if (ret != 0 && ret != 14) {
        RCTR(1, "shmosm_addgrp(%s) failed(%#x).", gname, static_cast<unsigned>(ret));
        return RC_ERROR_SHM;
    }
    // Member id, public data and private data are written one after the other with no undo, so a
    // failure leaves the earlier parts stored and is reported to the caller.
    if ((ret = shmosm_setmemberid(gid, p->svid, p->mid)) != 0) {
        RCTR(1, "shmosm_setmemverid(%s,%d,%d) failed(%#x).", gname, p->svid, p->mid,
             static_cast<unsigned>(ret));
        return RC_ERROR_SHM;
    }
    if ((ret = shmosm_setpubdata(gid, p->svid, p->pubdata, p->pubsize)) != 0) {
        RCTR(1, "shmosm_setpubdata(%s,%d) failed(%#x).", gname, p->svid,
             static_cast<unsigned>(ret));
        return RC_ERROR_SHM;
    }
    if ((ret = shmosm_setpridata(gid, p->svid, p->pridata, p->prisize)) != 0) {
        RCTR(1, "shmosm_setpridata(%s,%d) failed(%#x).", gname, p->svid,
             static_cast<unsigned>(ret));
        return RC_ERROR_SHM;
    }
    return 0;
}
