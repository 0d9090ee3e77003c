// Readers shared by the cluster pages: the server a group runs on, and the server, group
// and monitor lists with their per-server states, filled into tables the caller owns.
// Counts come from the sizes the API returned and are clamped to the caller's room.
#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "apicl.h"
#include "pages.h"

#include "cs_text.h"
namespace {

// Byte offset at which the per-server state words begin in the answers of apicl_grpstat_srv_get
// and apicl_monstat_srv_get_ex. A word takes 4 bytes, so a buffer for 3 servers is 532 + 4 * 3 =
// 544 bytes.
constexpr int kStatHead = 532;

// Compares whole values, not bits: 4 and 0x10001 are accepted, 5 and 0x10003 are not.
bool running_state(uint32_t s) {
    return s == 1 || s == 4 || s == 0x10001 || s == 0x10002;
}

// Names of an enumeration, clamped to what was returned and what the table holds.
int names_count(int size, int max) {
    // The division drops a partial record at the end. The inner max keeps the upper bound from
    // falling below 0, since std::clamp is undefined when its bounds are reversed.
    return std::clamp(size / kNameSize, 0, std::max(max, 0));
}

// Groups and monitors differ only in their calls and log lines.
int name_stat_list(void* h, MOX_WM_NAME_COMMENT_STAT* table, int* count, bool monitors) {
    int max = monitors ? g_conf.monmaxnum : g_conf.grpmaxnum;
    *count = 0;
    // One element at least, so data() points at real storage even when the configured limit is 0;
    // the size passed to the API is still computed from the limit itself.
    std::vector<MOX_NAME> names(static_cast<size_t>(std::max(max, 1)));
    int size = max * kNameSize;
    int rc = monitors ? apicl_mon_enum(h, nullptr, names.data(), &size)
                      : apicl_grp_enum(h, nullptr, names.data(), &size);
    if (rc != 0) {
        if (monitors)
            WLOG(1, "apicl_mon_enum error!errorcode:%d. buffer size:%d.", rc, size);
        else
            WLOG(1, "apicl_grp_enum error. erroNO:%d!buffer size:%d.", rc, size);
        return -1;
    }
    int n = names_count(size, max);
    int words = std::max(g_conf.srvmaxnum, 0);
    // Sized once for the configured server limit and reused for every name in the loop.
    std::vector<char> buf(static_cast<size_t>(kStatHead + 4 * words));
    for (int i = 0; i < n; ++i) {
        // The buffer and bsize are both reset per name, because the previous call left its own
        // states in the one and its returned length in the other.
        std::fill(buf.begin(), buf.end(), 0);
        int bsize = static_cast<int>(buf.size());
        std::string name = fld(names[i].name);
        rc = monitors
                 ? apicl_monstat_srv_get_ex(h, name.c_str(),
                                            reinterpret_cast<MOX_MONSRV_STAT*>(buf.data()), &bsize)
                 : apicl_grpstat_srv_get(h, name.c_str(),
                                         reinterpret_cast<MOX_GRPSRV_STAT*>(buf.data()), &bsize);
        if (rc != 0) {
            if (monitors)
                WLOG(1, "apicl_monstat_srv_get_ex  for %s error. errorcode:%d. buffer size:%d.",
                     name.c_str(), rc, bsize);
            else
                WLOG(1, "apicl_grpstat_srv_get for %s error. erroNO:%d. buffer size:%d.",
                     name.c_str(), rc, bsize);
            // Rows filled before the failure stay valid: when the third name fails, *count is 2
            // and the result is -1.
            return -1;
        }
        MOX_WM_NAME_COMMENT_STAT& e = table[i];
        cs::copy_field(e.name, name);
        cs::copy_field(e.comment, fld(names[i].comment));
        // Whole state words after the head that lie inside the buffer. With bsize 540 this is (540
        // - 532) / 4 = 2; an answer shorter than the head gives a negative number, which becomes
        // 0.
        int got =
            std::clamp((std::min(bsize, static_cast<int>(buf.size())) - kStatHead) / 4, 0, words);
        // Clears the full row first, so servers the answer did not cover read as 0. The row must
        // have room for srvmaxnum words, which NameStatTable provides.
        std::fill(e.lpstatlist, e.lpstatlist + words, 0);
        std::memcpy(e.lpstatlist, buf.data() + kStatHead, static_cast<size_t>(got) * 4);
        *count = i + 1;
    }
    return 0;
}

}  // namespace

