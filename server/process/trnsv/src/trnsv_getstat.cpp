// Status plug-ins: whether a service program of the cluster runs on this server, and the
// status and current server of named groups, resources and monitors as the
// resource-management segment holds them. Each takes its input in network byte order,
// converts it in place, allocates its reply (the caller frees it) and hands it back in
// network byte order. Per-entry failures show in the entry; only a bad input or a failed
// allocation fails the request.
#include <arpa/inet.h>
#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include "cs_run.h"
#include "moxipc.h"
#include "moxlog.h"
#include "moxxml.h"
#include "shmnm.h"
#include "shmrm.h"
#include "stop_failed_mark.h"
#include "trans_getstat.h"
#include "trnsv_getstat.h"

#define GSLOG(level, ...) \
    log_trace(trngetloghdl(), level, __FILE__, __LINE__, __func__, __VA_ARGS__)

namespace {

// type serves as the policy name and as the element name in the path key. path stays empty until
// service_path() first reads it successfully.
struct ServiceRow {
    int serviceid;
    char type[32];
    char path[512];
};

// The row with serviceid 0 ends the search in moxgetsvcstat(), so it must stay last, and 0 cannot
// be used as a real id.
ServiceRow g_services[] = {
    {1, "pm", ""},     {2, "mdagent", ""},   {4, "event", ""},
    {8, "vuvadi", ""}, {16, "webalert", ""}, {0, "", ""},
};
std::mutex g_services_mu;

uint32_t* word_at(void* base, size_t offset) {
    return reinterpret_cast<uint32_t*>(static_cast<char*>(base) + offset);
}

void swap_word(uint32_t* w, bool to_net) {
    *w = to_net ? htonl(*w) : ntohl(*w);
}

// Converts a counted record: the count, then each entry's status and err words.
bool conv_counted(int div, void* data, int size, size_t in_entry, size_t out_entry,
                  size_t status_off) {
    // Rejects a buffer too short to hold the count, before the count is touched.
    if (data == nullptr || size < MOXGETSTAT_COUNT_SIZE) return false;
    uint32_t* count = word_at(data, 0);
    switch (div) {
        case TRNGETSTAT_IN_TO_NBO:
        case TRNGETSTAT_IN_TO_HBO:
            // In a request the count is the one number to convert.
            swap_word(count, div == TRNGETSTAT_IN_TO_NBO);
            return true;
        case TRNGETSTAT_OUT_TO_NBO:
        case TRNGETSTAT_OUT_TO_HBO: {
            const bool to_net = div == TRNGETSTAT_OUT_TO_NBO;
            // The count must be in host order while it bounds the loop: it is converted before the
            // entries on the way in and after them on the way out.
            if (!to_net) swap_word(count, false);
            const uint32_t n = *count;
            // Limits the loop to the entries the buffer really holds: with a count of 5 but room
            // for 3, three entries are converted.
            const size_t room = (static_cast<size_t>(size) - MOXGETSTAT_COUNT_SIZE) / out_entry;
            for (uint32_t i = 0; i < n && i < room; ++i) {
                const size_t at = MOXGETSTAT_COUNT_SIZE + i * out_entry + status_off;
                swap_word(word_at(data, at), to_net);
                // Relies on err lying directly behind status, 4 bytes further on, in each of the
                // reply records.
                swap_word(word_at(data, at + 4), to_net);
            }
            if (to_net) swap_word(count, true);
            return true;
        }
        default:
            (void)in_entry;
            GSLOG(1, "invalid div. (div=%d)", div);
            return false;
    }
}

// Fills a service row's program path once; false when the policy cannot be read.
bool service_path(ServiceRow& row, std::string* path) {
    // Held through the policy read as well, so two first requests cannot fill the same row at
    // once. The caller gets a copy of the path and needs no lock to use it.
    std::lock_guard lk(g_services_mu);
    if (row.path[0] == '\0') {
        if (xmllib_init("trnsv") != 0) return false;
        bool ok = false;
        if (xmllib_load_policy(row.type) == 0) {
            char key[64];
            std::snprintf(key, sizeof key, "/root/%s/path", row.type);
            char value[512] = {};
            // One byte less than the buffer, which is zeroed, so the value keeps a terminator.
            int size = sizeof value - 1;
            ok = xmllib_get_value(key, MOXXML_VALUE_STRING, value, &size) == 0 && value[0] != '\0';
            if (ok) std::memcpy(row.path, value, sizeof row.path);
            xmllib_unload_policy(row.type);
        }
        xmllib_term();
        // A failure is not remembered: row.path is still empty, and the next request reads the
        // policy again.
        if (!ok) return false;
    }
    *path = row.path;
    return true;
}

// Accepts a name made up wholly of a positive decimal number: "123" passes, while "12a" stops
// before its end, "-5" fails the sign test and a number too large for int fails in from_chars.
bool decimal_pid(const char* name, int* pid) {
    const std::string_view s(name);
    if (s.empty()) return false;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *pid);
    return ec == std::errc() && p == s.data() + s.size() && *pid > 0;
}

