// The heartbeat and network-partition pages: one resource as one server sees it (its
// state there and on every server, the device that server uses for it) and, for a ping
// partition, its ping settings and target addresses. Single failed reads become comment
// lines and -1 values; the answer goes on.
#include <strings.h>

#include <cstdio>

#include "answer.h"
#include "apicl.h"
#include "pages.h"
#include "property_lines.h"

namespace {

// The buffer is sized for srvmaxnum names, and the call gets that size in bytes. A failure leaves
// a comment line in `text`, puts 1 in *code when the caller passed one, and returns an empty list;
// callers then take the word count from srvmaxnum.
std::vector<std::string> enumerate_servers(void* h, std::string& text, int* code) {
    int max = std::max(g_conf.srvmaxnum, 0);
    std::vector<MOX_NAME> names(static_cast<size_t>(std::max(max, 1)));
    int size = max * kNameSize;
    int rc = apicl_srv_enum(h, names.data(), &size);
    std::vector<std::string> out;
    if (rc != 0) {
        appendf(text, "//apicl_srv_enum failed(),errorcode=0x%0x\n", static_cast<unsigned>(rc));
        if (code) *code = 1;
        return out;
    }
    // `size` now holds the bytes the call reports. Clamping the count to `max` keeps the loop
    // inside `names`: a report of five names with srvmaxnum at 3 yields three.
    for (int i = 0; i < std::clamp(size / kNameSize, 0, max); ++i)
        out.push_back(fld(names[static_cast<size_t>(i)].name));
    return out;
}

// Status words of a per-server status record of `head` bytes, as the named server reports
// them; `color` stays -1 when the query fails.
template <typename Record, typename Query>
std::vector<uint32_t> status_words(size_t words, int* color, Query query) {
    std::vector<char> buf(sizeof(Record) + 4 * words);
    int size = static_cast<int>(buf.size());
    *color = -1;
    int rc = query(reinterpret_cast<Record*>(buf.data()), &size);
    if (rc != 0) return {};
    *color = static_cast<int>(reinterpret_cast<Record*>(buf.data())->color);
    // Only words that were reported are returned. With room for four words and a reported size of
    // sizeof(Record) + 8, n is 2; a size shorter than the record gives 0. The caller therefore has
    // to check an index against the result's size, not against the number of servers.
    size_t n = std::min(
        words, static_cast<size_t>(std::max(0, (std::min(size, static_cast<int>(buf.size())) -
                                                static_cast<int>(sizeof(Record))) /
                                                   4)));
    std::vector<uint32_t> out(n);
    if (n > 0) std::memcpy(out.data(), buf.data() + sizeof(Record), 4 * n);
    return out;
}

int read_srvinfo(void* h, const std::string& server, std::vector<char>& info) {
    int rc = read_sized(info, [&](void* b, int* s) {
        return apicl_srvinfo_get_ex(h, server.c_str(), static_cast<MOX_SRV_INFO_EX*>(b), s);
    });
    // A short record is turned into a failure here, so on 0 callers may read the fields of
    // MOX_SRV_INFO_EX and pass `info` to devices_of, whose size subtraction would otherwise wrap.
    if (rc == 0 && info.size() < sizeof(MOX_SRV_INFO_EX)) rc = -1;
    return rc;
}

// The "Servers" lines: each server's word at its index; `ping` picks that page's comments.
void server_lines(void* h, const std::vector<std::string>& servers,
                  const std::vector<uint32_t>& words, bool ping, std::string& text) {
    text += count_line("Servers.Length", static_cast<int>(servers.size()),
                       ping ? kFillPing : kFillRscDiff);
    for (size_t i = 0; i < servers.size(); ++i) {
        std::vector<char> info;
        // -1 stays when the server's information can't be read or its index has no word. The
        // Servers line is written in either case, so the lines agree with the announced length.
        int value = -1;
        int rc = read_srvinfo(h, servers[i], info);
        if (rc != 0) {
            if (ping)
                appendf(text, "//apicl_srvinfo_get_ex(%p,%.80s) failed.errorcode=0x%0x\n",
                        static_cast<void*>(nullptr), servers[i].c_str(), static_cast<unsigned>(rc));
            else
                appendf(text, "//apicl_srvinfo_get(%#x,%.80s) failed.errorcode=0x%0x\n", 0u,
                        servers[i].c_str(), static_cast<unsigned>(rc));
        } else {
            // The word is picked by the index in the server's own record, not by its place in the
            // enumeration: the first name listed, with index 2, shows words[2]. After a failed
            // status query `words` is empty, so the bounds test sends each server to the -1 line.
            uint32_t index = reinterpret_cast<MOX_SRV_INFO_EX*>(info.data())->index;
            if (index < words.size())
                value = static_cast<int>(words[index]);
            else
                appendf(text, "//Servers[%d]=%s index=%d %s=%d is illegality\n",
                        static_cast<int>(i), servers[i].c_str(), static_cast<int>(index),
                        ping ? "npsrvnum" : "icsrvnum", static_cast<int>(words.size()));
        }
        appendf(text, "Servers[%d]=\"%s\",%d\n", static_cast<int>(i), servers[i].c_str(), value);
    }
}

// The server's devices that follow its extended information.
std::vector<MOX_DEV_INFO> devices_of(const std::vector<char>& info) {
    // `info` must be at least one MOX_SRV_INFO_EX long, as the subtraction is unsigned. The
    // division drops an incomplete record at the end.
    size_t n = (info.size() - sizeof(MOX_SRV_INFO_EX)) / sizeof(MOX_DEV_INFO);
    std::vector<MOX_DEV_INFO> out(n);
    if (n > 0)
        std::memcpy(out.data(), info.data() + sizeof(MOX_SRV_INFO_EX), n * sizeof(MOX_DEV_INFO));
    return out;
}

}  // namespace

