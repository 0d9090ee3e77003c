// moxgenw's settings: the configuration steps, the monitor's type, the settings record
// and the list of normal exit codes with its check and judgement.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "cs_os.h"
#include "cs_run.h"
#include "genw.h"
#include "moxxml.h"
#include "moxxml_session.h"
#include "moxxml_settings.h"

#include "cs_text.h"
// State shared with genw_main.cpp. g_type starts as "genw", so a failure reported before
// genw_monexist has found the real type still carries a type name. g_pid and g_cpid are set by the
// run, g_logrotate and g_stopto by read_settings, g_exitcode by genw_judge.
char g_type[32] = "genw";
GENW_CLS_INFO g_clsinfo{};
pid_t g_pid = 0;
pid_t g_cpid = 0;
int g_exitcode = 0;
int g_logrotate = 0;
volatile std::sig_atomic_t g_stopflag = 0;
int g_stopto = 30;

namespace {

// Entries of an enumeration: 0 (none when it reports no entries), 4, 23 or 99.
int enumerate(const std::string& path, std::vector<std::string>* out) {
    // The first call passes no buffer and asks for the size, so the library's "not enough size"
    // answer is expected here. Any other failure is logged and counts as an empty list, which lets
    // genw_monexist go on with the next type.
    int size = 0;
    int rc = xmllib_enum_value(path.c_str(), nullptr, &size);
    if (rc != 0 && rc != MOX_XMLERR_NOTENOUGH_SIZE) {
        GTRACE(1, "xmllib_enum_value(%s) failed(%d).", path.c_str(), rc);
        return 0;
    }
    // A size of zero after an accepted first call is an error of its own, unlike the failed call
    // above, and ends the caller's search.
    if (size <= 0) {
        GTRACE(1, "xmllib_enum_value(%s) size error.", path.c_str());
        return GENW_ERR_ENUMSIZE;
    }
    std::vector<char> buf(static_cast<size_t>(size), '\0');
    rc = xmllib_enum_value(path.c_str(), buf.data(), &size);
    if (rc != 0) {
        GTRACE(1, "xmllib_enum_value(%s) failed(%d).", path.c_str(), rc);
        return GENW_ERR_CONFIG;
    }
    // Entries are fixed-width slots laid end to end. strnlen stops at the slot's end, so a name
    // that fills its slot without a NUL does not run into the next one, and the loop condition
    // drops an incomplete slot at the end.
    for (size_t at = 0; at + MOXXML_ENUM_ENTRY_LEN <= buf.size(); at += MOXXML_ENUM_ENTRY_LEN)
        out->emplace_back(buf.data() + at, strnlen(buf.data() + at, MOXXML_ENUM_ENTRY_LEN));
    return 0;
}

// For type "genw" and monitor "mon1", rest "margin" gives "/root/monitor/genw@mon1/margin". An
// empty rest gives the prefix with its closing slash, which read_group needs. g_type must already
// be the monitor's real type, so genw_monexist has to run first.
std::string key(const GENW_INFO* pinfo, const char* rest) {
    return std::string("/root/monitor/") + g_type + "@" + pinfo->monname + "/" + rest;
}

// The library's use for the whole run; released by xml_term on every way out.
std::optional<moxxml::Session> g_xml;

using moxxml::at;
using moxxml::Type;

// The monitor's settings below "/root/monitor/<type>@<name>/", in the order they were
// always read; the groups after the first are read only when an earlier value asks.
constexpr moxxml::Setting<GENW_INFO> kBasic[] = {
    {"parameters/path", Type::text, "genw.sh", INT_MIN, INT_MAX, false, at<&GENW_INFO::path>},
    {"parameters/sync", Type::integer, 1, INT_MIN, INT_MAX, false, at<&GENW_INFO::sync>},
    {"parameters/userlog", Type::text, "", INT_MIN, INT_MAX, false, at<&GENW_INFO::userlog>},
};
// Read only when a user log is set, since rotation applies to that log.
constexpr moxxml::Setting<GENW_INFO> kRotate[] = {
    {"parameters/logrotate/use", Type::integer, 0, INT_MIN, INT_MAX, false,
     at<&GENW_INFO::logrotate>},
};
constexpr moxxml::Setting<GENW_INFO> kRotateCmd[] = {
    {"parameters/logrotate/cmd", Type::text, "", INT_MIN, INT_MAX, false,
     at<&GENW_INFO::rotatecmd>},
};
// Read for every monitor, whatever the earlier values were. read_settings then reduces the two
// time-outs by the margin, so the margin belongs in the same group.
constexpr moxxml::Setting<GENW_INFO> kRun[] = {
    {"parameters/normalval", Type::text, "0", INT_MIN, INT_MAX, false, at<&GENW_INFO::normalval>},
    {"parameters/schedpolicy", Type::integer, 0, INT_MIN, INT_MAX, false, at<&GENW_INFO::schedpol>},
    {"way/start", Type::integer, 1, INT_MIN, INT_MAX, false, at<&GENW_INFO::startway>},
    {"polling/stoptimeout", Type::integer, 30, INT_MIN, INT_MAX, false,
     at<&GENW_INFO::stoptimeout>},
    {"margin", Type::integer, 1, INT_MIN, INT_MAX, false, at<&GENW_INFO::margin>},
    {"polling/timeout", Type::integer, 30, INT_MIN, INT_MAX, false, at<&GENW_INFO::timeout>},
};
// An asynchronous monitor cannot go on without its retry count.
constexpr moxxml::Setting<GENW_INFO> kAsync[] = {
    {"polling/reconfirmation", Type::integer, 0, INT_MIN, INT_MAX, true,
     at<&GENW_INFO::reconfirmation>},
};
// Read for an asynchronous monitor only, as the pause between two checks in genw_monasync. A
// synchronous one leaves the field at the zero that main gave it.
constexpr moxxml::Setting<GENW_INFO> kInterval[] = {
    {"polling/interval", Type::integer, 60, INT_MIN, INT_MAX, false, at<&GENW_INFO::interval>},
};
// Reached only through read_parameters, so a monitor of type "genw" keeps ocf at 0.
constexpr moxxml::Setting<GENW_INFO> kOcf[] = {
    {"parameters/ocf/enable", Type::integer, 0, INT_MIN, INT_MAX, false, at<&GENW_INFO::ocf>},
};
constexpr moxxml::Setting<GENW_INFO> kOcfDetail[] = {
    {"parameters/ocf/root", Type::text, "/usr/lib/ocf", INT_MIN, INT_MAX, false,
     at<&GENW_INFO::ocfroot>},
    {"parameters/ocf/checklevel", Type::integer, 0, INT_MIN, INT_MAX, false,
     at<&GENW_INFO::ocfchklv>},
};

// A failed read is logged as xml_getval has always logged it, under its name.
void unread(const moxxml::Failure& f) {
    trace(1, __FILE__, __LINE__, "xml_getval", "xmllib_get_value(%s) failed(%d).", f.path.c_str(),
          f.code);
}

// The array is taken by reference so that its length comes from the type. Callers may ignore the
// result for groups whose entries all have a default and are not marked as needed; the kAsync
// caller has to test it.
template <size_t N>
bool read_group(const moxxml::Setting<GENW_INFO> (&group)[N], GENW_INFO* pinfo) {
    return moxxml::read(group, *pinfo, unread, key(pinfo, ""));
}

// First line of a command's output; false when nothing came.
bool first_line(const cs::OsQuery& q, const char* what, char* out, size_t size) {
    // A command that ended badly is logged, but its first line is still used. Only the lack of a
    // line makes this return false, and the caller then picks its fallback.
    auto line = q.first_line();
    if (!line) return false;
    if (q.result.end == cs::ChildEnd::signalled)
        GTRACE(2, "Command(%s) failed. (ret=%d)", what, q.result.wait_status);
    else if (q.result.end == cs::ChildEnd::exited && q.result.value != 0)
        GTRACE(2, "Command(%s) failed. (ret=%d)", what, q.result.value);
    if (!cs::copy_field(out, size, *line))
        GTRACE(8, "Command(%s) line cut. (%s)", what, line->c_str());
    return true;
}

// Accepts an absolute path to a file whose directory exists. The file itself may be missing. The
// caller passes no empty string, which the look at the last character relies on.
int userlog_check(const char* userlog) {
    const size_t len = std::strlen(userlog);
    if (userlog[0] != '/' || userlog[len - 1] == '/') {
        GTRACE(1, "invalid userlog(%s).", userlog);
        return GENW_ERR_PARAM;
    }
    // "/var/log/mon.log" gives "/var/log". "/mon.log" gives an empty string, which has to become
    // "/" before stat can check it.
    std::string dir(userlog, std::strrchr(userlog, '/') - userlog);
    if (dir.empty()) dir = "/";
    struct stat st {};
    if (stat(dir.c_str(), &st) != 0) {
        GTRACE(1, "stat(%s) failed(err:%d).", dir.c_str(), errno);
        return GENW_ERR_PARAM;
    }
    if (!S_ISDIR(st.st_mode)) {
        GTRACE(1, "path(%s) is not directory.", dir.c_str());
        return GENW_ERR_PARAM;
    }
    if (stat(userlog, &st) != 0) {
        // A log that does not exist yet is fine, because its directory has just been checked.
        // Other stat errors are refused.
        if (errno == ENOENT) return 0;
        GTRACE(1, "stat(%s) failed(err:%d).", userlog, errno);
        return GENW_ERR_PARAM;
    }
    if (S_ISDIR(st.st_mode)) {
        GTRACE(1, "path(%s) is not file.", userlog);
        return GENW_ERR_PARAM;
    }
    return 0;
}

int read_parameters(GENW_INFO* pinfo) {
    int num = 0;
    // A monitor without a readable "paramnum" simply has no parameters, so this is success and not
    // a configuration error. The host name and the OCF settings are then not read either.
    if (xml_getval(key(pinfo, "paramnum").c_str(), MOXXML_VALUE_INT, &num, sizeof num) != 0)
        return 0;
    pinfo->paramnum = num;
    // The buffer is zeroed and one byte is held back, so the name ends in a NUL even if
    // gethostname cuts it.
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) != 0) {
        GTRACE(1, "gethostname() failed(err:%d).", errno);
        return GENW_ERR_HOSTNAME;
    }
    // The per-server lookup below uses the short name: "node1.local" becomes "node1".
    if (char* dot = std::strchr(host, '.')) *dot = '\0';
    read_group(kOcf, pinfo);
    if (pinfo->ocf != 0) read_group(kOcfDetail, pinfo);
    for (int i = 1; i <= num; ++i) {
        char path[1024] = {};
        // Each parameter takes two reads. "param1/path" yields a path relative to the monitor, and
        // that path is then the key of the value itself. A failure in either read ends the whole
        // list, because later parameters depend on their position.
        const std::string pkey = key(pinfo, ("param" + std::to_string(i) + "/path").c_str());
        if (xml_getval(pkey.c_str(), MOXXML_VALUE_STRING, path, sizeof path) != 0)
            return GENW_ERR_CONFIG;
        path[sizeof path - 1] = '\0';
        const std::string vkey = key(pinfo, path);
        char value[1024] = {};
        int size = sizeof value;
        // A path with "parameters" anywhere in it is looked up for this host, so servers can have
        // different values. Other paths are read through the plain lookup.
        if (std::strstr(path, "parameters") != nullptr) {
            int rc = xmllib_get_srvsep_value(host, vkey.c_str(), MOXXML_VALUE_STRING, value, &size);
            if (rc != 0) {
                GTRACE(1, "xmllib_get_srvsep_value(%s) failed(%d).", vkey.c_str(), rc);
                return GENW_ERR_CONFIG;
            }
        } else if (xml_getval(vkey.c_str(), MOXXML_VALUE_STRING, value, sizeof value) != 0) {
            return GENW_ERR_CONFIG;
        }
        value[sizeof value - 1] = '\0';
        // In OCF mode the last path component names the variable: path "parameters/ip" with value
        // "10" gives "OCF_RESKEY_ip=10". Otherwise the values are joined into one string and their
        // names are dropped.
        if (pinfo->ocf != 0) {
            const char* slash = std::strrchr(path, '/');
            const char* name = slash != nullptr ? slash + 1 : path;
            // A path that ends in a slash leaves no name to build a variable from.
            if (name[0] == '\0') {
                GTRACE(1, "invalid policy path(%s).", path);
                return GENW_ERR_CONFIG;
            }
            std::string entry = std::string("OCF_RESKEY_") + name + "=" + value;
            if (entry.size() > 1023) {
                GTRACE(1, "OCF entry over 1023 characters(%s).", name);
                return GENW_ERR_PARAM;
            }
            pinfo->ocfparams.push_back(entry);
        } else {
            const size_t used = std::strlen(pinfo->params);
            const size_t len = std::strlen(value);
            // Room is needed for the separating space, the value and the closing NUL. With 1000
            // characters in use, a value of 22 still fits (1023 in all), while one of 23 is
            // refused and not cut.
            if (used + 1 + len >= sizeof pinfo->params) {
                GTRACE(1, "parameters over %zu characters.", sizeof pinfo->params - 1);
                return GENW_ERR_PARAM;
            }
            // The space goes in front of every value, the first included, so "a" and "b" become "
            // a b". Copying len + 1 bytes brings the NUL that the next round's strlen relies on.
            pinfo->params[used] = ' ';
            std::memcpy(pinfo->params + used + 1, value, len + 1);
        }
    }
    return 0;
}