// Input of a counted request: null when it is not long enough for its count.
uint32_t counted_input(void* idata, int isize, size_t entry, const char* what) {
    // Converts the count within the caller's buffer, so call it once per request: on a
    // little-endian machine a second call would swap it back. isize must already be known to cover
    // the count.
    auto* count = word_at(idata, 0);
    *count = ntohl(*count);
    const uint32_t n = *count;
    // The product is formed in 64 bits, so a huge count cannot wrap round and pass. Three entries
    // of 32 bytes need MOXGETSTAT_COUNT_SIZE + 96 bytes; one byte less is refused.
    if (n == 0 || static_cast<unsigned long long>(n) * entry + MOXGETSTAT_COUNT_SIZE >
                      static_cast<unsigned long long>(isize)) {
        GSLOG(1, "no idata. (%s=%u isize=%d)", what, n, isize);
        return 0;
    }
    return n;
}

// Reads 31 bytes whatever the length of the name, so src must be a full name field and not a short
// string. The terminator is forced, which makes an unterminated name from the wire usable as a C
// string.
void copy_name(char* dst, const char* src) {
    std::memcpy(dst, src, 31);
    dst[31] = '\0';
}

// Zeroed memory, so fields that no lookup fills go out as zeros and not as old heap contents. It
// comes from calloc(), so the caller must release it with free().
void* reply_block(size_t size) {
    void* out = std::calloc(1, size);
    if (out == nullptr) GSLOG(1, "calloc() failed. (err=%d)", errno);
    return out;
}

// Runs before anything is converted or allocated, so a refused request leaves its input unchanged
// and nothing to free.
bool reply_addresses(void* idata, int isize, void** odata, int* osize) {
    if (idata == nullptr || isize < MOXGETSTAT_COUNT_SIZE) {
        GSLOG(1, "invalid idata. (%p %d)", idata, isize);
        return false;
    }
    if (odata == nullptr || osize == nullptr) {
        GSLOG(1, "invalid odata. (%p %p)", static_cast<void*>(odata), static_cast<void*>(osize));
        return false;
    }
    return true;
}

}  // namespace

// Returns the first matching pid, 0 when there is none and -1 when /proc cannot be opened. Both
// inspath and path must occur somewhere in the executable's path, so an equally named program
// installed elsewhere does not match.
int trngetsvcstat_getpid(const char* inspath, const char* path) {
    DIR* dir = opendir("/proc");
    if (dir == nullptr) {
        GSLOG(1, "opendir() failed. (path=%s errno=%d)", "/proc", errno);
        return -1;
    }
    int found = 0;
    while (dirent* e = readdir(dir)) {
        int pid = 0;
        if (e->d_type != DT_DIR || !decimal_pid(e->d_name, &pid)) continue;
        // Only the first 1023 bytes of the program are matched, as always.
        const std::string exe = cs::process_exe(pid).substr(0, 1023);
        // Empty when the executable cannot be told, as for a kernel thread or a process that ended
        // after the directory was read.
        if (exe.empty()) continue;
        if (std::strstr(exe.c_str(), inspath) != nullptr &&
            std::strstr(exe.c_str(), path) != nullptr) {
            GSLOG(4, "pid->%d", pid);
            found = pid;
            break;
        }
    }
    closedir(dir);
    return found;
}