// Gives all rows one shared block of state words, srvmaxnum per row: with 4 servers, row 2 starts
// at word 8. The row pointers hold only while words is not reallocated, and name_stat_list writes
// srvmaxnum words per row, so that setting must not grow between building the table and filling
// it.
NameStatTable::NameStatTable(int entries)
    : rows(static_cast<size_t>(std::max(entries, 0))),
      words(static_cast<size_t>(std::max(entries, 0)) *
            static_cast<size_t>(std::max(g_conf.srvmaxnum, 0))) {
    for (size_t i = 0; i < rows.size(); ++i)
        rows[i].lpstatlist = words.data() + i * static_cast<size_t>(std::max(g_conf.srvmaxnum, 0));
}

// Lists the servers, reads the group's states, then asks for each server's index to find its
// state. Returns 0 with the name in out_server (256 bytes), 1 when no server is in a running
// state, -1 when the host name or connection fails, and otherwise the API's own code.
int get_csrv(const char* grpname, char* out_server) {
    char host[256] = {};
    if (get_hostname(host, sizeof host) < 0) return -1;
    ApiConnection c;
    int rc = apicl_connect(host, &c.h);
    if (rc != 0) {
        // Leaves nothing for ApiConnection::close() to hand to apicl_close after a failed connect.
        c.h = nullptr;
        return -1;
    }
    int max = std::max(g_conf.srvmaxnum, 1);
    std::vector<MOX_NAME> servers(static_cast<size_t>(max));
    int size = max * kNameSize;
    rc = apicl_srv_enum(c.h, servers.data(), &size);
    if (rc != 0) return rc;
    int nsrv = names_count(size, max);
    // Room for the servers actually listed; the configured limit stands in when the list came back
    // empty.
    int words = nsrv > 0 ? nsrv : max;
    std::vector<char> stat(static_cast<size_t>(kStatHead + 4 * words));
    int ssize = static_cast<int>(stat.size());
    rc = apicl_grpstat_srv_get(c.h, grpname, reinterpret_cast<MOX_GRPSRV_STAT*>(stat.data()),
                               &ssize);
    if (rc != 0) {
        WLOG(1, "apicl_grpstat_srv_get(%p,%.80s..) getinfo failed.errcode=0x%0x", c.h, grpname, rc);
        return rc;
    }
    // Clamped to 0 or more before the cast, so a short answer cannot turn into a huge unsigned
    // count. For 3 servers and a full 544-byte answer this is 3.
    unsigned nstate = static_cast<unsigned>(
        std::clamp((std::min(ssize, static_cast<int>(stat.size())) - kStatHead) / 4, 0, words));
    // Copies the word out of the byte buffer instead of casting the pointer. It does no range
    // check, so the caller must first make sure that i is below nstate.
    auto state = [&](unsigned i) {
        uint32_t v;
        std::memcpy(&v, stat.data() + kStatHead + 4 * i, 4);
        return v;
    };
    // One record followed by room for as many device entries as both device limits together allow.
    std::vector<char> info(
        sizeof(MOX_SRV_INFO_EX) +
        static_cast<size_t>(std::max(g_conf.nprmaxnum, 0) + std::max(g_conf.hbrmaxnum, 0)) *
            sizeof(MOX_DEV_INFO));
    for (int i = 0; i < nsrv; ++i) {
        std::string name = fld(servers[i].name);
        std::fill(info.begin(), info.end(), 0);
        int isize = static_cast<int>(info.size());
        auto* rec = reinterpret_cast<MOX_SRV_INFO_EX*>(info.data());
        rc = apicl_srvinfo_get_ex(c.h, name.c_str(), rec, &isize);
        if (rc != 0) return rc;
        // The state is chosen by the index in the server's own record, not by its position i in
        // the list. An index past the returned states skips this server and the search goes on,
        // whereas a failed info call above ends it.
        if (rec->index >= nstate) {
            WLOG(2, "index too big.[index=%d]>[grp stat array length=%d]",
                 static_cast<int>(rec->index), static_cast<int>(nstate));
            continue;
        }
        if (running_state(state(rec->index))) {
            cs::copy_field(out_server, 256, name);
            return 0;
        }
    }
    return 1;
}