int read_settings(GENW_INFO* pinfo) {
    char version[16] = {};
    if (xml_getval("/root/all/version", MOXXML_VALUE_STRING, version, sizeof version) == 0) {
        version[sizeof version - 1] = '\0';
        cs::copy_field(g_clsinfo.clsversion, version);
        // The major version is the text before the first dot: "5.1" gives "5". Without a dot, or
        // when the version cannot be read, the field stays empty and the run goes on.
        if (const char* dot = std::strchr(version, '.'))
            std::snprintf(g_clsinfo.clsvermajor, sizeof g_clsinfo.clsvermajor, "%.*s",
                          static_cast<int>(dot - version), version);
    }
    // A missing lsb_release leaves the values of /etc/os-release (or the defaults).
    const cs::OsIdentity& os = cs::os_identity();
    if (os.description.missing()) {
        cs::copy_field(g_clsinfo.osname, os.name);
        cs::copy_field(g_clsinfo.osversion, os.version);
    } else {
        if (!first_line(os.description, "OS name", g_clsinfo.osname, sizeof g_clsinfo.osname)) {
            GTRACE(2, "popen failed(errno:%d)->use(Linux)", 0);
            std::snprintf(g_clsinfo.osname, sizeof g_clsinfo.osname, "Linux");
        }
        if (!first_line(os.release, "OS ver", g_clsinfo.osversion, sizeof g_clsinfo.osversion))
            GTRACE(2, "popen(OS ver) failed. (errno=%d)", 0);
    }

    read_group(kBasic, pinfo);
    // The default in kBasic covers a missing setting; this covers one that is present but empty.
    if (pinfo->path[0] == '\0') std::snprintf(pinfo->path, sizeof pinfo->path, "genw.sh");
    if (pinfo->userlog[0] != '\0') {
        if (int rc = userlog_check(pinfo->userlog); rc != 0) return rc;
        read_group(kRotate, pinfo);
        if (pinfo->logrotate != 0) {
            read_group(kRotateCmd, pinfo);
            // From here on g_logrotate decides how the script is watched: decide_watched and
            // genw_monasync follow the pid posted in the record instead of the started process.
            g_logrotate = 1;
        }
    }
    read_group(kRun, pinfo);
    const int margin = pinfo->margin;
    // The margin comes off only where something is left: 30 with a margin of 1 becomes 29, but 1
    // with a margin of 1 stays 1 and does not fall to 0. The time-out below follows the same rule.
    // pinfo->stoptimeout keeps the value as set.
    g_stopto = pinfo->stoptimeout > margin ? pinfo->stoptimeout - margin : pinfo->stoptimeout;
    if (pinfo->timeout > margin) pinfo->timeout -= margin;
    GTRACE(8, "path      : %s", pinfo->path);
    GTRACE(8, "pathlen   : %d", static_cast<int>(std::strlen(pinfo->path)));
    GTRACE(8, "sync      : %d", pinfo->sync);
    GTRACE(8, "userlog   : %s", pinfo->userlog);
    GTRACE(8, "normalval : %s", pinfo->normalval);
    GTRACE(8, "schedpol  : %d", pinfo->schedpol);
    GTRACE(8, "startway  : %d", pinfo->startway);
    GTRACE(8, "stopto    : %d", g_stopto);
    GTRACE(8, "timeout   : %d", pinfo->timeout);
    if (pinfo->sync == 0) {
        // The one group whose failure ends the settings step. A retry count that reads well but is
        // not 0 is refused as a parameter error instead.
        if (!read_group(kAsync, pinfo)) return GENW_ERR_CONFIG;
        if (pinfo->reconfirmation != 0) {
            GTRACE(1, "retry(%d) is not 0.", pinfo->reconfirmation);
            return GENW_ERR_PARAM;
        }
        read_group(kInterval, pinfo);
        GTRACE(8, "interval  : %d", pinfo->interval);
    }
    if (std::strcmp(g_type, "genw") != 0) return read_parameters(pinfo);
    return 0;
}

}  // namespace