// A request has one word to convert and a reply two. A buffer too short for them is left as it is,
// without a log line.
void trngetsvcstat_conv_byteorder(int div, void* data, int size) {
    if (data == nullptr) return;
    switch (div) {
        case TRNGETSTAT_IN_TO_NBO:
        case TRNGETSTAT_IN_TO_HBO:
            if (size >= 4) swap_word(word_at(data, 0), div == TRNGETSTAT_IN_TO_NBO);
            break;
        case TRNGETSTAT_OUT_TO_NBO:
        case TRNGETSTAT_OUT_TO_HBO:
            if (size >= 8) {
                swap_word(word_at(data, 0), div == TRNGETSTAT_OUT_TO_NBO);
                swap_word(word_at(data, 4), div == TRNGETSTAT_OUT_TO_NBO);
            }
            break;
        default:
            GSLOG(1, "invalid div. (div=%d)", div);
    }
}

// The three counted converters differ just in record size and in where status lies; they drop the
// result of conv_counted(), so a buffer that is too short goes unreported.
void trngetgrpstat_conv_byteorder(int div, void* data, int size) {
    conv_counted(div, data, size, 32, sizeof(MOXGETGRPST), offsetof(MOXGETGRPST, status));
}
void trngetrscstat_conv_byteorder(int div, void* data, int size) {
    conv_counted(div, data, size, sizeof(MOXGETRSCST_IN_INFO), sizeof(MOXGETRSCST),
                 offsetof(MOXGETRSCST, status));
}
void trngetmonstat_conv_byteorder(int div, void* data, int size) {
    conv_counted(div, data, size, sizeof(MOXGETMONST_IN_INFO), sizeof(MOXGETMONST),
                 offsetof(MOXGETMONST, status));
}

namespace {

// The failed stop's resource lines of the mark, bounded: the mark is a local file, but its
// lines go on the wire.
std::string failed_resources() {
    constexpr size_t kMost = 4096;
    std::string text;
    // The e flag closes the file on exec, so a command started by another thread meanwhile does
    // not inherit it.
    if (FILE* f = std::fopen(mox::stop_failed_mark(trngetinspath()).c_str(), "re")) {
        // The extra byte shows whether the file is larger than the limit: 4096 bytes are used,
        // while a read of 4097 drops the text whole instead of cutting it within a line.
        char buf[kMost + 1];
        const size_t n = std::fread(buf, 1, sizeof buf, f);
        std::fclose(f);
        if (n <= kMost) text.assign(buf, n);
    }
    return mox::stop_failed_resources(text);
}

}  // namespace

