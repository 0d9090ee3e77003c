// BMC actions: the final actions of the own server through a BMC tool, and the forced
// stop and chassis identify lamp of another server through its BMC(s). The tools are
// outside programs chosen from the configuration; a forced stop or lamp request runs in a
// thread of its own with copies of the table and settings, joined at actctrl_bmc_term.
#include <signal.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "actctrl.h"
#include "actctrl_local.h"
#include "cs_child.h"
#include "cs_conf.h"
#include "cs_enum.h"
#include "moxmci.h"
#include "moxxml.h"

// start_tool copies this process environment for a child that receives its password through a
// variable.
extern char** environ;

namespace actctrl {
namespace {

using namespace std::chrono_literals;

// The name is the word used in the configuration: it becomes part of the keys under
// /root/ipmi/KIND/NAME, and it decides through is_ipmitool how the arguments are laid out.
struct Tool {
    std::string name, path;
};

// Filled by fact_config and consumed by actctrl_exec_ipmicmd. The words are copies, so they stay
// valid after the configuration is unloaded. bmcchassiscmd is set for ipmitool alone.
struct FactInfo {
    std::string inspath, bmcpath, bmcchassiscmd, bmcreset, bmcdown, bmccycle, bmcnmi, cmdname;
};

// Settings of one use (forced stop or chassis identify); the unused words stay empty.
struct UseInfo {
    std::string inspath, cmdname, cmdpath;
    // With the defaults, an ipmitool forced stop uses fstopopt and actopt ("power" "reset"), while
    // its lamp uses actopt and sactopt ("chassis" "identify"). Other tools put the whole action
    // into actopt, such as "-r".
    std::string hostopt, useropt, passwdopt, privopt, authopt, fstopopt, actopt, sactopt, ifopt,
        ifname;
    std::string action;  // forced stop only
    int timeout = 0;     // forced stop: seconds; chassis identify: the interval number
    int cmdtimeout = 5;  // chassis identify only
    // Counts the repeats after the first run of an argument form: 1 means up to two runs of that
    // form.
    int retrynum = 1;
    int privlvl = 4;
};

// One row for one pair of server and configured BMC. chkopt 0 marks a usable row; it starts at 1,
// so a row that fstop_get has just made is not used until conf_get has read its address.
struct ConfInfo {
    int chkopt = 1;
    int devid = 0;
    std::string srvname, host, user, password;
};

// The bytes are zeroed before clear(), because clear() sets the size to 0 and would leave the old
// characters in the buffer. explicit_bzero is used since a plain memset of dying data may be
// optimised away.
void wipe(std::string& s) {
    if (!s.empty()) explicit_bzero(s.data(), s.size());
    s.clear();
}

// Module state from actctrl_bmc_init to actctrl_bmc_term. The action and the time-out
// change under actctrl_bmc_conf_check while forced stops may copy them: a lock guards
// them (strings cannot be read while another thread writes them).
std::mutex g_mtx;
// The request threads, joined by actctrl_bmc_term.
cs::WorkerSet g_requests;
// Set as the last step of a successful actctrl_bmc_init and dropped by free_table; read and
// written with g_mtx held.
bool g_ready = false;
// Holds unpacked passwords, so it is emptied through free_table. A request works on its own copy
// and does not touch this one after it has started.
std::vector<ConfInfo> g_table;
UseInfo g_fstop, g_cialt;
std::string g_inspath;
std::string g_type;
bool g_fstop_logged = false;  // "actctrl_bmc_fstop_get failed" logged once in a row
bool g_nobmc_logged = false;  // "BMC no setting." logged once in a row
// Keeps "no init or no BMC." to one line until a request finds a filled table again.
bool g_noinit_logged = false;

// Any non-zero library code gives nullopt and stays in `code`, so a caller can tell a missing key
// from another failure. A key that exists but is empty gives an empty string, which is not the
// same as nullopt.
std::optional<std::string> read_text(const char* path, int& code) {
    char buf[1024] = "";
    int size = sizeof buf;
    code = xmllib_get_value(path, MOXXML_VALUE_STRING, buf, &size);
    if (code != 0) return std::nullopt;
    return std::string(buf);
}

std::optional<int> read_int(const char* path, int& code) {
    int32_t v = 0;
    int size = sizeof v;
    code = xmllib_get_value(path, MOXXML_VALUE_INT, &v, &size);
    if (code != 0) return std::nullopt;
    return v;
}

// The default replaces a value that cannot be read, not one that is empty. The level affects the
// log line alone: 2 logs at 2, anything else at 8, for keys whose absence is ordinary.
std::string text_or(const std::string& path, const char* def, int level = 2) {
    int code = 0;
    if (auto v = read_text(path.c_str(), code)) return *v;
    if (level == 2) {
        ACTLOG(2, "xmllib_get_value(%s) failed. (ret=%d)", path.c_str(), code);
    } else {
        ACTLOG(8, "xmllib_get_value(%s) failed. (ret=%d)", path.c_str(), code);
    }
    return def;
}

// The value is returned without a range check; conf_get tests its time-outs for negative numbers
// itself.
int int_or(const std::string& path, int def) {
    int code = 0;
    if (auto v = read_int(path.c_str(), code)) return *v;
    ACTLOG(2, "xmllib_get_value(%s) failed. (ret=%d)", path.c_str(), code);
    return def;
}

// Tests existence, not permission to execute; actctrl_exec_ipmicmd checks X_OK separately before
// it starts the tool.
bool file_exists(const std::string& path) {
    return !path.empty() && access(path.c_str(), F_OK) == 0;
}

// Gives at most eight names with surrounding blanks and tabs removed. Empty items and names over
// 31 characters are dropped without a message: "ipmitool, ,hwreset" yields "ipmitool" and
// "hwreset".
std::vector<std::string> split_list(const std::string& list) {
    std::vector<std::string> names;
    size_t at = 0;
    // `at` may equal the size, as after a trailing comma: substr then gives an empty item, which
    // is dropped, and the next `at` lies past the end and stops the loop.
    while (at <= list.size() && names.size() < 8) {
        size_t comma = list.find(',', at);
        if (comma == std::string::npos) comma = list.size();
        std::string item = list.substr(at, comma - at);
        const size_t b = item.find_first_not_of(" \t");
        const size_t e = item.find_last_not_of(" \t");
        item = b == std::string::npos ? "" : item.substr(b, e - b + 1);
        if (!item.empty() && item.size() <= 31) names.push_back(item);
        at = comma + 1;
    }
    return names;
}

// The tool of one kind of use: the preferred one when its program exists, else the
// first listed one whose program exists; 5 when none is installed. `why`, when given,
// learns what the configuration lacks.
int get_execcmd(const char* kind, Tool* out, std::string* why = nullptr) {
    auto tell = [why](std::string text) {
        if (why != nullptr) *why = std::move(text);
    };
    int ret = 0;
    // The kind becomes part of the configuration paths below, so a word outside these three is
    // refused before a key is read.
    if (std::strcmp(kind, "finalaction") != 0 && std::strcmp(kind, "forcestop") != 0 &&
        std::strcmp(kind, "cialert") != 0) {
        ACTLOG(1, "Invalid perform(%s).", kind);
        ret = 1;
    } else {
        const std::string base = std::string("/root/cluster/") + kind;
        int code = 0;
        std::optional<std::string> list = read_text((base + "/commandlist").c_str(), code);
        std::vector<std::string> names;
        if (!list) {
            ACTLOG(1, "xmllib_get_value(%s) failed. (ret=%d)", (base + "/commandlist").c_str(),
                   code);
            tell(std::string("cluster/") + kind + "/commandlist is not set");
            // Only the first 255 characters of the list are split, so a name reaching past that
            // point is cut there.
            ret = 1;
        } else if ((names = split_list(list->substr(0, 255))).empty()) {
            ACTLOG(1, "Invalid commandlist.");
            tell(std::string("cluster/") + kind + "/commandlist names no tool");
            ret = 1;
        }
        std::optional<std::string> preferred;
        if (ret == 0) {
            // The preferred tool must be configured even though the list could supply one: a
            // missing key ends with 1, without trying the listed tools.
            preferred = read_text((base + "/command").c_str(), code);
            if (!preferred) {
                ACTLOG(1, "xmllib_get_value(%s) failed. (ret=%d)", (base + "/command").c_str(),
                       code);
                tell(std::string("cluster/") + kind + "/command is not set");
                ret = 1;
            }
        }
        if (ret == 0) {
            ACTLOG(8, "path:%s.", list->c_str());
            ACTLOG(8, "preference command:%s.(%s)", preferred->c_str(), kind);
            // Gives the program path of a tool, or nullopt both when its path key cannot be read
            // and when the file does not exist. Either way the search can move on to the next
            // name.
            auto path_of = [&](const std::string& tool) -> std::optional<std::string> {
                const std::string key = std::string("/root/ipmi/") + kind + "/" + tool + "/path";
                int c = 0;
                std::optional<std::string> p = read_text(key.c_str(), c);
                if (!p) {
                    ACTLOG(2, "xmllib_get_value(%s) failed. (ret=%d)", key.c_str(), c);
                    return std::nullopt;
                }
                if (!file_exists(*p)) {
                    ACTLOG(8, "%s not found.", p->c_str());
                    return std::nullopt;
                }
                return p;
            };
            std::optional<Tool> chosen;
            // The preferred tool is tried first and need not appear in the command list.
            if (auto p = path_of(*preferred)) chosen = Tool{*preferred, *p};
            for (size_t i = 0; !chosen && i < names.size(); ++i) {
                // Its path was already tried above, so a second lookup would only repeat the log
                // line.
                if (names[i] == *preferred) continue;
                if (auto p = path_of(names[i])) chosen = Tool{names[i], *p};
            }
            if (!chosen) {
                ACTLOG(8, "not exist ipmicmd(%s).", list->c_str());
                tell(std::string("no tool of cluster/") + kind + "/commandlist (" + *list +
                     ") is installed: ipmi/" + kind + "/TOOL/path is not set or names no file");
                // Kept apart from 1 because actctrl_bmc_init logs this result once in a row
                // instead of at each attempt.
                ret = 5;
            } else {
                *out = *chosen;
            }
        }
    }
    ACTLOG(8, "actctrl_bmc_get_execcmd end.(ret=%d)", ret);
    return ret;
}

// An exact, case-sensitive match. It selects default words, argument order and the way the
// password is passed, so a tool configured under another name gets the other layout even if its
// program is the same.
bool is_ipmitool(const std::string& name) {
    return name == "ipmitool";
}

// For example, kind "forcestop", tool "ipmitool" and word "host" read
// /root/ipmi/forcestop/ipmitool/option/host. A missing key is logged and gives the default.
std::string opt_word(const char* kind, const std::string& tool, const char* word, const char* def) {
    return text_or(std::string("/root/ipmi/") + kind + "/" + tool + "/option/" + word, def);
}

// The tool and the address, user and password options every use of one kind shares.
UseInfo tool_use(const char* kind, const Tool& tool, bool ipmi) {
    // Starts from the member defaults, so assigning the result to g_fstop or g_cialt also resets
    // words left by an earlier init.
    UseInfo u{};
    u.cmdname = tool.name;
    u.cmdpath = tool.path;
    u.hostopt = opt_word(kind, tool.name, "host", ipmi ? "-H" : "-N");
    u.useropt = opt_word(kind, tool.name, "user", "-U");
    u.passwdopt = opt_word(kind, tool.name, "password", "-P");
    return u;
}

// The option word of a forced-stop action: the key's value when it exists, else the
// default of the action table; nothing for an unknown action word without a key.
std::optional<std::string> action_word(const std::string& tool, const std::string& action) {
    // The action is put into the key as written, but the table below ignores case. "PowerOff" thus
    // looks for a key option/PowerOff and, when that is missing, still gets "off" for ipmitool or
    // "-d" for another tool.
    const std::string key = "/root/ipmi/forcestop/" + tool + "/option/" + action;
    int code = 0;
    if (auto v = read_text(key.c_str(), code)) return v;
    ACTLOG(2, "xmllib_get_value(%s) failed. (ret=%d)", key.c_str(), code);
    static const struct {
        const char *action, *ipmitool, *other;
    } table[] = {{"poweroff", "off", "-d"},
                 {"reset", "reset", "-r"},
                 {"powercycle", "cycle", "-c"},
                 {"nmi", "diag", "-n"}};
    for (const auto& row : table) {
        if (strcasecmp(action.c_str(), row.action) == 0)
            return std::string(is_ipmitool(tool) ? row.ipmitool : row.other);
    }
    ACTLOG(1, "Invalid action(%s).", action.c_str());
    return std::nullopt;
}

// Chooses the tool, lays out g_table and fills the option words of g_fstop. Addresses, passwords,
// action and time-out come later from conf_get. Needs the configuration loaded and g_mtx held.
// Returns the code of get_execcmd when no tool is chosen, and 99 when servers or BMCs cannot be
// listed or there are none.
int fstop_get() {
    ACTLOG(8, "actctrl_bmc_fstop_get start.");
    Tool tool;
    int ret = get_execcmd("forcestop", &tool);
    if (ret != 0) {
        ACTLOG(8, "actctrl_bmc_get_execcmd failed. (ret=%d)", ret);
        return ret;
    }
    const bool ipmi = is_ipmitool(tool.name);
    std::vector<std::string> servers, bmcs;
    // The first call passes no buffer to learn the size, so "not enough size" is its expected
    // answer when there are entries. The second reads fixed-width entries of MOXXML_ENUM_ENTRY_LEN
    // bytes.
    auto enumerate = [](const char* path, std::vector<std::string>& names) {
        int size = 0;
        int code = xmllib_enum_value(path, nullptr, &size);
        if (code == MOX_XMLERR_NOTENOUGH_SIZE && size > 0) {
            std::vector<char> buf;
            code = cs::read_enumeration(path, &buf, &size);
            for (int i = 0; code == 0 && i + MOXXML_ENUM_ENTRY_LEN <= size;
                 i += MOXXML_ENUM_ENTRY_LEN) {
                // strnlen bounds the name to its entry, so a name that fills the whole width
                // without a terminating zero does not run into the next one.
                names.emplace_back(buf.data() + i, strnlen(buf.data() + i, MOXXML_ENUM_ENTRY_LEN));
            }
        }
        return code == MOX_XMLERR_NOTENOUGH_SIZE ? 0 : code;
    };
    if (int code = enumerate("/root/server", servers); code != 0) {
        ACTLOG(1, "xmllib_enum_value(%s) failed. (ret=%d)", "/root/server", code);
        return 99;
    }
    if (servers.empty()) {
        ACTLOG(1, "Server no setting.");
        return 99;
    }
    int code = enumerate("/root/cluster/forcestop/bmc", bmcs);
    // A missing path means that no BMC is configured; it falls through to the empty-list case
    // below, which is logged once in a row.
    if (code != 0 && code != MOX_XMLERR_NOTEXIST_PATH) {
        ACTLOG(1, "xmllib_enum_value(%s) failed. (ret=%d)", "/root/cluster/forcestop/bmc", code);
        return 99;
    }
    if (bmcs.empty()) {
        if (!g_nobmc_logged) ACTLOG(1, "BMC no setting.");
        g_nobmc_logged = true;
        return 99;
    }
    g_nobmc_logged = false;
    // The table is the product of both lists: two servers and two BMCs make four rows. Clearing
    // first keeps a repeated init from adding the rows twice.
    g_table.clear();
    for (const std::string& srv : servers) {
        for (const std::string& bmc : bmcs) {
            ConfInfo e;
            e.srvname = srv;
            // The BMC entry holds a device number, not an address. conf_get looks up that number
            // under the row's server, so one BMC entry serves several servers.
            e.devid = int_or("/root/cluster/forcestop/bmc@" + bmc + "/device", 0);
            g_table.push_back(std::move(e));
        }
    }
    UseInfo& f = g_fstop;
    f = tool_use("forcestop", tool, ipmi);
    // These words exist for ipmitool alone. build_command adds the interface pair in the
    // alternative form, the second one bmc_exec tries.
    if (ipmi) {
        f.fstopopt = opt_word("forcestop", tool.name, "fstopopt", "power");
        f.ifopt = opt_word("forcestop", tool.name, "interface", "-I");
        f.ifname = opt_word("forcestop", tool.name, "ifname", "lanplus");
    }
    ACTLOG(8, "actctrl_bmc_fstop_get end.(ret=%d)", 0);
    return 0;
}

// Counterpart of fstop_get for the identify lamp. It builds no table, because the lamp uses the
// same rows as the forced stop. Whatever keeps a tool from being chosen is returned as 1.
int cialert_get() {
    Tool tool;
    if (get_execcmd("cialert", &tool) != 0) return 1;
    const bool ipmi = is_ipmitool(tool.name);
    UseInfo& c = g_cialt;
    c = tool_use("cialert", tool, ipmi);
    // For a tool other than ipmitool the interval is part of the word itself: build_command
    // replaces "%d".
    c.actopt = opt_word("cialert", tool.name, "ciblink", ipmi ? "chassis" : "-i%d");
    if (ipmi) {
        c.sactopt = opt_word("cialert", tool.name, "sciblink", "identify");
        c.ifopt = opt_word("cialert", tool.name, "interface", "-I");
        c.ifname = opt_word("cialert", tool.name, "ifname", "lanplus");
    } else {
        // The privilege option and level go into the alternative lamp command of these tools, by
        // default as "-V" "4".
        c.privopt = opt_word("cialert", tool.name, "privilege", "-V");
        c.privlvl = int_or("/root/ipmi/cialert/" + tool.name + "/option/privlvl", 4);
    }
    c.cmdtimeout = int_or("/root/cluster/cialert/cmdtimeout", 5);
    return 0;
}

// Completes the rows that fstop_get laid out and reads the remaining settings of both uses. A bad
// address or password disables just its own row; an action with no option word fails the whole
// call with 3. Must run after fstop_get and cialert_get, since it needs their tool name and they
// reset the settings it fills.
int conf_get() {
    for (ConfInfo& e : g_table) {
        const std::string dev = "/root/server@" + e.srvname + "/device@" + std::to_string(e.devid);
        int code = 0;
        // Assumed usable until a step below fails; a missing or empty address or a password that
        // cannot be unpacked sets it back to 1.
        e.chkopt = 0;
        std::optional<std::string> host = read_text((dev + "/info").c_str(), code);
        if (!host) {
            ACTLOG(2, "xmllib_get_value(%s) failed. (ret=%d)", (dev + "/info").c_str(), code);
            e.chkopt = 1;
            continue;
        }
        if (host->empty()) {
            ACTLOG(8, "hostname is NULL(srv=%s id=%d).", e.srvname.c_str(), e.devid);
            e.chkopt = 1;
            continue;
        }
        e.host = *host;
        e.user = text_or(dev + "/user", "", 8);
        std::optional<std::string> packed = read_text((dev + "/password").c_str(), code);
        // A missing or empty password leaves the row usable with an empty password.
        if (!packed) {
            ACTLOG(8, "xmllib_get_value(%s) failed. (ret=%d)", (dev + "/password").c_str(), code);
        } else if (packed->empty()) {
            ACTLOG(8, "password not setting.");
        } else {
            char clear[256] = "";
            if (int r = mci_unpack_pwd(packed->c_str(), clear, sizeof clear); r != 0) {
                ACTLOG(2, "mci_unpack_pwd failed. (ret=%d)", r);
                // The row is disabled here, so no tool is run with an empty password in place of
                // the one that was configured.
                e.chkopt = 1;
            } else {
                e.password = clear;
            }
            // The plain text must not stay on the stack once it has been copied into the row; this
            // runs after a failed unpacking too.
            explicit_bzero(clear, sizeof clear);
        }
    }
    // Missing action means "reset". The word is kept beside its translated option so that
    // conf_check can notice a change.
    g_fstop.action = text_or("/root/cluster/forcestop/action", "reset");
    std::optional<std::string> act = action_word(g_fstop.cmdname, g_fstop.action);
    if (!act) return 3;
    g_fstop.actopt = *act;
    g_fstop.timeout = int_or("/root/cluster/forcestop/timeout", 3);
    // Only negative values are replaced. Zero is kept and gives bmc_exec a budget of no polls, so
    // a tool still running at its first poll is stopped.
    if (g_fstop.timeout < 0) {
        ACTLOG(2, "forcestop timeout(%d).", g_fstop.timeout);
        g_fstop.timeout = 3;
    }
    g_fstop.retrynum = int_or("/root/cluster/forcestop/retrynum", 1);
    // For the lamp this is the interval handed to the tool, not a waiting time; the waiting time
    // is cmdtimeout.
    g_cialt.timeout = int_or("/root/cluster/cialert/timeout", 250);
    if (g_cialt.timeout < 0) {
        ACTLOG(2, "cialert timeout(%d).", g_cialt.timeout);
        g_cialt.timeout = 250;
    }
    g_cialt.retrynum = int_or("/root/cluster/cialert/retrynum", 1);
    return 0;
}

// Wipes the passwords before the rows are released. It takes no lock itself, so the caller must
// hold g_mtx.
void free_table() {
    for (ConfInfo& e : g_table) wipe(e.password);
    g_table.clear();
    g_ready = false;
}

// Refreshes the action and time-out just before a forced stop; tool, table, passwords and retry
// count stay as init read them. Returns 1 when the configuration cannot be loaded and 3 for an
// unknown new action, and either ends the request. It locks g_mtx itself, so it must not be called
// with that mutex held.
int conf_check() {
    ACTLOG(8, "actctrl_bmc_conf_check start");
    int ret = 0;
    if (int code = xmllib_load_config(); code != 0) {
        ACTLOG(1, "xmllib_load_config() failed(%d).", code);
        ACTLOG(8, "actctrl_bmc_conf_check end.(ret=%d)", 1);
        return 1;
    }
    // A failed reload is logged and the check goes on with what the load above provided.
    if (int code = xmllib_reload_config(); code != 0)
        ACTLOG(2, "xmllib_reload_config() failed(%d).ignore.", code);
    int code = 0;
    std::lock_guard lock(g_mtx);
    // When the key cannot be read, the action known so far stays in force and the check still
    // succeeds.
    if (auto action = read_text("/root/cluster/forcestop/action", code)) {
        if (*action != g_fstop.action) {
            ACTLOG(4, "action change %s to %s.", g_fstop.action.c_str(), action->c_str());
            // The word stays stored even when rejected: the next check finds no change.
            g_fstop.action = *action;
            if (auto word = action_word(g_fstop.cmdname, *action)) {
                g_fstop.actopt = *word;
            } else {
                ret = 3;
            }
        }
    } else {
        ACTLOG(2, "xmllib_get_value(%s) failed. (ret=%d)", "/root/cluster/forcestop/action", code);
    }
    if (auto to = read_int("/root/cluster/forcestop/timeout", code)) {
        if (*to != g_fstop.timeout) {
            // A negative number is refused and the earlier time-out stays, unlike in conf_get,
            // where it is replaced by 3.
            if (*to < 0) {
                ACTLOG(1, "Invalid timeout(%d).", *to);
            } else {
                ACTLOG(4, "timeout change %d to %d.", g_fstop.timeout, *to);
                g_fstop.timeout = *to;
            }
        }
    } else {
        ACTLOG(2, "xmllib_get_value(%s) failed. (ret=%d)", "/root/cluster/forcestop/timeout", code);
    }
    // Matches the load at the top; the early return there happens when nothing was loaded.
    xmllib_unload_config();
    ACTLOG(8, "actctrl_bmc_conf_check end.(ret=%d)", ret);
    return ret;
}

// Ends a tool that outran its time: SIGTERM, up to three one-second waits, SIGKILL and a
// wait for its end (a killed tool ends; the owner must not leave it behind).
void stop_tool(cs::Child& child) {
    // Taken before the stop sequence and captured by value, so the log lines can still name the
    // process after it has ended.
    const pid_t pid = child.pid();
    const std::vector<cs::StopStep> steps = {{SIGTERM, 3, 1000ms}, {SIGKILL, 0, 0ms}};
    const cs::StopResult stop = cs::stop_child(
        child, steps,
        [fn = __func__, pid](const cs::StopReport& r) {
            // Just the SIGTERM step is logged; reports of the SIGKILL step pass without a line.
            if (r.signal != SIGTERM) return true;
            switch (r.event) {
                case cs::StopEvent::signal_failed:
                    ACTLOG_AS(fn, 1, "kill(%d) failed.(ret=%d)", pid, -1);
                    break;
                case cs::StopEvent::ended:
                    ACTLOG_AS(fn, 8, "daemon exit(sig=%d).", SIGTERM);
                    break;
                case cs::StopEvent::step_passed:
                    ACTLOG_AS(fn, 8, "daemon not exit.(pid=%d)", pid);
                    break;
                default:
                    break;
            }
            return true;
        },
        false);
    // The sequence may finish before the end of the killed tool is seen. Waiting here collects its
    // exit status, so it does not remain as a zombie.
    if (stop.end != cs::StopEnd::ended && child.running()) child.wait();
}

// One tool run: argument vector, the password handed by environment when the vector
// carries none. The log line shows "XXX" for the password.
struct Command {
    std::vector<std::string> argv;
    // Zero can stand for "none" because argv[0] is the program path.
    size_t password_at = 0;  // index of the password in argv, 0 when none
    std::string env_password;
    // A flag of its own, because an empty password is also handed over as a variable, and
    // env_password alone could not show that.
    bool use_env = false;