// The session stays in g_xml even when a later step fails, so that xml_term can still close what
// was opened. Every configuration read in the run, including genw_monexist and genw_signal, needs
// this to have succeeded first.
int xml_init() {
    moxxml::Session& xml = g_xml.emplace("genw");
    if (!xml.ok()) {
        GTRACE(1, "xmllib_init() failed(%d).", xml.code());
        return GENW_ERR_CONFIG;
    }
    if (int rc = xml.load_policy("all"); rc != 0) {
        GTRACE(1, "xmllib_load_policy(%s) failed(%d).", "all", rc);
        return GENW_ERR_CONFIG;
    }
    if (int rc = xml.load_config(); rc != 0) {
        GTRACE(1, "xmllib_load_config() failed(%d).", rc);
        return GENW_ERR_CONFIG;
    }
    return 0;
}

// Collects what the session refused to release, drops the session and then logs. A second call
// finds no session and returns 0, so it may be called on every way out.
int xml_term() {
    if (!g_xml) return 0;
    struct Refused {
        moxxml::Session::Step step;
        // The name is copied because the callback's pointer is used again only after the session
        // is gone.
        std::string policy;
        int code;
    };
    std::vector<Refused> refused;
    g_xml->close([&](moxxml::Session::Step step, const char* policy, int code) {
        refused.push_back({step, policy, code});
    });
    g_xml.reset();
    for (const Refused& r : refused) {
        if (r.step == moxxml::Session::Step::config)
            GTRACE(1, "xmllib_unload_config() failed(%d).", r.code);
        else if (r.step == moxxml::Session::Step::policy)
            GTRACE(1, "xmllib_unload_policy(%s) failed(%d).", r.policy.c_str(), r.code);
        else
            GTRACE(1, "xmllib_term() failed(%d).", r.code);
    }
    return refused.empty() ? 0 : GENW_ERR_CONFIG;
}