// Returns 1 for bad addresses and 3 for a failed allocation; other failures return 0 and show in
// errcode. servicestatus starts as 9 and keeps that value unless the process search comes to an
// answer.
int moxgetsvcstat(void* idata, int isize, void** odata, int* osize) {
    if (!reply_addresses(idata, isize, odata, osize)) return 1;
    auto* in = static_cast<MOXGETSVCST_IN_PARAM*>(idata);
    trngetsvcstat_conv_byteorder(TRNGETSTAT_IN_TO_HBO, in, isize);
    auto* out = static_cast<MOXGETSVCST_OUT_PARAM*>(reply_block(sizeof(MOXGETSVCST_OUT_PARAM)));
    if (out == nullptr) return 3;
    out->servicestatus = 9;
    out->errcode = 0;
    std::string resources;
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) != 0) {
        out->errcode = MOXGETSVCST_ERR_INTERNAL;
    } else {
        // Cuts the domain off for the node lookup: "node1.example.com" becomes "node1".
        if (char* dot = std::strchr(host, '.'); dot != nullptr) *dot = '\0';
        ServiceRow* row = g_services;
        while (row->serviceid != 0 && static_cast<uint32_t>(row->serviceid) != in->serviceid) ++row;
        std::string path;
        // The search has reached the closing row, so the requested id is unknown; a requested id
        // of 0 ends here too.
        if (row->serviceid == 0) {
            GSLOG(1, "invalid serviceid. (serviceid=%#x)", in->serviceid);
            out->errcode = MOXGETSVCST_ERR_SERVICE;
        } else if (!service_path(*row, &path)) {
            out->errcode = MOXGETSVCST_ERR_INTERNAL;
        } else {
            bool online = false;
            // The node state is asked for service 1 alone. If the segment cannot be attached,
            // online stays false and the process search still goes ahead.
            if (row->serviceid == 1 && shmnm_attach() == 0) {
                int st = 0;
                if (shmnm_getnodestat(host, &st) != 0)
                    out->errcode = MOXGETSVCST_ERR_INTERNAL;
                else
                    online = st == 1;
                if (int rc = shmnm_detach(); rc != 0)
                    GSLOG(1, "shmnm_detach() failed. (ret=%d)", rc);
            }
            const int pid = trngetsvcstat_getpid(trngetinspath(), path.c_str());
            if (pid < 0) {
                out->servicestatus = 9;
                out->errcode = MOXGETSVCST_ERR_SEARCH;
            } else if (pid > 0) {
                out->servicestatus = 1;
            } else {
                // No process was found. Service 1 still gets 10 if its node counts as online,
                // otherwise the status is 2; the other services get 2.
                out->servicestatus = row->serviceid == 1 && online ? 10 : 2;
                // The mark is looked at just when service 1 is reported as 2, so a mark left
                // behind does not affect the answer for a running service.
                if (out->servicestatus == 2 && row->serviceid == 1 &&
                    access(mox::stop_failed_mark(trngetinspath()).c_str(), F_OK) == 0) {
                    out->errcode = MOXGETSVCST_ERR_STOPFAILED;
                    resources = failed_resources();
                }
            }
        }
    }
    GSLOG(4, "status->%#x/%#x", out->servicestatus, out->errcode);
    // Must come after the last use of the fields in host order; the resource text added below is
    // bytes and needs no conversion.
    trngetsvcstat_conv_byteorder(TRNGETSTAT_OUT_TO_NBO, out, sizeof *out);
    *odata = out;
    *osize = sizeof *out;
    if (!resources.empty()) {
        // After the record, where a client that reads the record only never looks.
        void* longer = std::realloc(out, sizeof *out + resources.size());
        // A failed realloc() leaves the old block valid, and odata and osize already describe it,
        // so the reply goes out without the resource lines.
        if (longer == nullptr) return 0;
        std::memcpy(static_cast<char*>(longer) + sizeof *out, resources.data(), resources.size());
        *odata = longer;
        *osize = static_cast<int>(sizeof *out + resources.size());
    }
    return 0;
}

namespace {

// The one procedure of the three record kinds: Entry is the reply record, In the request
// entry, lookup fills one reply entry and returns the first failing call's code.
template <typename Entry, typename In, typename Fill, typename Lookup>
int counted_status(void* idata, int isize, void** odata, int* osize, const char* what, Fill fill,
                   Lookup lookup, void (*conv)(int, void*, int)) {
    if (!reply_addresses(idata, isize, odata, osize)) return 1;
    const uint32_t n = counted_input(idata, isize, sizeof(In), what);
    if (n == 0) return 1;
    // n is bounded by the request length at this point, so the size of the reply is bounded as
    // well.
    const size_t size = MOXGETSTAT_COUNT_SIZE + static_cast<size_t>(n) * sizeof(Entry);
    void* out = reply_block(size);
    if (out == nullptr) return 3;
    *word_at(out, 0) = n;
    auto* entries = reinterpret_cast<Entry*>(static_cast<char*>(out) + MOXGETSTAT_COUNT_SIZE);
    const auto* ins =
        reinterpret_cast<const In*>(static_cast<const char*>(idata) + MOXGETSTAT_COUNT_SIZE);
    for (uint32_t i = 0; i < n; ++i) {
        In copy;
        // Copied bytewise, so the entry in the request buffer need not be aligned for In.
        std::memcpy(&copy, &ins[i], sizeof copy);
        fill(entries[i], copy);
        // Set ahead of the attach, so that if it fails each entry still carries its names with
        // status 9 and err 0, and the request itself succeeds.
        entries[i].status = 9;
        entries[i].err = 0;
    }
    if (int rc = shmrm_attach(); rc != 0) {
        GSLOG(1, "shmrm_attach() failed. (ret=%d)", rc);
    } else {
        for (uint32_t i = 0; i < n; ++i) {
            if (lookup(entries[i]) != 0) {
                // Resets the status because the lookup may have stored one before its second call
                // failed, as with a group whose current server cannot be read.
                entries[i].status = 9;
                entries[i].err = MOXGETSTAT_ERR_LOOKUP;
            }
        }
        if (int drc = shmrm_detach(); drc != 0) GSLOG(1, "shmrm_detach() failed. (ret=%d)", drc);
    }
    conv(TRNGETSTAT_OUT_TO_NBO, out, static_cast<int>(size));
    *odata = out;
    *osize = static_cast<int>(size);
    return 0;
}

// Request entry of the group status: a bare 32-byte name, the size that counted_input() multiplies
// by the count.
struct GroupName {
    char name[32];
};

}  // namespace