    // Runs on each way out of bmc_exec, including the early returns, so the password copies of a
    // command are wiped there as well.
    ~Command() {
        if (password_at != 0) wipe(argv[password_at]);
        wipe(env_password);
    }
    std::string shown() const {
        std::string line;
        for (size_t i = 0; i < argv.size(); ++i) {
            if (i != 0) line += ' ';
            // The test for i != 0 keeps the program path visible when password_at is 0, that is,
            // when argv carries no password.
            line += (i == password_at && i != 0) ? "XXX" : argv[i];
        }
        return line;
    }
    void add(const std::string& word) { argv.push_back(word); }
    // The password option pair. ipmitool's "-P" puts the password where any local user
    // reads it through /proc; "-E" takes it from IPMI_PASSWORD instead.
    void add_password(const UseInfo& s, const std::string& password) {
        // Applies to the default option alone. If the configuration names another password option
        // for ipmitool, that option and the password go into argv as a pair.
        if (is_ipmitool(s.cmdname) && s.passwdopt == "-P") {
            argv.push_back("-E");
            env_password = password;
            use_env = true;
            return;
        }
        argv.push_back(s.passwdopt);
        // Taken between the two pushes, so it is the index of the password and not of its option.
        password_at = argv.size();
        argv.push_back(password);
    }
};

// Lays out one command line. opt 0 is the forced stop, 1 the lamp with the configured interval, 2
// the lamp with interval 0. `alternative` selects the second form, used after the first one
// failed. With default words the first ipmitool form is: path -H host -U user -E power reset. The
// second adds "-I lanplus" after the host.
Command build_command(int opt, bool alternative, const ConfInfo& e, const UseInfo& s) {
    Command c;
    c.add(s.cmdpath);
    const bool ipmi = is_ipmitool(s.cmdname);
    // With opt 1 and a time-out of 250 this is "250". A forced stop does not use it.
    const std::string interval = opt == 1 ? std::to_string(s.timeout) : "0";
    if (ipmi) {
        c.add(s.hostopt);
        c.add(e.host);
        if (alternative) {
            c.add(s.ifopt);
            c.add(s.ifname);
        }
        c.add(s.useropt);
        c.add(e.user);
        c.add_password(s, e.password);
        if (opt == 0) {
            c.add(s.fstopopt);
            c.add(s.actopt);
        } else {
            c.add(s.actopt);
            c.add(s.sactopt);
            c.add(interval);
        }
        return c;
    }
    // Other tools take the action first and the address after it, with default words: path -r -N
    // host -U user -P password.
    if (opt == 0) {
        c.add(s.actopt);
    } else {
        // The configured word carries one "%d" for the interval; only that is replaced.
        std::string word = s.actopt;
        // "-i%d" with interval 250 becomes "-i250"; a word without "%d" is passed on as it is.
        if (size_t at = word.find("%d"); at != std::string::npos) word.replace(at, 2, interval);
        c.add(word);
    }
    c.add(s.hostopt);
    c.add(e.host);
    // The first form passes the user option even when the user is empty; the alternative leaves
    // out an empty user, and below an empty password, together with the option word.
    if (!alternative || !e.user.empty()) {
        c.add(s.useropt);
        c.add(e.user);
    }
    if (!alternative || !e.password.empty()) c.add_password(s, e.password);
    if (alternative && opt != 0) {
        c.add(s.privopt);
        c.add(std::to_string(s.privlvl));
    }
    return c;
}

std::optional<cs::Child> start_tool(const Command& c, int* error) {
    cs::ChildSpec spec;
    spec.path = c.argv[0];
    spec.argv = c.argv;
    // The child gets an environment of its own only when the password travels in it; otherwise
    // spec.env stays unset.
    if (c.use_env) {
        std::vector<std::string> env;
        for (char** v = environ; *v != nullptr; ++v) {
            // An inherited IPMI_PASSWORD is left out so that the list holds one such entry, the
            // one added below. 14 is the length of "IPMI_PASSWORD=".
            if (std::strncmp(*v, "IPMI_PASSWORD=", 14) != 0) env.emplace_back(*v);
        }
        env.push_back("IPMI_PASSWORD=" + c.env_password);
        spec.env = std::move(env);
        auto child = cs::Child::start(spec, error);
        // These are copies in the parent, one of which holds the password; the process's own
        // environment is not changed.
        for (std::string& v : *spec.env) wipe(v);
        return child;
    }
    return cs::Child::start(spec, error);
}

// Runs the tool against one BMC and waits for it. Up to two argument forms are tried, each up to
// retrynum + 1 times, until a run exits with 0. Returns 0 then, 3 for an opt outside 0 to 2, and
// 99 otherwise. It blocks, so exec_thread calls it from a worker.
int bmc_exec(int opt, const ConfInfo& e, const UseInfo& s) {
    ACTLOG(4, "actctrl_bmc_exec start.");
    if (opt < 0 || opt > 2) {
        ACTLOG(2, "Invalid option(opt=%d).", opt);
        return 3;
    }
    // Counted in polls of 100 ms: a forced-stop time-out of 3 gives 30 polls, a lamp cmdtimeout of
    // 5 gives 50.
    const int budget = 10 * (opt == 0 ? s.timeout : s.cmdtimeout);
    // Not reset between retries or forms, so the budget covers all runs against this BMC together.
    // If the first run takes 20 of 30 polls, 10 are left for the rest.
    int polls = 0;
    bool had_failure = false;
    int ret = 99;
    bool done = false;
    for (int form = 0; form < 2 && !done; ++form) {
        Command c = build_command(opt, form == 1, e, s);
        ACTLOG(8, "%s%s", form == 0 ? "cmd=" : "chgopt=", c.shown().c_str());
        bool last_failed = false;
        for (int attempt = 0; attempt <= s.retrynum && !done; ++attempt) {
            if (attempt > 0) ACTLOG(8, "cmd retry(host=%s num=%d).", e.host.c_str(), attempt);
            int error = 0;
            // A tool that cannot be started ends the whole call; neither a retry nor the other
            // form follows.
            std::optional<cs::Child> child = start_tool(c, &error);
            if (!child) {
                ACTLOG(1, "bmc(fork() failed.(errno=%d))", error);
                return 99;
            }
            std::optional<cs::ChildResult> r;
            // poll() gives nothing while the tool runs. The first check comes before any sleep, so
            // a tool that has already ended costs no poll from the budget.
            while (!(r = child->poll())) {
                if (polls >= budget) {
                    ACTLOG(1, "cmd timeout.(host=%s opt=%d time=%d)", e.host.c_str(), opt, polls);
                    // The child must be ended and collected before the return, which also gives up
                    // the remaining retries and the other form.
                    stop_tool(*child);
                    ACTLOG(8, "actctrl end.(host=%s ret=%d)", e.host.c_str(), 99);
                    return 99;
                }
                std::this_thread::sleep_for(100ms);
                ++polls;
            }
            last_failed = false;
            if (r->end == cs::ChildEnd::exited && r->value == 0) {
                ACTLOG(8, "cmd succeeded(host=%s opt=%d)", e.host.c_str(), opt);
                ret = 0;
                done = true;
            } else if (r->end == cs::ChildEnd::exited) {
                ACTLOG(8, "cmd failed(host=%s opt=%d state=0x%08x)", e.host.c_str(), opt,
                       static_cast<unsigned>(r->wait_status));
                // A non-zero exit status is what allows another run and, after the last attempt,
                // the other form.
                had_failure = last_failed = true;
            } else {
                if (r->end == cs::ChildEnd::signalled) {
                    ACTLOG(8, "cmd abnormal exit(opt=%d state=0x%08x,err=%d).", opt,
                           static_cast<unsigned>(r->wait_status), errno);
                } else {
                    ACTLOG(1, "waitpid failed.");
                }
                // An end by signal or a failed wait stops the runs at once with 99, unless an
                // earlier run already exited with an error; in that case the remaining attempts go
                // on.
                if (!had_failure) done = true;
            }
        }
        // The alternative form is tried only if the last run of the first one exited with an
        // error. Success and an end by signal both leave here.
        if (!last_failed) break;
        if (form == 1) {
            if (opt == 0) {
                ACTLOG(1, "force stop failed.(%s)", s.cmdpath.c_str());
            } else {
                ACTLOG(1, "cialert failed.(%s)", s.cmdpath.c_str());
            }
        }
    }
    ACTLOG(8, "actctrl end.(host=%s ret=%d)", e.host.c_str(), ret);
    return ret;
}

// Outcome of one request, shared by the caller and its worker thread.
struct Outcome {
    // Guards the two result fields. The structure is held by shared_ptr because a lamp request
    // returns to its caller while the worker may still be running.
    std::mutex mtx;
    std::condition_variable cv;
    bool finished = false;
    // Stays 99 until the worker stores its own result.
    int result = 99;
};

void exec_thread(int opt, std::string srvname, std::vector<ConfInfo> table, UseInfo settings,
                 std::shared_ptr<Outcome> outcome) {
    // One success is enough for the request: a server with two BMCs gives 0 if either accepts the
    // command. The loop does not stop at the first success, so the remaining usable BMCs of the
    // server are tried too.
    int result = 99;
    for (const ConfInfo& e : table) {
        if (e.srvname != srvname) continue;
        if (e.chkopt != 0) {
            ACTLOG(8, "Invalid config.(srv=%s id=%d))", e.srvname.c_str(), e.devid);
            continue;
        }
        if (bmc_exec(opt, e, settings) == 0) {
            result = 0;
        } else {
            ACTLOG(8, "actctrl_bmc_exec failed.(id=%d))", e.devid);
        }
    }
    // The table is this thread's own copy, so its passwords are wiped here, apart from those in
    // g_table.
    for (ConfInfo& e : table) wipe(e.password);
    // The result is stored before the flag and under the same lock, so a waiter that sees
    // `finished` also sees the final result.
    std::lock_guard lock(outcome->mtx);
    outcome->result = result;
    outcome->finished = true;
    outcome->cv.notify_all();
}

// Holds the configuration loaded while a final action reads its settings: the process
// manager carries final actions out long after it unloaded its own copy. Loads are
// counted, so a daemon that keeps the configuration loaded keeps it after this.
class ConfigHold {
  public:
    // A failed load is logged but not thrown or returned; the reads that follow then report their
    // own failures.
    ConfigHold() : loaded_(xmllib_load_config() == 0) {
        if (!loaded_) ACTLOG(1, "xmllib_load_config() failed.");
    }
    ~ConfigHold() {
        // Unloads only what this object loaded, so the count kept by the library stays balanced
        // after a failed load.
        if (loaded_) xmllib_unload_config();
    }
    // A copy would unload a second time for a single load.
    ConfigHold(const ConfigHold&) = delete;
    ConfigHold& operator=(const ConfigHold&) = delete;

