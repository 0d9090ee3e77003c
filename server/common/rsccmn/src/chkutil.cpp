// Check engine over the property and numeric tables (see chkutil.h).
#include "chkutil.h"

#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "chklog.h"
#include "moxxml.h"
#include "moxxml_read.h"
#include "tracersc.h"

namespace {}  // namespace

std::string chk_fill_path(std::string_view pattern, std::initializer_list<const char*> values) {
    std::string out;
    auto next = values.begin();
    for (size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == '%' && i + 1 < pattern.size() && pattern[i + 1] == 's' &&
            next != values.end()) {
            out += *next++;
            ++i;
        } else {
            out += pattern[i];
        }
    }
    return out;
}
namespace {

std::string fmt1(const char* f, const char* a) {
    return chk_fill_path(f, {a});
}
std::string fmt2(const char* f, const char* a, const char* c) {
    return chk_fill_path(f, {a, c});
}

// Server names below "/root/server"; 0, 4 none configured, other library codes.
int server_names(std::vector<std::string>& out) {
    int size = 0;
    int ret = xmllib_enum_value("/root/server", nullptr, &size);
    if (ret == MOX_XMLERR_NOTENOUGH_SIZE) {
        std::vector<char> buf(static_cast<size_t>(size));
        ret = xmllib_enum_value("/root/server", buf.data(), &size);
        if (ret == 0)
            for (int i = 0; i < size / MOXXML_ENUM_ENTRY_LEN; ++i)
                out.emplace_back(buf.data() + static_cast<size_t>(i) * MOXXML_ENUM_ENTRY_LEN);
    }
    TR(8, "svnum=%d", static_cast<int>(out.size()));
    return ret;
}

int read_value(const std::string& path, const property& p, std::vector<char>& buf) {
    buf.assign(static_cast<size_t>(p.size) + 1, '\0');
    if (p.type == 1) {
        int32_t v = 0;
        int size = sizeof v;
        const int r = xmllib_get_value(path.c_str(), MOXXML_VALUE_INT, &v, &size);
        if (r == 0) std::snprintf(buf.data(), buf.size(), "%d", v);
        return r;
    }
    int size = p.size;
    return xmllib_get_value(path.c_str(), MOXXML_VALUE_STRING, buf.data(), &size);
}

}  // namespace

int check_properties(const char* rscname, const property* table, int count) {
    std::vector<std::string> servers;
    const int en = server_names(servers);
    if (en == MOX_XMLERR_NOTEXIST_PATH) {
        TR(4, "There is no server.");
    } else if (en != 0) {
        TR(1, "xmllib_enum_value(%s) failed. (ret=%d)", "/root/server", en);
        return 99;
    }
    int result = 0;
    for (int i = 0; i < count; ++i) {
        const property& p = table[i];
        std::vector<char> value;
        const std::string common = fmt1(p.commonpath, rscname);
        if (int r = read_value(common, p, value); r != 0) {
            TR(1, "xmllib_get_value(%s, %d) failed. (ret=%d)", common.c_str(), p.type, r);
            return 99;
        }
        if (p.commoncheckfunc != nullptr && p.commoncheckfunc(value.data()) != 0) result = 1;
        if (p.specialpath == nullptr) continue;
        for (const std::string& sv : servers) {
            const std::string path = fmt2(p.specialpath, rscname, sv.c_str());
            const int r = read_value(path, p, value);
            if (r == MOX_XMLERR_NOTEXIST_PATH) {
                if (!(p.required && servers.size() > 1)) continue;
                value.assign(value.size(), '\0');
            } else if (r != 0) {
                TR(1, "xmllib_get_value(%s, %d) failed. (ret=%d)", path.c_str(), p.type, r);
                return 99;
            }
            if (p.specialcheckfunc != nullptr && p.specialcheckfunc(value.data()) != 0) result = 1;
        }
    }
    return result;
}

int check_numeric_values(const char* rscname, const numeric_param* table, int count, int msgno) {
    int result = 0;
    for (int i = 0; i < count; ++i) {
        const numeric_param& p = table[i];
        const std::string path = fmt1(p.path, rscname);
        int value = 0;
        if (auto r = moxxml::read_int(path.c_str(), value); !r.ok()) {
            TR(1, "xmllib_get_value(%s, %d) failed. (ret=%d)", path.c_str(), 1, r.code);
            return 99;
        }
        int minimum = 0;
        int maximum = 1;
        if (p.index != nullptr) {
            const std::string tpath = fmt1("/root/resource/fip/param%s/type", p.index);
            int type = 0;
            if (auto r = moxxml::read_int(tpath.c_str(), type); !r.ok()) {
                TR(1, "xmllib_get_value(%s, %d) failed. (ret=%d)", tpath.c_str(), 1, r.code);
                return 99;
            }
            if (type == 1) {
                const std::string lo = fmt1("/root/resource/fip/param%s/minimum", p.index);
                const std::string hi = fmt1("/root/resource/fip/param%s/maximum", p.index);
                auto r1 = moxxml::read_int(lo.c_str(), minimum);
                auto r2 = moxxml::read_int(hi.c_str(), maximum);
                if (!r1.ok() || !r2.ok()) {
                    TR(1, "xmllib_get_value(%s, %d) failed. (ret=%d)", (!r1.ok() ? lo : hi).c_str(),
                       1, !r1.ok() ? r1.code : r2.code);
                    return 99;
                }
            } else if (type != 2 && type != 3) {
                TR(2, "Value of type tag %s is invalid. (value=%d)", tpath.c_str(), type);
                continue;
            }
        }
        if (value < minimum || value > maximum) {
            chk_log_write(1, msgno, "Value of %s is out of range. (value=%d)", p.name, value);
            result = 1;
        } else {
            TR(8, "Value of %s is %d.", p.name, value);
        }
    }
    return result;
}