// The status is read before the current server, and a failure of either makes the whole entry a
// failed one.
int moxgetgrpstat(void* idata, int isize, void** odata, int* osize) {
    return counted_status<MOXGETGRPST, GroupName>(
        idata, isize, odata, osize, "grpnum",
        [](MOXGETGRPST& e, const GroupName& in) { copy_name(e.name, in.name); },
        [](MOXGETGRPST& e) {
            int st = 0;
            int rc = shmrm_getgrpstat(e.name, &st);
            if (rc != 0) {
                GSLOG(1, "shmrm_getgrpstat() failed. (ret=%d name=%s)", rc, e.name);
                return rc;
            }
            e.status = st;
            rc = shmrm_getgrpsv(e.name, e.current);
            if (rc != 0) GSLOG(1, "shmrm_getgrpsv() failed. (ret=%d name=%s)", rc, e.name);
            return rc;
        },
        trngetgrpstat_conv_byteorder);
}

int moxgetrscstat(void* idata, int isize, void** odata, int* osize) {
    return counted_status<MOXGETRSCST, MOXGETRSCST_IN_INFO>(
        idata, isize, odata, osize, "rscnum",
        [](MOXGETRSCST& e, const MOXGETRSCST_IN_INFO& in) {
            copy_name(e.grpname, in.grpname);
            copy_name(e.rsctype, in.rsctype);
            copy_name(e.rscname, in.rscname);
        },
        [](MOXGETRSCST& e) {
            int st = 0;
            int rc = shmrm_getrscstat(e.grpname, e.rsctype, e.rscname, &st);
            if (rc != 0) {
                GSLOG(1, "shmrm_getrscstat() failed. (ret=%d group=%s type=%s name=%s)", rc,
                      e.grpname, e.rsctype, e.rscname);
                return rc;
            }
            e.status = st;
            // The current server is that of the resource's group, looked up by grpname.
            rc = shmrm_getgrpsv(e.grpname, e.current);
            if (rc != 0) GSLOG(1, "shmrm_getgrpsv() failed. (ret=%d name=%s)", rc, e.grpname);
            return rc;
        },
        trngetrscstat_conv_byteorder);
}

// Unlike the other two this makes a single lookup; no current server is read for a monitor.
int moxgetmonstat(void* idata, int isize, void** odata, int* osize) {
    return counted_status<MOXGETMONST, MOXGETMONST_IN_INFO>(
        idata, isize, odata, osize, "monnum",
        [](MOXGETMONST& e, const MOXGETMONST_IN_INFO& in) {
            copy_name(e.montype, in.montype);
            copy_name(e.monname, in.monname);
        },
        [](MOXGETMONST& e) {
            int st = 0;
            int rc = shmrm_getmonstat(e.montype, e.monname, &st);
            if (rc != 0) {
                GSLOG(1, "shmrm_getmonstat() failed. (ret=%d type=%s name=%s)", rc, e.montype,
                      e.monname);
                return rc;
            }
            e.status = st;
            return 0;
        },
        trngetmonstat_conv_byteorder);
}