  private:
    bool loaded_;
};

// Fills `info` for the own server's final action, or returns 1 when no tool can be chosen or the
// chosen one is not of a known kind. `info` is written only after both checks.
int fact_config(FactInfo* info) {
    // Declared first so that the configuration stays loaded through the reads below; it is
    // released on return, when the words are already copied into `info`.
    ConfigHold config;
    Tool tool;
    if (int r = get_execcmd("finalaction", &tool); r != 0) {
        ACTLOG(1, "actctrl_bmc_get_execcmd failed. (ret=%d)", r);
        return 1;
    }
    const bool ipmi = is_ipmitool(tool.name);
    if (!ipmi && tool.name != "hwreset" && tool.name != "ireset") {
        ACTLOG(1, "Invalid command(%s).", tool.name.c_str());
        return 1;
    }
    info->cmdname = tool.name;
    info->bmcpath = tool.path;
    auto word = [&](const char* key, const char* ipmidef, const char* otherdef) {
        return opt_word("finalaction", tool.name, key, ipmi ? ipmidef : otherdef);
    };
    // The two other tools take the action option directly and have no such leading word.
    if (ipmi) info->bmcchassiscmd = word("chassiscmd", "power", "");
    info->bmcreset = word("reset", "reset", "-r");
    info->bmcdown = word("poweroff", "off", "-d");
    info->bmccycle = word("powercycle", "cycle", "-c");
    info->bmcnmi = word("nmi", "diag", "-n");
    return 0;
}

}  // namespace

// Returns a text for the first obstacle found, or an empty string when there is none or forced
// stop is not in use. It checks the same keys that init reads later, without changing the module's
// state or running a tool. It does not load the configuration itself, so the caller must have it
// loaded.
std::string forcestop_problem() {
    int code = 0;
    if (std::optional<int> use = read_int("/root/cluster/forcestop/use", code); !use || *use != 1)
        return {};
    const std::vector<std::string> servers = cs::names_of("/root/server");
    std::vector<std::string> physical;
    for (const std::string& srv : servers) {
        // A virtual server is powered off through its manager, not a BMC.
        if (read_int(("/root/server@" + srv + "/virtual").c_str(), code).value_or(0) != 1)
            physical.push_back(srv);
    }
    if (physical.empty()) return {};
    const std::vector<std::string> bmcs = cs::names_of("/root/cluster/forcestop/bmc");
    if (bmcs.empty()) {
        // With both virtual and physical servers, an empty BMC list is accepted; it is reported
        // only when no server is virtual.
        if (physical.size() != servers.size()) return {};
        return "cluster/forcestop names no bmc: no lost server can be forced off";
    }
    std::string why;
    Tool tool;
    if (get_execcmd("forcestop", &tool, &why) != 0) return why;
    // The BMC table is built only together with the lamp tool's settings: without them no
    // forced stop is carried out either.
    if (Tool lamp; get_execcmd("cialert", &lamp, &why) != 0) return why;
    const std::string action = text_or("/root/cluster/forcestop/action", "reset", 8);
    if (!action_word(tool.name, action))
        return "cluster/forcestop/action " + action +
               " is none of poweroff, reset, powercycle, nmi";
    bool any = false;
    // Kept outside the loops because the last message names it; that is the device of the BMC
    // looked at last.
    int devid = 0;
    for (const std::string& srv : physical) {
        for (const std::string& bmc : bmcs) {
            devid = read_int(("/root/cluster/forcestop/bmc@" + bmc + "/device").c_str(), code)
                        .value_or(0);
            const std::string dev = "/root/server@" + srv + "/device@" + std::to_string(devid);
            std::optional<std::string> host = read_text((dev + "/info").c_str(), code);
            // A server without this device is passed over. It becomes a problem only when no
            // physical server has any of the named devices.
            if (!host) continue;
            any = true;
            const std::string named =
                "server " + srv + ": its BMC (device " + std::to_string(devid) + ")";
            if (host->empty()) return named + " has no address (info)";
            std::optional<std::string> packed = read_text((dev + "/password").c_str(), code);
            // No password is accepted here, just as conf_get leaves such a row usable.
            if (!packed || packed->empty()) continue;
            char clear[256] = "";
            const int r = mci_unpack_pwd(packed->c_str(), clear, sizeof clear);
            // Only the return code matters, so the unpacked text is wiped before that code is even
            // tested.
            explicit_bzero(clear, sizeof clear);
            if (r != 0)
                return named + " has a password that is not packed: pack it with moxpackpwd";
        }
    }
    if (!any)
        return "no server has the BMC device (device " + std::to_string(devid) +
               ") that cluster/forcestop/bmc names";
    return {};
}

// May block for a while: the request function does not look at its cs::Worker, so a running
// request ends through its tool's exit or the poll budget.
void join_bmc_requests() {
    g_requests.stop_and_join();
}

}  // namespace actctrl