// Joins two reads: the resource's record gives the device number, and the server's extended
// information lists the devices to search for it. The first match is copied to `dev` and gives 0;
// on -1 `dev` is untouched. The connection stays with the caller.
int getnpdevinfo(void* h, const char* server, const char* name, MOX_DEV_INFO* dev, int size) {
    if (!h) return -1;
    MOX_NP_INFO np{};
    int nsize = sizeof np;
    if (apicl_npinfo_get(h, name, &np, &nsize) != 0) return -1;
    int isize = 0;
    // The null buffer asks for the size alone. Here 0x1000006 with a positive size is the one
    // accepted reply, so even a return of 0 ends the lookup.
    if (apicl_srvinfo_get_ex(h, server, nullptr, &isize) != 0x1000006 || isize <= 0) return -1;
    std::vector<char> info(static_cast<size_t>(isize));
    if (apicl_srvinfo_get_ex(h, server, reinterpret_cast<MOX_SRV_INFO_EX*>(info.data()), &isize) !=
            0 ||
        static_cast<size_t>(isize) < sizeof(MOX_SRV_INFO_EX))
        return -1;
    // The second call may report fewer bytes than the size query did. Cutting the buffer keeps
    // devices_of from taking the zeroed rest for devices.
    info.resize(std::min(info.size(), static_cast<size_t>(isize)));
    for (const MOX_DEV_INFO& d : devices_of(info)) {
        if (static_cast<int32_t>(d.devid) != np.devid) continue;
        std::memcpy(dev, &d, std::min(sizeof d, static_cast<size_t>(std::max(size, 0))));
        return 0;
    }
    WLOG(1, "failed to get dev info server name : %s, resource name :%s", server, name);
    return -1;
}

// Null arguments return -1, a missing host name or parameter -2, with no answer written. Later
// failures are reported inside an answer as ErrorCode.
int ic_property(request* r, char* args, int len, char* out, int room) {
    WLOG(4, "Enter => %s(%.80s)", __func__, args ? args : "null");
    if (!args) return -1;
    char host[256] = {};
    if (get_hostname(host, sizeof host) < 0) return -2;
    const char* name = getparameter(args, len, "NodeMapName");
    if (!name) {
        WLOG(1, "not find hbnp resource name parameter.");
        return -2;
    }
    const char* server = getparameter(args, len, "ServerName");
    if (!server) {
        WLOG(1, "not find servername parameter.");
        return -2;
    }
    ApiConnection c;
    MOX_IC_INFO ic{};
    int isize = sizeof ic;
    if (connect_api(c, host) != 0) return answer_text(r, out, room, "ErrorCode=-1\n");
    if (int rc = apicl_icinfo_get(c.h, name, &ic, &isize); rc != 0) {
        WLOG(1, "apicl_icinfo_get(%.80s) failed. retcode=0x%x", name, rc);
        return answer_text(r, out, room, "ErrorCode=-1\n");
    }
    std::string text;
    appendf(text, "NodeMapName=\"%s\"\nType=\"%s\"\nDescription=\"%s\"\n", fld(ic.name).c_str(),
            fld(ic.type).c_str(), fld(ic.comment).c_str());
    int code = 0;
    std::vector<std::string> servers = enumerate_servers(c.h, text, &code);
    // apiclw_icstat_get takes a server name and no handle, so this connection ends before the
    // status query and a new one is opened for the server information.
    c.close();
    size_t words =
        servers.empty() ? static_cast<size_t>(std::max(g_conf.srvmaxnum, 0)) : servers.size();
    int color = -1;
    int rc = 0;
    // The lambda also stores its result in `rc`, because status_words hands back only words and
    // colour and the comment line below needs the code.
    std::vector<uint32_t> state = status_words<MOX_IC_STAT>(
        words, &color, [&](auto* b, int* s) { return rc = apiclw_icstat_get(server, name, b, s); });
    if (rc != 0)
        appendf(text, "//apiclw_icstat_get(%.80s, %.80s..) failed.errorcode=0x%0x\n", server, name,
                static_cast<unsigned>(rc));
    appendf(text, "Status=%d\n", color);
    if (connect_api(c, host) != 0) {
        // The lines gathered so far are still sent; -1 replaces a 1 left by the enumeration.
        code = -1;
    } else {
        server_lines(c.h, servers, state, false, text);
        std::vector<char> info;
        if (int q = read_srvinfo(c.h, server, info); q != 0) {
            appendf(text, "//apicl_srvinfo_get(%#x,%.80s) failed.errorcode=0x%0x\n", 0u, server,
                    static_cast<unsigned>(q));
            code = 1;
            // Both lines are written empty whatever the type. In the branch that follows,
            // RawDevice appears for type diskhb alone.
            text += "Info=\"\"\nRawDevice=\"\"\n";
        } else {
            bool raw = fld(ic.type) == "diskhb";
            for (const MOX_DEV_INFO& d : devices_of(info)) {
                if (d.devid != ic.devid) continue;
                appendf(text, "Info=\"%s\"\n", fld(d.info).c_str());
                if (raw) appendf(text, "RawDevice=\"%s\"\n", fld(d.extend).c_str());
            }
        }
        c.close();
    }
    appendf(text, "ErrorCode=%d\n", code);
    return finish_text_answer(r, out, room, text, __func__);
}

