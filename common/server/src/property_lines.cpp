// Server list, value walk, property lines and filled count lines (see property_lines.h).
#include "property_lines.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "answer.h"
#include "apicl.h"

#include "cs_text.h"
namespace {

constexpr size_t kValueHead = sizeof(MOX_VALUE);
constexpr size_t kTextMax = 2047;

int32_t load_i32(const char* p) {
    int32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

}  // namespace

std::string count_line(std::string_view key, int count, std::string_view filler) {
    std::string line(key);
    line += '=';
    std::string num = std::to_string(count) + ' ';
    line += num;
    if (num.size() < filler.size()) line += filler.substr(num.size());
    line += '\n';
    return line;
}

void sort_server_index(SERVER_AND_INDEX* list, int count) {
    for (int p = 0; p < count; ++p) {
        for (int q = p + 1; q < count; ++q) {
            if (list[q].index != p) continue;
            std::swap(list[p].server_name, list[q].server_name);
            std::swap(list[p].index, list[q].index);
            break;
        }
    }
}

int get_srvname_and_sortedindex(void* handle, const char* group, std::vector<MOX_NAME>& names,
                                std::vector<SERVER_AND_INDEX>& servers, int* group_count) {
    names.clear();
    servers.clear();
    int max = std::max(g_conf.srvmaxnum, 0);
    std::vector<MOX_NAME> enumerated(static_cast<size_t>(std::max(max, 1)));
    int size = max * kNameSize;
    int rc = apicl_srv_enum(handle, enumerated.data(), &size);
    if (rc != 0) {
        WLOG(1, "apicl_srv_enum(%p) failed. retcode=0x%x", handle, rc);
        return -1;
    }
    int n = std::clamp(size / kNameSize, 0, max);
    if (n == 0) {
        WLOG(1, "no server find");
        return -1;
    }
    std::vector<SERVER_AND_INDEX> list(static_cast<size_t>(n), SERVER_AND_INDEX{});
    for (int i = 0; i < n; ++i) {
        std::string name = fld(enumerated[i].name);
        std::vector<char> info;
        rc = read_sized(info, [&](void* b, int* s) {
            return apicl_srvinfo_get_ex(handle, name.c_str(), static_cast<MOX_SRV_INFO_EX*>(b), s);
        });
        if (rc != 0 || info.size() < sizeof(MOX_SRV_INFO_EX)) {
            WLOG(1, "apicl_srvinfo_get_ex(%p, %.80s) failed. retcode=0x%x", handle, name.c_str(),
                 rc);
            return -1;
        }
        MOX_SRV_INFO_EX si;
        std::memcpy(&si, info.data(), sizeof si);
        cs::copy_field(list[i].server_name, name);
        list[i].index = static_cast<int>(si.index);
    }
    sort_server_index(list.data(), n);
    if (group) {
        std::vector<char> gbuf(sizeof(MOX_GRP_INFO) + static_cast<size_t>(max) * 4);
        int gsize = static_cast<int>(gbuf.size());
        rc = apicl_grpinfo_get(handle, group, reinterpret_cast<MOX_GRP_INFO*>(gbuf.data()), &gsize);
        if (rc != 0) {
            WLOG(1, "apicl_grpinfo_get(%p, %.80s) failed. retcode=0x%x", handle, group, rc);
            return -1;
        }
        int policies = std::clamp((std::min(gsize, static_cast<int>(gbuf.size())) -
                                   static_cast<int>(sizeof(MOX_GRP_INFO))) /
                                      4,
                                  0, max);
        for (int k = 0; k < policies; ++k) {
            uint32_t at;
            std::memcpy(&at, gbuf.data() + sizeof(MOX_GRP_INFO) + 4 * static_cast<size_t>(k), 4);
            if (at < static_cast<uint32_t>(n)) list[at].group_on = k + 1;
        }
        *group_count = policies;
    }
    names.assign(enumerated.begin(), enumerated.begin() + n);
    servers = std::move(list);
    return 0;
}

void output_js_for_rsc(std::string& out, const char* server, int number, const char* name,
                       const char* text, int value, int display, int plugin_type, int sep,
                       int jstype, int value_type) {
    if (jstype == kCommonPass) {
        if (value_type == kIntValue)
            appendf(out, "Properties[%d]=\"%s\",%d,%d,%d,%d\n", number, name, value, display,
                    plugin_type, sep);
        else
            appendf(out, "Properties[%d]=\"%s\",\"%s\",%d,%d,%d\n", number, name, text, display,
                    plugin_type, sep);
    } else if (value_type == kIntValue) {
        appendf(out, "SvrDiffProp_%s[%d]=\"%s\",%d\n", server, number, name, value);
    } else {
        appendf(out, "SvrDiffProp_%s[%d]=\"%s\",\"%s\"\n", server, number, name, text);
    }
}

void fixed_text(std::string& out, int number, const char* name, const std::string& value,
                int display) {
    output_js_for_rsc(out, "", number, name, value.c_str(), 0, display, 1, 0, kCommonPass,
                      kTextValue);
}

void fixed_int(std::string& out, int number, const char* name, int value) {
    output_js_for_rsc(out, "", number, name, "", value, 2, 1, 0, kCommonPass, kIntValue);
}

int make_rsc_proprty_js(std::span<const char> reply, const char* server, int jstype,
                        std::string& out, int first) {
    const size_t total = reply.size();
    int number = first;
    size_t at = 0;
    for (;;) {
        if (total - at < kValueHead) return -1;
        MOX_VALUE v;
        std::memcpy(&v, reply.data() + at, kValueHead);
        if (!std::memchr(v.name, '\0', sizeof v.name)) return -1;
        if (v.num < 0 || v.paramsize < 0) return -1;
        // A list's values must all lie inside the reply; a single value is read up to the
        // reply's end (the last record of a chain may be an empty list).
        const size_t values = total - at - kValueHead;
        const size_t count = v.num == 0 ? 1 : static_cast<size_t>(v.num);
        if (v.num > 0 &&
            (v.paramsize == 0 ||
             static_cast<uint64_t>(v.num) * static_cast<uint64_t>(v.paramsize) > values))
            return -1;
        const char* data = reply.data() + at + kValueHead;
        const bool shown = v.display != 0 && (jstype == kCommonPass || v.srvsep == 1);
        const bool integer = v.type == MOX_VALUE_TYPE_INT || v.type == MOX_VALUE_TYPE_ONOFF;
        const bool text = v.type == MOX_VALUE_TYPE_CHAR || v.type == MOX_VALUE_TYPE_INT2CHAR ||
                          v.type == MOX_VALUE_TYPE_MULTI;
        const bool listed = !(v.type == MOX_VALUE_TYPE_ONOFF && v.num != 0);
        if (shown && listed && (integer || text)) {
            const int plugin_type = v.type == MOX_VALUE_TYPE_ONOFF ? 2 : 0;
            for (size_t i = 0; i < count; ++i) {
                const size_t off = i * static_cast<size_t>(v.paramsize);
                const char* name = i == 0 ? v.name : "";
                if (integer) {
                    if (off + 4 > values) return -1;
                    output_js_for_rsc(out, server, number++, name, "", load_i32(data + off),
                                      static_cast<int>(v.display), plugin_type, v.srvsep, jstype,
                                      kIntValue);
                } else {
                    size_t width = std::min({static_cast<size_t>(v.paramsize), kTextMax,
                                             off < values ? values - off : 0});
                    std::string s(data + off, strnlen(data + off, width));
                    output_js_for_rsc(out, server, number++, name, s.c_str(), 0,
                                      static_cast<int>(v.display), plugin_type, v.srvsep, jstype,
                                      kTextValue);
                }
            }
        }
        if (v.offset == 0) return number;
        if (v.offset <= 0 || static_cast<size_t>(v.offset) <= at ||
            static_cast<size_t>(v.offset) >= total)
            return -1;
        at = static_cast<size_t>(v.offset);
    }
}

int server_pass(std::vector<SERVER_AND_INDEX>& servers, std::string_view filler,
                const std::function<bool(const SERVER_AND_INDEX&)>& wanted,
                const std::function<int(const char* server, void* buf, int* size)>& read,
                std::string& out) {
    int last = 0;
    for (SERVER_AND_INDEX& s : servers) {
        if (s.serseq != 1 || !wanted(s)) continue;
        std::vector<char> vals;
        int rc = read_values(vals, [&](void* b, int* sz) { return read(s.server_name, b, sz); });
        if (rc != 0 || vals.empty()) {
            WLOG(1, "values of %.80s failed. retcode=0x%x", s.server_name, rc);
            return -1;
        }
        std::string lines;
        last = make_rsc_proprty_js(vals, s.server_name, kServerPass, lines, 0);
        if (last < 0) return -1;
        out += count_line("SvrDiffProp_" + std::string(s.server_name) + ".Length", last, filler);
        out += lines;
        if (last == 0) s.serseq = 0;
    }
    std::vector<const char*> listed;
    for (const SERVER_AND_INDEX& s : servers)
        if (s.serseq == 1 && wanted(s)) listed.push_back(s.server_name);
    appendf(out, "SvrDiffList.Length=%d\n", static_cast<int>(listed.size()));
    for (size_t i = 0; i < listed.size(); ++i)
        appendf(out, "SvrDiffList[%d]=\"%s\"\n", static_cast<int>(i), listed[i]);
    return last;
}

int finish_text_answer(request* r, char* out, int room, const std::string& text,
                       const char* handler) {
    Answer a(r, out, room);
    a.add_text(text.data(), text.size());
    int rv = a.finish();
    if (rv > 0) trace_answer(handler, out, rv);
    WLOG(4, "Leave <= %s", handler);
    return rv;
}

int connect_api(ApiConnection& c, const char* host) {
    int rc = apicl_connect(host, &c.h);
    if (rc != 0) {
        c.h = nullptr;
        WLOG(1, "apicl_connect(%s) failed. retcode=0x%x", host, rc);
    }
    return rc;
}