using namespace actctrl;

// Runs the final action on the own server and waits for it. Returns 1 when the tool is not
// configured or not executable, 3 for an unknown code, 99 when the run fails or takes too long,
// and 0 otherwise. It reads its settings afresh and does not depend on actctrl_bmc_init.
int actctrl_exec_ipmicmd(int code) {
    FactInfo info;
    if (int r = fact_config(&info); r != 0) {
        ACTLOG(1, "actctrl_ipmi_get_config() failed. return(%d)", r);
        return 1;
    }
    if (access(info.bmcpath.c_str(), X_OK) != 0) {
        ACTLOG(1, "not exist or permission denied. (path=%s,err=%d)", info.bmcpath.c_str(), errno);
        return 1;
    }
    const std::string* word = nullptr;
    // Only the low byte selects the action, so 0x10e is treated like 0x0e.
    switch (code & 0xff) {
        case 0x0e:
            word = &info.bmcreset;
            break;
        case 0x0f:
            word = &info.bmcdown;
            break;
        case 0x10:
            word = &info.bmccycle;
            break;
        case 0x11:
            word = &info.bmcnmi;
            break;
        default:
            ACTLOG(1, "Invalid option(%#x).", code);
            return 3;
    }
    cs::ChildSpec spec;
    spec.path = info.bmcpath;
    spec.argv = {info.bmcpath};
    // ipmitool needs the leading word, giving "power reset"; the others take the single option
    // "-r".
    if (is_ipmitool(info.cmdname)) {
        spec.argv.push_back(info.bmcchassiscmd);
        ACTLOG(8, "cmd=%s %s %s", info.bmcpath.c_str(), info.bmcchassiscmd.c_str(), word->c_str());
    } else {
        ACTLOG(8, "cmd=%s %s", info.bmcpath.c_str(), word->c_str());
    }
    spec.argv.push_back(*word);
    int error = 0;
    bool exec_failed = false;
    std::optional<cs::Child> child = cs::Child::start(spec, &error, &exec_failed);
    if (!child) {
        if (exec_failed) {
            ACTLOG(1, "execv() failed. (ret=%d errno=%d)", -1, error);
        } else {
            ACTLOG(1, "ipmi(fork() failed.(errno=%d))", error);
        }
        return 99;
    }
    // Supervised as the command runner: ten polls a second apart, then the stop sequence.
    std::optional<cs::ChildResult> r;
    // Leaves the loop as soon as a result arrives; after ten empty polls `r` is still empty and
    // the tool counts as late.
    for (int i = 0; i < 10 && !(r = child->poll_for(1000ms)); ++i) {
    }
    if (!r) {
        ACTLOG(2, "cmd timeout.(to=%d pid=%d)", 10, child->pid());
        stop_tool(*child);
        return 99;
    }
    if (r->end == cs::ChildEnd::signalled) {
        // A tool that resets this server may well be ended by that reset.
        ACTLOG(8, "ipmicmd abnormal exit(state=0x%08x,err=%d).",
               static_cast<unsigned>(r->wait_status), errno);
        return 0;
    }
    if (r->end != cs::ChildEnd::exited) {
        ACTLOG(1, "waitpid failed.");
        return 99;
    }
    if (r->value != 0) {
        ACTLOG(1, "ipmicmd failed(state=0x%08x)", static_cast<unsigned>(r->wait_status));
        return 99;
    }
    return 0;
}