// Fetches all states in one call, then asks for each server's info to learn its vmflag. The table
// needs room for srvmaxnum rows; after a failure midway, *count covers the rows already complete.
int get_srvlist_info(void* h, MOX_WM_SRVMAININFO* table, int* count) {
    *count = 0;
    int max = std::max(g_conf.srvmaxnum, 0);
    std::vector<char> buf(sizeof(MOX_ALLSRV_STAT_EX) + static_cast<size_t>(max) * 544);
    int size = static_cast<int>(buf.size());
    int rc = apicl_srvstat_all_get_ex(h, reinterpret_cast<MOX_ALLSRV_STAT_EX*>(buf.data()), &size);
    if (rc != 0) {
        WLOG(1, "apicl_srvstat_all_get_ex error.errorno:%d. buffer size:%d.", rc, size);
        return -1;
    }
    // The answer is a 28-byte head and 544-byte records: 1116 bytes give (1116 - 28) / 544 = 2
    // rows.
    int n = std::clamp((std::min(size, static_cast<int>(buf.size())) - 28) / 544, 0, max);
    for (int i = 0; i < n; ++i) {
        MOX_SRV_STAT_EX row;
        std::memcpy(&row, buf.data() + 28 + 544 * i, sizeof row);
        std::string name = fld(row.name);
        std::vector<char> info;
        rc = read_sized(info, [&](void* b, int* s) {
            return apicl_srvinfo_get_ex(h, name.c_str(), static_cast<MOX_SRV_INFO_EX*>(b), s);
        });
        // vmflag is read from the fixed record below, so an answer shorter than that record counts
        // as a failure.
        if (rc != 0 || info.size() < sizeof(MOX_SRV_INFO_EX)) return -1;
        MOX_WM_SRVMAININFO& e = table[i];
        cs::copy_field(e.name, name);
        e.stat = row.stat2;
        e.vmserverflag = reinterpret_cast<MOX_SRV_INFO_EX*>(info.data())->vmflag != 0 ? 12 : 11;
        *count = i + 1;
    }
    WLOG(32, "get servers' info success. server count:%d.", n);
    return 0;
}

// Needs up to grpmaxnum rows whose lpstatlist is already set, as NameStatTable leaves them.
int get_grplist_info(void* h, MOX_WM_NAME_COMMENT_STAT* table, int* count) {
    return name_stat_list(h, table, count, false);
}

int get_monlist_info(void* h, MOX_WM_NAME_COMMENT_STAT* table, int* count) {
    return name_stat_list(h, table, count, true);
}

// Clearing the handle makes a second call do nothing.
void ApiConnection::close() {
    if (h) apicl_close(h);
    h = nullptr;
}

void appendf(std::string& s, const char* format, ...) {
    char small[1200];
    va_list ap;
    va_start(ap, format);
    int n = std::vsnprintf(small, sizeof small, format, ap);
    va_end(ap);
    if (n < 0) return;
    // The terminating NUL needs a byte too: 1199 characters fit the stack buffer, 1200 take the
    // second pass with an exactly sized one.
    if (static_cast<size_t>(n) < sizeof small) {
        s.append(small, static_cast<size_t>(n));
        return;
    }
    std::vector<char> big(static_cast<size_t>(n) + 1);
    // The first vsnprintf used up the argument list, so it has to be started again.
    va_start(ap, format);
    std::vsnprintf(big.data(), big.size(), format, ap);
    va_end(ap);
    s.append(big.data(), static_cast<size_t>(n));
}

void trace_answer(const char* name, const char* text, int len) {
    WLOG(4, "%sJS : len=%d", name, len);
    // Logs in pieces of at most 441 bytes: a length of 1000 gives 441, 441 and 118. The precision
    // bounds each read, so the text needs no NUL at its end.
    for (int at = 0; at < len; at += 441) WLOG(4, "%.*s", std::min(441, len - at), text + at);
}
