// Configuration-wide checks over the current configuration of the configuration library.
#include "cs_conf.h"

#include <algorithm>
#include <cstring>
#include <span>
#include <utility>
#include <vector>

#include "moxxml.h"

namespace cs {

// Enumerates in two passes: a call without a buffer obtains the size, then read_enumeration fills
// the buffer. An error and an empty enumeration both give an empty list, so callers cannot tell
// them apart.
std::vector<std::string> names_of(const char* path) {
    int size = 0;
    // "Not enough size" is the expected answer to the sizing call; any other result means there is
    // nothing to read.
    if (xmllib_enum_value(path, nullptr, &size) != MOX_XMLERR_NOTENOUGH_SIZE || size <= 0)
        return {};
    std::vector<char> buf;
    if (read_enumeration(path, &buf, &size) != MOX_XMLERR_SUCCESS) return {};
    std::vector<std::string> names;
    // Names sit in fixed 256-byte slots, so a size of 768 yields offsets 0, 256 and 512. An
    // incomplete last slot is ignored, and strnlen keeps a name that fills its slot from running
    // into the next.
    for (int at = 0; at + 256 <= size; at += 256)
        names.emplace_back(buf.data() + at, strnlen(buf.data() + at, 256));
    return names;
}

// Reports the first clash in enumeration order, with the earlier resource first. Addresses are
// compared as text, so two spellings of one IPv6 address count as different.
std::optional<SharedAddress> shared_floating_address() {
    std::vector<std::pair<std::string, std::string>> seen;  // address, resource
    for (const std::string& name : names_of("/root/resource/fip")) {
        char ip[256] = "";
        int size = sizeof ip;
        const std::string key = "/root/resource/fip@" + name + "/parameters/ip";
        if (xmllib_get_value(key.c_str(), MOXXML_VALUE_STRING, ip, &size) != MOX_XMLERR_SUCCESS)
            continue;
        // "ADDR/MASK%IF" and "ADDR" name the same address.
        std::string addr(ip);
        // When neither separator occurs, find_first_of returns npos and substr keeps the whole
        // text.
        addr = addr.substr(0, addr.find_first_of("/%"));
        // Blank addresses are not remembered, otherwise two unset resources would be reported as
        // sharing one.
        if (addr.empty()) continue;
        for (const auto& [other_addr, other] : seen)
            if (other_addr == addr) return SharedAddress{addr, other, name};
        seen.emplace_back(std::move(addr), name);
    }
    return std::nullopt;
}

namespace {

// Whether the path names a value: an empty element counts, as its readers take it.
bool given(const std::string& key) {
    char value[1024] = "";
    int size = sizeof value;
    // A value longer than the buffer still exists, so "not enough size" counts as given; the
    // content itself is never looked at.
    const int ret = xmllib_get_value(key.c_str(), MOXXML_VALUE_STRING, value, &size);
    return ret == MOX_XMLERR_SUCCESS || ret == MOX_XMLERR_NOTENOUGH_SIZE;
}

// Read by the control daemon for every start and stop of a resource, with no default of
// its own.
constexpr const char* resource_keys[] = {"act/timeout", "deact/timeout"};

// Expects the caller to have loaded the type's policy, because a setting may come from there
// instead of from the object. Returns at the first gap found.
std::optional<MissingSetting> missing_in_type(const std::string& type) {
    for (const std::string& name : names_of(("/root/resource/" + type).c_str())) {
        const std::string object = "resource " + type + "@" + name;
        const std::string base = "/root/resource/" + type + "@" + name + "/";
        for (const char* key : resource_keys)
            if (!given(base + key)) return MissingSetting{object, key, type};
        // Either of the two keys is enough. When both are absent, the report names dependtype.
        if (!given(base + "depend") && !given(base + "dependtype"))
            return MissingSetting{object, "dependtype", type};
    }
    return std::nullopt;
}

// Read by the resource monitor for every monitor it sets up, with no default of its own: a
// monitor without one of them is left out of the cluster with no more than a log line.
// The user-space monitor reads only its relation.
constexpr const char* monitor_keys[] = {"polling/timing",
                                        "polling/interval",
                                        "polling/timeout",
                                        "polling/reconfirmation",
                                        "relation/type",
                                        "relation/name",
                                        "emergency/action",
                                        "emergency/threshold/script",
                                        "emergency/threshold/restart",
                                        "emergency/threshold/fo",
                                        "target"};
constexpr const char* user_monitor_keys[] = {"relation/type", "relation/name"};

std::optional<MissingSetting> missing_in_monitor_type(const std::string& type) {
    // The span lets one loop walk two arrays of different length.
    const std::span<const char* const> keys = type == "userw"
                                                  ? std::span<const char* const>(user_monitor_keys)
                                                  : std::span<const char* const>(monitor_keys);
    for (const std::string& name : names_of(("/root/monitor/" + type).c_str())) {
        const std::string base = "/root/monitor/" + type + "@" + name + "/";
        for (const char* key : keys)
            if (!given(base + key))
                return MissingSetting{"monitor " + type + "@" + name, key, "monitor/" + type};
    }
    return std::nullopt;
}

}  // namespace

// Looks for a process monitor slot, exec0 to exec3, whose type is exactly "rm".
bool runs_resource_monitor() {
    // If the pm policy cannot be loaded the answer is yes, so missing_setting still checks the
    // monitors.
    if (xmllib_load_policy("pm") != MOX_XMLERR_SUCCESS) return true;
    bool found = false;
    for (int slot = 0; slot < 4 && !found; ++slot) {
        const std::string key = "/root/pm/exec" + std::to_string(slot) + "/type";
        char type[32] = "";
        int size = sizeof type;
        found =
            xmllib_get_value(key.c_str(), MOXXML_VALUE_STRING, type, &size) == MOX_XMLERR_SUCCESS &&
            std::strcmp(type, "rm") == 0;
    }
    // Reached whether or not a slot matched, so the load above is always paired with an unload.
    xmllib_unload_policy("pm");
    return found;
}

// Checks resources before monitors and stops at the first missing setting. Each type's policy is
// loaded only while its own objects are examined.
std::optional<MissingSetting> missing_setting() {
    for (const std::string& type : names_of("/root/resource/types")) {
        // A type whose policy does not load is passed over here; missing_policy is the check that
        // reports it.
        if (type.empty() || xmllib_load_policy(type.c_str()) != MOX_XMLERR_SUCCESS) continue;
        std::optional<MissingSetting> missing = missing_in_type(type);
        // Unloading comes before the return below, so that a finding does not leave the policy
        // loaded.
        xmllib_unload_policy(type.c_str());
        if (missing) return missing;
    }
    if (!runs_resource_monitor()) return std::nullopt;
    for (const std::string& type : names_of("/root/monitor/types")) {
        if (type.empty() || xmllib_load_policy(type.c_str()) != MOX_XMLERR_SUCCESS) continue;
        std::optional<MissingSetting> missing = missing_in_monitor_type(type);
        xmllib_unload_policy(type.c_str());
        if (missing) return missing;
    }
    return std::nullopt;
}

// Compares the three ports of each mirror with one another, then with those of every mirror
// already seen. A port of 0 stands for "no value read" and never clashes.
std::optional<SharedMirrorPort> shared_mirror_port() {
    struct Mirror {
        std::string name;
        int ports[3];
    };
    // Declared outside the type loop, so an md mirror and an hd mirror with the same port are
    // caught too.
    std::vector<Mirror> seen;
    for (const char* type : {"md", "hd"}) {
        // A mirror that names no port gets the policy's, so two of them share it.
        const bool loaded = xmllib_load_policy(type) == MOX_XMLERR_SUCCESS;
        // A failed load does not end the check: names and ports are still read, and `loaded` only
        // decides whether an unload is due.
        const std::string base = std::string("/root/resource/") + type;
        for (const std::string& name : names_of(base.c_str())) {
            Mirror m{std::string(type) + "@" + name, {}};
            int at = 0;
            for (const char* key : {"port", "hbport", "ack2port"}) {
                const std::string path = base + "@" + name + "/parameters/mddriver/" + key;
                int32_t value = 0;
                int size = sizeof value;
                if (xmllib_get_value(path.c_str(), MOXXML_VALUE_INT, &value, &size) ==
                    MOX_XMLERR_SUCCESS)
                    m.ports[at] = value;
                ++at;
            }
            // Tries the pairs (0,1), (0,2) and (1,2). A clash inside one mirror is returned with
            // the same name twice, which mirror_port_text relies on to choose its wording.
            for (int i = 0; i < 3; ++i)
                for (int j = i + 1; j < 3; ++j)
                    if (m.ports[i] != 0 && m.ports[i] == m.ports[j]) {
                        if (loaded) xmllib_unload_policy(type);
                        return SharedMirrorPort{m.ports[i], m.name, m.name};
                    }
            // If md@md1 has 5001, 5002, 5003 and hd@hd1 has 5004, 5002, 5005, the result is port
            // 5002 with md@md1 first and hd@hd1 second. The current mirror joins `seen` only
            // afterwards, so it is never compared with itself.
            for (const Mirror& other : seen)
                for (int mine : m.ports)
                    for (int theirs : other.ports)
                        if (mine != 0 && mine == theirs) {
                            // Both early returns must unload the policy themselves, since they
                            // bypass the unload at the end of the loop.
                            if (loaded) xmllib_unload_policy(type);
                            return SharedMirrorPort{mine, other.name, m.name};
                        }
            seen.push_back(std::move(m));
        }
        if (loaded) xmllib_unload_policy(type);
    }
    return std::nullopt;
}

std::string mirror_port_text(const SharedMirrorPort& shared) {
    const std::string port = std::to_string(shared.port);
    // Equal names mean that one mirror uses the port twice, not that two mirrors share it.
    if (shared.first == shared.second)
        return shared.first + " gives port " + port +
               " to two of its data, heartbeat and ACK2 ports";
    return shared.first + " and " + shared.second + " have the same mirror port " + port;
}

// Looks up each server named in a group's policy among the cluster's servers by exact text and
// returns the first one not found. With an empty server list, the first server that any group
// names is reported.
std::optional<UnknownServer> group_on_unknown_server() {
    const std::vector<std::string> servers = names_of("/root/server");
    for (const std::string& group : names_of("/root/group"))
        for (const std::string& server : names_of(("/root/group@" + group + "/policy").c_str()))
            if (std::find(servers.begin(), servers.end(), server) == servers.end())
                return UnknownServer{group, server};
    return std::nullopt;
}

namespace {

// MOX_XMLERR_SUCCESS when the type's policy loads; MOX_XMLERR_INVALID_XML when its file is
// there but not a policy (`why` then says where, when the parser told).
int load_result(const std::string& type, std::string* why) {
    // This is only a probe: a policy that loads is unloaded at once, so the later checks can load
    // it again for themselves.
    const int ret = xmllib_load_policy(type.c_str());
    if (ret == MOX_XMLERR_SUCCESS) {
        xmllib_unload_policy(type.c_str());
    } else if (ret == MOX_XMLERR_INVALID_XML) {
        // `why` stays untouched when the parser has no detail, and the caller then says just
        // "malformed".
        char text[1024] = "";
        if (xmllib_last_parse_error(text, sizeof text) == MOX_XMLERR_SUCCESS) *why = text;
    }
    return ret;
}

// The first type whose policy file is missing or malformed, with an object that needs it
// ("resource fip@fip1").
std::optional<ConfMistake> missing_policy(const std::string& install) {
    // `section` is the element name used in paths, while `word` is what the message calls it; they
    // differ only for networkpartition.
    struct Kind {
        const char* section;
        const char* word;
    };
    static constexpr Kind kinds[] = {{"resource", "resource"},
                                     {"monitor", "monitor"},
                                     {"heartbeat", "heartbeat"},
                                     {"networkpartition", "network partition resource"}};
    for (const Kind& k : kinds) {
        const std::string base = std::string("/root/") + k.section;
        for (const std::string& type : names_of((base + "/types").c_str())) {
            if (type.empty()) continue;
            std::string why;
            const int loaded = load_result(type, &why);
            if (loaded == MOX_XMLERR_SUCCESS) continue;
            // A type can be listed without having any object. The message then names the type
            // alone, "resource fip", instead of "resource fip@fip1".
            const std::vector<std::string> objects = names_of((base + "/" + type).c_str());
            const std::string needed_by = std::string(k.word) + " " + type +
                                          (objects.empty() ? std::string() : "@" + objects.front());
            // A file that is there but does not parse is not "missing": the administrator
            // would look for it and find it.
            const std::string state = loaded != MOX_XMLERR_INVALID_XML ? "missing"
                                      : why.empty()                    ? "malformed"
                                                                       : "malformed: " + why;
            return ConfMistake{16, install + "/etc/policy/" + type + ".pol is " + state + " (" +
                                       needed_by + " needs it)"};
        }
    }
    return std::nullopt;
}

}  // namespace

// Runs five independent checks, each adding at most one entry because it stops at its first
// finding. An empty result means that none of them found anything, and further mistakes of the
// same kind show up only once the reported one is corrected.
std::vector<ConfMistake> configuration_mistakes(const std::string& install) {
    std::vector<ConfMistake> out;
    // Has to be checked separately from missing_setting, which silently skips types whose policy
    // does not load.
    if (std::optional<ConfMistake> policy = missing_policy(install)) out.push_back(*policy);
    if (const std::optional<MissingSetting> missing = missing_setting())
        out.push_back({31, missing->object + " needs " + missing->key +
                               " (in mox.conf or etc/policy/" + missing->type + ".pol)"});
    if (const std::optional<SharedAddress> shared = shared_floating_address())
        out.push_back({30, "fip@" + shared->first + " and fip@" + shared->second +
                               " have the same floating address " + shared->address});
    if (const std::optional<SharedMirrorPort> shared = shared_mirror_port())
        out.push_back({30, mirror_port_text(*shared)});
    if (const std::optional<UnknownServer> unknown = group_on_unknown_server())
        out.push_back({32, "group " + unknown->group + " names server " + unknown->server +
                               ", which is not a server of the cluster"});
    return out;
}

}  // namespace cs