// size is taken by value, so the length that the library writes back stays here and callers must
// terminate or pre-fill their own buffers. Every library error becomes GENW_ERR_CONFIG; the
// original code is found only in the trace.
int xml_getval(const char* path, int kind, void* value, int size) {
    int rc = xmllib_get_value(path, kind, value, &size);
    if (rc != 0) {
        GTRACE(1, "xmllib_get_value(%s) failed(%d).", path, rc);
        return GENW_ERR_CONFIG;
    }
    return 0;
}

// Walks the types in their listed order, and the first one holding the name wins. The result is
// left in g_type, from which all later setting paths, policy loads and record updates are built,
// so this must come before genw_getprop.
int genw_monexist(const char* monname) {
    std::vector<std::string> types;
    if (int rc = enumerate("/root/monitor/types", &types); rc != 0) return rc;
    for (const std::string& type : types) {
        std::vector<std::string> names;
        if (int rc = enumerate("/root/monitor/" + type, &names); rc != 0) return rc;
        for (const std::string& n : names) {
            if (n == monname) {
                std::snprintf(g_type, sizeof g_type, "%.31s", type.c_str());
                return 0;
            }
        }
    }
    GTRACE(1, "monitor(%s) not exist.", monname);
    return GENW_ERR_NOMONITOR;
}

