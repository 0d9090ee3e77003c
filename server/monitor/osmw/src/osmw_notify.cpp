// The membership notices (member number -2 for this server in every group whose process is
// gone, sent to this server's control daemon, which stores it on every live server) and the
// removal run's clearing of the recorded processes.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "apicl.h"
#include "cs_enum.h"
#include "moxapi.h"
#include "moxipc.h"
#include "moxxml.h"
#include "osmw.h"
#include "shmrm.h"

namespace osmw {

namespace {

// 16 bytes a line, each as two upper-case hex digits and a blank, after two blanks.
void dump_bytes(const char* data, int size) {
    // Twenty bytes give one line of 16 and one of 4; a size of 0 logs nothing.
    for (int off = 0; off < size; off += 16) {
        std::string line = "  ";
        // Room for exactly two digits, the blank and the terminating null.
        char b[4];
        for (int i = off; i < size && i < off + 16; ++i) {
            // Without the cast a byte such as 0xFF could be sign-extended and print as FFFFFFFF,
            // cut to fit the buffer.
            std::snprintf(b, sizeof b, "%02X ", static_cast<unsigned char>(data[i]));
            line += b;
        }
        RESLOG(32, "%s", line.c_str());
    }
}

// The first notice for a process is logged at level 4 and repeats at level 8. check_group() clears
// the bit when the recorded id or path changes, so a new process gets a prominent line again.
void log_notifiedinfo(Slot& slot, int n, const Options& o, const MOX_OCW_MINFO& rec) {
    const bool first = (slot.reported & kReportedNotice) == 0;
    slot.reported |= kReportedNotice;
    RESLOG(first ? 4 : 8,
           "notify failure to skgxnr. (grpname=%s gid=%d(/%d) svid=%d pid=%d pname=%s)",
           rec.grpname, slot.gid, n, o.mysvid, static_cast<int>(slot.pid), slot.pname);
    RESLOG(32, "===== dump ocw member information begin =====");
    RESLOG(32, "  grpname=%s svid=%d mid=%d", rec.grpname, rec.svid, rec.mid);
    RESLOG(32, "  pubsize=%d pubdata=%p", rec.pubsize, static_cast<const void*>(rec.pubdata));
    dump_bytes(rec.pubdata, rec.pubsize);
    RESLOG(32, "  prisize=%d pridata=%p", rec.prisize, static_cast<const void*>(rec.pridata));
    dump_bytes(rec.pridata, rec.prisize);
    RESLOG(32, "===== dump ocw member information end   =====");
}

}  // namespace

// Sends again on each call for as long as a process is gone. The first failure ends the loop, so
// the groups after it get no notice in this call.
int notify_result_skgxnr(const Options& o, std::vector<Slot>& slots, int n,
                         const resmon::MonRes& res) {
    if (n == 0) {
        RESLOG(32, "process group is not exist. skipped.");
        return 0;
    }
    // The merge gives 32 as soon as one group is gone, so any other overall result means that no
    // slot needs a notice.
    if (res.result != kGone && res.result != kSomeGone) {
        RESLOG(32, "process error is not occurred. skipped.");
        return 0;
    }
    for (int i = 0; i < n && i < static_cast<int>(slots.size()); ++i) {
        Slot& slot = slots[static_cast<size_t>(i)];
        if (slot.res.result != kGone && slot.res.result != kSomeGone) continue;
        MOX_OCW_MINFO rec;
        // The zeroes also terminate the group name, since the copy below leaves its last byte
        // untouched.
        std::memset(&rec, 0, sizeof rec);
        char gname[SHMOSM_GNAME_LEN + 1] = {};
        if (int rc = shmosm_getgname(i, gname); rc != 0) {
            RESLOG(1, "shmosm_getgname(%d) failed. (ret=%d)", i, rc);
            return rc;
        }
        std::memcpy(rec.grpname, gname, sizeof rec.grpname - 1);
        rec.svid = o.mysvid;
        rec.mid = -2;
        // Goes in as the room available and comes back as the length of the data, which is why it
        // is set anew before the private data is read.
        int size = sizeof rec.pubdata;
        if (int rc = shmosm_getpubdata(i, o.mysvid, rec.pubdata, &size); rc != 0) {
            RESLOG(1, "shmosm_getpubdata(%d,%d) failed. (ret=%d)", i, o.mysvid, rc);
            return rc;
        }
        rec.pubsize = size;
        size = sizeof rec.pridata;
        if (int rc = shmosm_getpridata(i, o.mysvid, rec.pridata, &size); rc != 0) {
            RESLOG(1, "shmosm_getpridata(%d,%d) failed. (ret=%d)", i, o.mysvid, rc);
            return rc;
        }
        rec.prisize = size;
        if (int rc = apiclw_ocwminfo_set(o.myhostname, &rec, 0); rc != 0) {
            RESLOG(1, "apiclw_ocwminfo_set(%s,%d) failed. (ret=0x%08x)", o.myhostname, i,
                   static_cast<unsigned>(rc));
            return rc;
        }
        // Reached only after the notice was accepted, so a failed attempt does not use up the
        // prominent first log line.
        log_notifiedinfo(slot, n, o, rec);
    }
    return 0;
}

int clear_montarget_if_needed(const Options& o) {
    if (!o.clearmoninfo) return 0;
    const char* path = "/root/monitor/osmw";
    int size = 0;
    // Asks for the needed size with no buffer. The "not enough size" answer is the expected one
    // here; any other code, even 0, ends the clearing with 28.
    if (int rc = xmllib_enum_value(path, nullptr, &size); rc != MOX_XMLERR_NOTENOUGH_SIZE) {
        RESLOG(1, "xmllib_enum_value(%s) failed. (ret=%#x)", path, static_cast<unsigned>(rc));
        return 28;
    }
    if (size <= 0) {
        RESLOG(1, "calloc(1, %d) failed. (err=%d)", size, 12);
        return 28;
    }
    std::vector<char> names;
    if (int rc = cs::read_enumeration(path, &names, &size); rc != 0) {
        RESLOG(1, "xmllib_enum_value(%s) failed(). (ret=%#x)", path, static_cast<unsigned>(rc));
        return 28;
    }
    int active = 0;
    // The names lie in entries of fixed length. The condition asks for a whole entry, so a shorter
    // remainder at the end is not read.
    for (size_t off = 0; off + MOXXML_ENUM_ENTRY_LEN <= static_cast<size_t>(size);
         off += MOXXML_ENUM_ENTRY_LEN) {
        const char* name = names.data() + off;
        int stat = 0;
        // An entry whose status cannot be read is logged and left out of the count, so it does not
        // hold back the clearing.
        if (int rc = shmrm_getmonstat("osmw", name, &stat); rc != 0) {
            RESLOG(2, "shmrm_getmonstat(%s, %s) failed. (ret=%d)", "osmw", name, rc);
            continue;
        }
        // Any status other than these two counts as a monitor still in use. All entries are looked
        // at before deciding, so the log names each monitor that stands in the way.
        if (stat != 2 && stat != 10) {
            RESLOG(4, "%s is in not offline or suspend. (stat=0x%08x).", name,
                   static_cast<unsigned>(stat));
            ++active;
        }
    }
    // Nothing has been changed up to here, so a return of 30 leaves every recorded process as it
    // was.
    if (active > 0) return 30;
    // Covers every possible group, not just those registered now. An id of 0 and an empty path are
    // the values check_group() skips, so a cleared group is no longer checked. A failure in one
    // group does not stop the others.
    for (int gid = 0; gid < o.maxgrpnum; ++gid) {
        if (int rc = shmosm_setpid(gid, 0); rc != 0)
            RESLOG(1, "shmosm_setpid(%d, 0) failed. (ret=%d)", gid, rc);
        if (int rc = shmosm_setpname(gid, ""); rc != 0)
            RESLOG(1, "shmosm_setpname(%d, \"\") failed. (ret=%d)", gid, rc);
    }
    RESLOG(4, "cleared monitor target information(pid, pname).");
    return 0;
}

}  // namespace osmw