// Reads the settings in stages, each run only while `ret` is still 0, and sets g_ready at the end.
// Returns 0 when already set up, 3 for a null handle or type, the library's code when xmllib_init
// fails, 1 for configuration or policy trouble, and 99 when the BMC settings cannot be used.
int actctrl_bmc_init(LOGLIB_OBJ* handle, const char* type) {
    if (handle == nullptr) return 3;
    // Stored before the other checks, so a repeated call replaces the handle even though the
    // settings are kept.
    loghandle.store(handle, std::memory_order_release);
    ACTLOG(8, "actctrl_bmc_init start.");
    // Held to the end, so a request arriving meanwhile sees either no table or the finished one.
    std::lock_guard lock(g_mtx);
    if (g_ready) {
        ACTLOG(2, "actctrl_bmc_init() already exec.");
        return 0;
    }
    if (type == nullptr) {
        ACTLOG(1, "invalidoption.(type)");
        return 3;
    }
    g_type = type;
    if (int code = xmllib_init(type); code != 0) {
        ACTLOG(1, "xmllib_init() failed.(%d)", code);
        return code;
    }
    int ret = 0;
    // These two record what was really loaded, so the common exit below unloads exactly that.
    bool config = false;
    bool policy = false;
    if (int code = xmllib_load_config(); code != 0) {
        ACTLOG(1, "xmllib_load_config() failed.(%d)", code);
        ret = 1;
    } else {
        config = true;
        if (int c = xmllib_reload_config(); c != 0)
            ACTLOG(2, "xmllib_reload_config() failed(%d).ignore.", c);
    }
    if (ret == 0) {
        int code = 0;
        std::optional<int> dummy = read_int("/root/dummyconf", code);
        // A missing key is the normal case. Any other read error, or a value other than 0, ends
        // the init with 1.
        if (!dummy && code != MOX_XMLERR_NOTEXIST_PATH) {
            ACTLOG(1, "xmllib_get_value(%s) failed. (ret=%d)", "/root/dummyconf", code);
            ret = 1;
        } else if (dummy && *dummy != 0) {
            ACTLOG(8, "dummyconf(flag=%d)", *dummy);
            ret = 1;
        }
    }
    if (ret == 0) {
        int r = fstop_get();
        // 5 means that no listed tool is installed. The flag limits the message to one until an
        // init gets another result from fstop_get.
        if (r == 5) {
            if (!g_fstop_logged) ACTLOG(1, "actctrl_bmc_fstop_get failed.(%d)", r);
            g_fstop_logged = true;
            ret = 99;
        } else if (r != 0) {
            g_fstop_logged = false;
            ret = 99;
        } else {
            g_fstop_logged = false;
        }
    }
    if (ret == 0) {
        // The lamp settings come before conf_get, which adds to them; a failure here also leaves
        // forced stops without a table.
        if (int r = cialert_get(); r != 0) {
            ACTLOG(1, "actctrl_bmc_cialert_get failed.(%d)", r);
            ret = 99;
        } else if (r = conf_get(); r != 0) {
            ACTLOG(1, "actctrl_bmc_conf_get failed.(ret=%d))", r);
            ret = 99;
        }
    }
    if (ret == 0) {
        if (int code = xmllib_load_policy("all"); code != 0) {
            ACTLOG(1, "xmllib_load_policy(%s) failed. (ret=%d)", "all", code);
            ret = 1;
        } else {
            policy = true;
            int c = 0;
            // The path is read from the policy, not the cluster configuration, hence the separate
            // load.
            if (auto path = read_text("/root/all/path", c)) {
                g_inspath = *path;
                g_fstop.inspath = g_cialt.inspath = *path;
            } else {
                ACTLOG(2, "xmllib_get_value(%s) failed. (ret=%d)", "/root/all/path", c);
                ret = 1;
            }
        }
    }
    if (ret == 0) {
        ACTLOG(8, "inspath:%s", g_inspath.c_str());
        for (const ConfInfo& e : g_table) {
            ACTLOG(8, "chk:%d", e.chkopt);
            ACTLOG(8, "devid:%d", e.devid);
            ACTLOG(8, "srvname:%s", e.srvname.c_str());
            ACTLOG(8, "host:%s", e.host.c_str());
            ACTLOG(8, "user:%s", e.user.c_str());
            ACTLOG(8, "password:XXX");
        }
        g_ready = true;
    }
    // Everything needed has been copied by now. Later requests load the configuration again in
    // conf_check.
    if (policy) xmllib_unload_policy("all");
    if (config) xmllib_unload_config();
    if (ret != 0) {
        // Passwords may already be unpacked when a later stage fails, so the table is wiped here.
        // xmllib_term undoes the successful xmllib_init above.
        free_table();
        xmllib_term();
    }
    ACTLOG(8, "actctrl_bmc_init end.(ret=%d)", ret);
    return ret;
}