// The policy of the monitor's type is loaded just for read_settings and unloaded whatever the
// outcome. A failed unload is logged and does not replace the status of the settings.
int genw_getprop(GENW_INFO* pinfo) {
    int rc = xmllib_load_policy(g_type);
    if (rc != 0) {
        GTRACE(1, "xmllib_load_policy(%s) failed(%d).", g_type, rc);
        return GENW_ERR_CONFIG;
    }
    const int status = read_settings(pinfo);
    if ((rc = xmllib_unload_policy(g_type)) != 0)
        GTRACE(1, "xmllib_unload_policy(%s) failed(%d), ignore.", g_type, rc);
    return status;
}

// formatval must hold as many bytes as the input with its NUL. Only blanks are dropped, not tabs.
// The return value is the length of the input: "0, 2 - 5" is written as "0,2-5", but 8 is
// returned.
int genw_rmspace(const char* pnormalval, char* formatval) {
    size_t out = 0;
    for (const char* p = pnormalval; *p != '\0'; ++p)
        if (*p != ' ') formatval[out++] = *p;
    formatval[out] = '\0';
    return static_cast<int>(std::strlen(pnormalval));
}

// Checks the characters and their neighbours without converting numbers, so a number that is too
// large passes here and is caught in genw_judge. An empty list passes too.
int genw_cknum(const char* pnormalval) {
    char list[1024];
    genw_rmspace(pnormalval, list);
    const size_t n = std::strlen(list);
    bool ok = true;
    for (size_t i = 0; i < n && ok; ++i) {
        const char c = list[i];
        const char next = list[i + 1];
        if (c >= '0' && c <= '9') continue;
        if (c != ',' && c != '-') {
            ok = false;
        } else if (i == 0) {
            // The list may open with a digit or with a negative number other than "-0"; a leading
            // comma is refused.
            ok = c == '-' && next >= '1' && next <= '9';
        } else if (next == ',' || next == '\0') {
            ok = false;
        } else if (next == '-') {
            // The second of two signs must be the minus of a number: "1,-5" and "-3--1" pass,
            // ",--" and ",-0" do not. Index i + 2 is within the string, at worst on its NUL,
            // because next is a minus here.
            ok = list[i + 2] != '-' && list[i + 2] != '0';
        }
    }
    if (!ok) {
        GTRACE(1, "invalid normalval(%s).", pnormalval);
        return GENW_ERR_PARAM;
    }
    return 0;
}

