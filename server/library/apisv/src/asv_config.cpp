// Settings of the server, read once at start; the configuration is unloaded again before
// the server runs. Also builds the peer allow-list: loopback, every address the
// configuration gives the cluster's servers, and the administrator's extra clients.
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "asv_internal.h"
#include "cs_enum.h"
#include "cs_proof.h"
#include "moxxml.h"
#include "moxxml_read.h"
#include "moxxml_session.h"

namespace {

int fail(const char* what, int rc) {
    ASV_TR(1, "%s failed(%#x).", what, static_cast<unsigned>(rc));
    ASV_TR(1, "init_xmllib() failed(%#x).", static_cast<unsigned>(AS_ERROR_XML));
    return AS_ERROR_XML;
}

// Loads what the settings need; the session unloads it again however far this got.
int open_config(moxxml::Session& xml) {
    if (!xml.ok()) return fail("xmllib_init", xml.code());
    if (int rc = xml.load_policy("all"); rc != 0) return fail("xmllib_load_policy(all)", rc);
    if (int rc = xml.load_policy("apisv"); rc != 0) return fail("xmllib_load_policy(apisv)", rc);
    if (int rc = xml.load_config(); rc != 0) return fail("xmllib_load_config", rc);
    if (int rc = xml.load_policy("nm"); rc != 0) return fail("xmllib_load_policy(nm)", rc);
    return 0;
}

int get_int(const char* key, int32_t& value) {
    const moxxml::Read r = moxxml::read_int(key, value);
    if (!r.ok())
        ASV_TR4(1, "xmllib_get_value(%s %d) failed(%#x).", key, MOXXML_VALUE_INT,
                static_cast<unsigned>(r.code));
    return r.code;
}

int get_text(const char* key, char* buf, int len) {
    const moxxml::Read r = moxxml::read_text(key, {buf, static_cast<size_t>(len)});
    if (!r.ok())
        ASV_TR4(1, "xmllib_get_value(%s %d) failed(%#x).", key, MOXXML_VALUE_STRING,
                static_cast<unsigned>(r.code));
    return r.code;
}

std::vector<std::string> enum_names(const std::string& path) {
    int size = 0;
    if (xmllib_enum_value(path.c_str(), nullptr, &size) != MOX_XMLERR_NOTENOUGH_SIZE || size <= 0)
        return {};
    std::vector<char> buf;
    if (cs::read_enumeration(path.c_str(), &buf, &size) != 0) return {};
    std::vector<std::string> names;
    for (size_t off = 0; off + MOXXML_ENUM_ENTRY_LEN <= static_cast<size_t>(size);
         off += MOXXML_ENUM_ENTRY_LEN)
        names.emplace_back(buf.data() + off, strnlen(buf.data() + off, MOXXML_ENUM_ENTRY_LEN));
    return names;
}

// Every server device whose address text is an IP address (a mask after "/" is dropped);
// devices of other kinds (serial lines, disks) simply do not parse.
void add_server_addresses(AllowList& allow) {
    for (const std::string& srv : enum_names("/root/server")) {
        for (const std::string& dev : enum_names("/root/server@" + srv + "/device")) {
            std::string key = "/root/server@" + srv + "/device@" + dev + "/info";
            char info[1024] = {};
            int size = sizeof(info);
            if (xmllib_get_value(key.c_str(), MOXXML_VALUE_STRING, info, &size) != 0) continue;
            std::string addr(info);
            if (auto slash = addr.find('/'); slash != std::string::npos) addr.resize(slash);
            if (!addr.empty()) allow.add(addr);
        }
    }
}

}  // namespace

int asv_read_settings(AsvSettings& s) {
    moxxml::Session cfg("apisv");
    if (int rc = open_config(cfg); rc != 0) return rc;

    MOXAS_INFO& info = s.info;
    int fail = 0;
    if (get_hostname(info.myname, AS_ERROR_BASE) != 0) fail = 1;
    char key[512];
    int32_t v = 0;
    std::snprintf(key, sizeof(key), "/root/server@%s/priority", info.myname);
    if (!fail && (fail = get_int(key, v)) == 0) info.myindex = static_cast<unsigned>(v);
    if (!fail && (fail = get_int("/root/all/num/server", v)) == 0)
        info.maxsv = static_cast<unsigned>(v);
    if (!fail) fail = get_text("/root/all/edition", info.edition, sizeof(info.edition));
    if (!fail) fail = get_text("/root/all/version", info.version, sizeof(info.version));
    if (!fail && (fail = get_int("/root/apisv/log/level", v)) == 0) info.loglevel = v;
    if (!fail && (fail = get_int("/root/apisv/log/size", v)) == 0) info.logsize = v;
    if (!fail && (fail = get_int("/root/cluster/api/port", v)) == 0) {
        info.lstn = static_cast<uint16_t>(v);
        std::snprintf(info.szlstn, sizeof(info.szlstn), "%u", static_cast<unsigned>(info.lstn));
    }
    if (!fail && (fail = get_int("/root/cluster/api/timeout", v)) == 0)
        info.tout = static_cast<unsigned>(v);
    if (!fail && (fail = get_int("/root/cluster/heartbeat/timeout", v)) == 0) info.termtout = v;
    if (fail) {
        ASV_TR(1, "read_info() failed(%#x).", static_cast<unsigned>(AS_ERROR_XML));
        return AS_ERROR_XML;
    }
    info.maxcon = info.maxsv * 4 < 16 ? 16 : info.maxsv * 4;

    // The guards against a peer have safe defaults; a missing key keeps them.
    if (int32_t max = 0; get_int("/root/apisv/recv/maxsize", max) == 0 && max > 0)
        s.limits.max_payload = static_cast<uint32_t>(max);
    if (int32_t ms = 0; get_int("/root/apisv/recv/timeout", ms) == 0 && ms > 0)
        s.limits.timeout_ms = ms;

    s.allow.add_loopback();
    add_server_addresses(s.allow);
    s.servers.add_loopback();
    add_server_addresses(s.servers);
    std::string why;
    s.key = cs::configured_key_file(&why);
    if (s.key != nullptr && (s.key->path().empty() || !s.key->key(&why)))
        ASV_TR(1, "cluster key file(%s) %s: requests of other servers are refused.",
               s.key->path().c_str(), why.c_str());
    char clients[4096] = {};
    int size = sizeof(clients);
    if (xmllib_get_value("/root/apisv/allow/clients", MOXXML_VALUE_STRING, clients, &size) == 0)
        for (const std::string& bad : s.allow.add_list(clients))
            ASV_TR(2, "allowed client \"%s\" is not an address. ignore.", bad.c_str());
    return 0;
}