int actctrl_bmc_term(const char*) {
    // Must come before the lock and the clean-up, so that no request still runs when the library
    // is shut down.
    actctrl::join_bmc_requests();
    std::lock_guard lock(g_mtx);
    // A failed init has already freed its table and called xmllib_term, so that is done here only
    // after a successful one.
    if (g_ready) {
        free_table();
        if (int code = xmllib_term(); code != 0) ACTLOG(2, "xmllib_term() failed.(%d)", code);
    }
    ACTLOG(8, "return");
    // Comes last, after the final log line of this function.
    loghandle.store(nullptr, std::memory_order_release);
    return 0;
}

// A forced stop (opt 0) waits for its outcome and returns it. A lamp request (1 or 2) returns 0 as
// soon as its thread is started, and also when there is nothing to do; its failures show only in
// the log.
int actctrl_bmc_main(const char* srvname, int opt) {
    const std::string srv = srvname != nullptr ? srvname : "";
    ACTLOG(8, "actctrl_bmc start(opt:%#x srv:%s)", opt, srv.c_str());
    {
        std::lock_guard lock(g_mtx);
        if (!g_ready || g_table.empty()) {
            if (!g_noinit_logged) ACTLOG(1, "no init or no BMC.");
            g_noinit_logged = true;
            return opt == 0 ? 99 : 0;
        }
        g_noinit_logged = false;
        bool found = false;
        // One usable row is enough. A server without one ends here, before conf_check loads the
        // configuration.
        for (const ConfInfo& e : g_table) found = found || (e.srvname == srv && e.chkopt == 0);
        if (!found) {
            ACTLOG(8, "srv(%s) no BMC.", srv.c_str());
            return opt == 0 ? 99 : 0;
        }
    }
    if (opt == 0) {
        // The lock of the block above has been released by this point: conf_check takes g_mtx
        // itself, and a std::mutex must not be locked twice by one thread.
        if (int r = conf_check(); r != 0) return r;
    }
    std::vector<ConfInfo> table;
    UseInfo settings;
    {
        std::lock_guard lock(g_mtx);
        // Checked again because actctrl_bmc_term may have emptied the table between the two locked
        // blocks.
        if (!g_ready) return opt == 0 ? 99 : 0;
        table = g_table;
        settings = opt == 0 ? g_fstop : g_cialt;
    }
    if (opt < 0 || opt > 2) {
        ACTLOG(1, "Invalid action(opt=%d).", opt);
        return 0;
    }
    auto outcome = std::make_shared<Outcome>();
    // The worker owns its table and settings and shares only the outcome. `mutable` is needed to
    // move the captured values on into exec_thread.
    const int err = g_requests.start([opt, srv, table = std::move(table),
                                      settings = std::move(settings),
                                      outcome](cs::Worker&) mutable {
        exec_thread(opt, std::move(srv), std::move(table), std::move(settings), std::move(outcome));
    });
    if (err != 0) {
        ACTLOG(1, "pthread_create() failed. (ret=%d)", err);
        return opt == 0 ? 99 : 0;
    }
    ACTLOG(8, "pthread_create() OK.");
    int ret = 0;
    if (opt == 0) {
        // The time-out is read again at every step: a configuration change shortens it.
        for (int slept = 0;; ++slept) {
            int timeout = 0;
            {
                // Held just for the read, so that another request's conf_check can change the
                // value between two steps.
                std::lock_guard lock(g_mtx);
                timeout = g_fstop.timeout;
            }
            // With 3 the caller sleeps three one-second steps, whether or not the worker has
            // already finished; with 0 it goes straight to the wait below.
            if (slept >= timeout) break;
            std::this_thread::sleep_for(1s);
        }
        // The thread ends within its poll budget and the stop sequence of a late tool.
        std::unique_lock lock(outcome->mtx);
        // The predicate covers a worker that finished during the sleeps: its notification has
        // passed by then, but the flag is set.
        outcome->cv.wait(lock, [&] { return outcome->finished; });
        ret = outcome->result;
    }
    ACTLOG(8, "actctrl_bmc_main end.(ret=%d)", ret);
    return ret;
}