// Goes through the list from the left and returns 0 at the first match. For "0,2-5" and exit code
// 3, 0 does not match, 2 becomes the low end, 5 closes the range, and 2 <= 3 <= 5 holds. An empty
// list matches nothing.
int genw_judge(int exitcode, const char* pnormalval) {
    char list[1024];
    genw_rmspace(pnormalval, list);
    long low = LONG_MAX;  // low end of an open range; LONG_MAX: none
    const char* p = list;
    while (*p != '\0') {
        bool negative = false;
        // A minus at the start of a number is its sign, while one right after a number opens a
        // range. "-3--1" is therefore read as the range from -3 to -1.
        if (*p == '-') {
            negative = true;
            ++p;
        }
        const char* start = p;
        while (*p >= '0' && *p <= '9') ++p;
        const std::string digits(start, p);
        errno = 0;
        char* end = nullptr;
        const unsigned long v = std::strtoul(digits.c_str(), &end, 0);
        // The bound of INT_MAX keeps the value within what an exit code can be compared with. This
        // error is distinct from GENW_ERR_EXITCODE, so an unreadable list is not reported as a
        // failed script.
        if (digits.empty() || *end != '\0' || errno != 0 || v > INT_MAX) {
            GTRACE(1, "strtoul(%s) failed(err:%d).", start, errno != 0 ? errno : EINVAL);
            return GENW_ERR_NUMBER;
        }
        const long number = negative ? -static_cast<long>(v) : static_cast<long>(v);
        if (*p == '-' && low == LONG_MAX) {
            low = number;  // opens a range
            ++p;
            continue;
        }
        if (low != LONG_MAX) {
            if (low <= exitcode && exitcode <= number) return 0;
            low = LONG_MAX;
        }
        if (number == exitcode) return 0;
        if (*p == ',') ++p;
    }
    // Kept for report_text, which names the code in the monitor's description.
    g_exitcode = exitcode;
    return GENW_ERR_EXITCODE;
}