// Unlike in ic_property, one connection serves the whole page, a missing parameter returns -1, and
// a missing host name is already an answer. `type` comes from the caller, and it decides on the
// ping lines, not the type in the resource's record.
int getnpproperty(request* r, char* args, int len, char* out, int room, const char* type) {
    WLOG(4, "Enter => %s(%.80s)", __func__, args ? args : "null");
    if (!args) return -1;
    const char* server = getparameter(args, len, "ServerName");
    const char* name = getparameter(args, len, "NodeMapName");
    if (!server || !name) return -1;
    char host[256] = {};
    if (get_hostname(host, sizeof host) < 0 || host[0] == '\0')
        return answer_text(r, out, room, "ErrorCode=-1\n");
    ApiConnection c;
    if (int rc = connect_api(c, host); rc != 0) {
        char t[40];
        std::snprintf(t, sizeof t, "ErrorCode=%d\n", rc);
        return answer_text(r, out, room, t);
    }
    MOX_NP_INFO np{};
    int nsize = sizeof np;
    if (int rc = apicl_npinfo_get(c.h, name, &np, &nsize); rc != 0) {
        WLOG(1, "apicl_npinfo_get(%.80s) failed. retcode=0x%x", name, rc);
        return answer_text(r, out, room, "ErrorCode=-1\n");
    }
    std::string text;
    appendf(text, "NodeMapName=\"%s\"\nType=\"%s\"\nDescription=\"%s\"\n", fld(np.name).c_str(),
            fld(np.type).c_str(), fld(np.comment).c_str());
    std::vector<std::string> servers = enumerate_servers(c.h, text, nullptr);
    size_t words =
        servers.empty() ? static_cast<size_t>(std::max(g_conf.srvmaxnum, 0)) : servers.size();
    int color = -1;
    int rc = 0;
    std::vector<uint32_t> state = status_words<MOX_NP_STAT>(
        words, &color, [&](auto* b, int* s) { return rc = apiclw_npstat_get(server, name, b, s); });
    if (rc != 0)
        appendf(text, "//apiclw_npstat_get(%.80s, %.80s..) failed.errorcode=0x%0x\n", server, name,
                static_cast<unsigned>(rc));
    appendf(text, "Status=%d\n", color);
    server_lines(c.h, servers, state, true, text);
    MOX_DEV_INFO dev{};
    // The lookup runs for each type of partition resource, not just ping. Its failure closes the
    // text with ErrorCode=-1 after the lines already collected.
    if (getnpdevinfo(c.h, server, name, &dev, sizeof dev) != 0) {
        text += "ErrorCode=-1\n";
        return finish_text_answer(r, out, room, text, __func__);
    }
    if (strcasecmp(type, "pingnp") == 0) {
        std::vector<char> buf(sizeof(MOX_NP_PING_INFO));
        int psize = static_cast<int>(buf.size());
        auto* ping = reinterpret_cast<MOX_NP_PING_INFO*>(buf.data());
        if (apicl_nppinginfo_get(c.h, name, ping, &psize, static_cast<int32_t>(dev.devid)) != 0) {
            text += "ErrorCode=-1\n";
            return finish_text_answer(r, out, room, text, __func__);
        }
        appendf(text, "PingTimeout=%d\nPingInterval=%d\nPingRetryThreshold=%d\n", ping->timeout,
                ping->interval, ping->errornum);
        std::string list;
        // Both counts come from the record and are held to 0..16, so at most 256 addresses are
        // read. Blank entries are skipped before a comma is added: a, blank, b in one list and c
        // in the next give a,b,c.
        for (int l = 0; l < std::clamp(ping->ipaddrlistnum, 0, 16); ++l) {
            const MOX_NP_PING_ADDR_LIST& al = ping->list[l];
            for (int k = 0; k < std::clamp(al.ipaddrnum, 0, 16); ++k) {
                std::string a = fld(al.ipaddr[k]);
                if (a.empty()) continue;
                if (!list.empty()) list += ',';
                list += a;
            }
        }
        appendf(text, "IPAddresslist=\"%s\"\n", list.c_str());
    }
    c.close();
    text += "ErrorCode=0\n";
    return finish_text_answer(r, out, room, text, __func__);
}
