// Options and configuration passes of a resident address monitor: the base pass (install
// path, type, log settings) before the log is open, and the monitor's pass over the
// policies "all", "rm", the watched resource type's and its own, then the configuration.
#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "addrd_state.h"
#include "cs_text.h"
#include "moxxml.h"

namespace addrd {

namespace {

// Reads a monitor's command line into g_opt and its settings into g_conf. `run` calls
// get_baseconfig first, because the log level and size must be known before the log opens, then
// get_option, then get_config, whose keys contain the monitor name from the options. Each pass
// opens the library, loads documents through ctrl_xml, reads keys and unloads again, also after a
// failure. g_xmlmtx covers the load list and the load and unload calls; get_text and get_int read
// without it.
std::mutex g_xmlmtx;
// The loaded policies in load order; an empty type is the cluster configuration.
std::vector<std::string> g_loaded;
// The 256th document is still accepted, the next one is refused with 98. A get_config pass adds
// five: four policies and the cluster configuration.
constexpr size_t kMaxLoaded = 256;

// With type "vipw", name "vipw1" and tail "/margin" the key is "/root/monitor/vipw@vipw1/margin".
// It needs g_opt.name, so it is of use only after get_option.
std::string monkey(const char* tail) {
    return std::string("/root/monitor/") + g_prog->type + "@" + g_opt.name + tail;
}

}  // namespace

// Control 1 loads one document, a null type standing for the cluster configuration; control 7
// unloads whatever is on the list and ignores `type`. A failed load leaves the earlier documents
// loaded, so the caller must still send 7.
int ctrl_xml(int ctrl, const char* type) {
    std::lock_guard<std::mutex> lock(g_xmlmtx);
    if (ctrl == 1) {
        if (g_loaded.size() + 1 > kMaxLoaded) {
            ADLOG(1, "reached max. (num=%d)", static_cast<int>(g_loaded.size()));
            return 98;
        }
        if (type != nullptr) {
            if (int r = xmllib_load_policy(type); r != 0) {
                ADLOG(1, "xmllib_load_policy() failed. (ret=%#x type=%s)", r, type);
                return 98;
            }
        } else if (int r = xmllib_load_config(); r != 0) {
            ADLOG(1, "xmllib_load_config() failed. (ret=%#x)", r);
            return 98;
        }
        // Recorded only once the load succeeded, so that control 7 never unloads a document that
        // was not loaded.
        g_loaded.emplace_back(type != nullptr ? type : "");
        return 0;
    }
    if (ctrl == 7) {
        // One failed unload turns the result to 98 but does not stop the loop. The list is cleared
        // either way, so a failed unload is not tried again.
        int ret = 0;
        for (const std::string& t : g_loaded) {
            if (!t.empty()) {
                if (int r = xmllib_unload_policy(t.c_str()); r != 0) {
                    ADLOG(1, "xmllib_unload_policy() failed. (ret=%#x type=%s)", r, t.c_str());
                    ret = 98;
                }
            } else if (int r = xmllib_unload_config(); r != 0) {
                ADLOG(1, "xmllib_unload_config() failed. (ret=%#x)", r);
                ret = 98;
            }
        }
        g_loaded.clear();
        return ret;
    }
    ADLOG(1, "unknown control. (ctrl=%#x)", ctrl);
    return 98;
}

int get_text(const std::string& path, char* buf, int size, bool srvsep) {
    // The library gets a pointer to the size, so it works on a copy and the log line below still
    // shows the caller's size.
    int sz = size;
    const int r =
        srvsep ? xmllib_get_srvsep_value(hostname(), path.c_str(), MOXXML_VALUE_STRING, buf, &sz)
               : xmllib_get_value(path.c_str(), MOXXML_VALUE_STRING, buf, &sz);
    if (r != 0)
        ADLOG(1,
              srvsep ? "xmllib_get_srvsep_value() failed. (ret=%#x key=%s size=%d)"
                     : "xmllib_get_value() failed. (ret=%#x key=%s size=%d)",
              r, path.c_str(), size);
    return r;
}

int get_int(const std::string& path, int& out, bool srvsep) {
    // Read into a local first: on failure `out` keeps the value it had.
    int32_t v = 0;
    int sz = sizeof v;
    const int r = srvsep
                      ? xmllib_get_srvsep_value(hostname(), path.c_str(), MOXXML_VALUE_INT, &v, &sz)
                      : xmllib_get_value(path.c_str(), MOXXML_VALUE_INT, &v, &sz);
    if (r != 0) {
        ADLOG(1,
              srvsep ? "xmllib_get_srvsep_value() failed. (ret=%#x key=%s size=%d)"
                     : "xmllib_get_value() failed. (ret=%#x key=%s size=%d)",
              r, path.c_str(), static_cast<int>(sizeof v));
        return r;
    }
    out = v;
    return 0;
}

// Returns 0 or 1. The daemon start is the default and only --nodaemon turns it off; option words
// are compared without regard to case.
int get_option(int argc, char** argv) {
    g_opt.daemon = 1;
    if (argc < 2) {
        ADLOG(1, "invalid number of arguments. (argc=%d)", argc);
        return 1;
    }
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (strcasecmp(a, "--monitor") == 0) {
            if (g_opt.type[0] != '\0') {
                ADLOG(1, "option duplication. (opt=%s)", a);
                return 1;
            }
            // Skipping the two dashes stores "monitor" for "--monitor". This field only shows that
            // the option was given; the type used in keys and rows is g_prog->type.
            cs::copy_field(g_opt.type, std::string_view(a + 2));
        } else if (strcasecmp(a, "-n") == 0) {
            // A closing -n without a value ends the loop; if no name was set before, the check
            // after the loop reports it.
            if (i + 1 >= argc) break;
            const char* v = argv[++i];
            // The monitor's row is found by its name: a cut one would be another's.
            if (v[0] == '-' || !cs::copy_field(g_opt.name, std::string_view(v))) {
                ADLOG(1, "invalid value. (opt=%s val=%s)", a, v);
                return 1;
            }
        } else if (strcasecmp(a, "--nodaemon") == 0) {
            g_opt.daemon = 0;
        } else {
            ADLOG(1, "unknown option. (opt=%s)", a);
            return 1;
        }
    }
    if (g_opt.type[0] == '\0') {
        ADLOG(1, "invalid type. (val=%s)", g_prog->type);
        return 1;
    }
    if (g_opt.name[0] == '\0') {
        ADLOG(1, "invalid name. (val=%s)", g_opt.name);
        return 1;
    }
    return 0;
}

// The conditions short-circuit: the first failed load or read skips the rest and gives 98.
int get_baseconfig() {
    if (xmllib_init(g_prog->type) != 0) return 98;
    int ret = 0;
    const std::string type = g_prog->type;
    if (ctrl_xml(1, "all") != 0 || ctrl_xml(1, type.c_str()) != 0) {
        ret = 98;
    } else if (get_text("/root/all/path", g_conf.inspath, sizeof g_conf.inspath) != 0 ||
               get_text("/root/" + type + "/type", g_conf.type, sizeof g_conf.type) != 0 ||
               get_int("/root/" + type + "/log/level", g_conf.loglevel) != 0 ||
               get_int("/root/" + type + "/log/size", g_conf.logsize) != 0) {
        ret = 98;
    }
    ctrl_xml(7, nullptr);
    xmllib_term();
    return ret;
}

// Returns 0, 98 or the code of one of the program's own readers. Each step runs only while `ret`
// is 0, and the unload at the end runs in every case once the library is open.
int get_config() {
    if (xmllib_init(g_prog->type) != 0) return 98;
    int ret = 0;
    for (const char* t : {"all", "rm", g_prog->rsctype, g_prog->type}) {
        if (ctrl_xml(1, t) != 0) {
            ADLOG(1, "%s_ctrl_xml() failed. (type=%s)", g_prog->type, t);
            ret = 98;
            break;
        }
    }
    if (ret == 0 && ctrl_xml(1, nullptr) != 0) {
        ADLOG(1, "%s_ctrl_xml() failed.", g_prog->type);
        ret = 98;
    }
    if (ret == 0 && g_prog->read_before != nullptr) ret = g_prog->read_before();
    if (ret == 0 && (get_int(monkey("/polling/interval"), g_conf.intv) != 0 ||
                     get_int(monkey("/polling/timeout"), g_conf.timeout) != 0 ||
                     get_int(monkey("/margin"), g_conf.margin) != 0 ||
                     get_int("/root/cluster/delaywarn/monitor", g_conf.delayrate) != 0))
        ret = 98;
    if (ret == 0) {
        // The stack size is optional: a failed read counts as 0, which set_thread_attr takes as
        // the system default.
        if (get_int("/root/rm/thread/stacksize", g_conf.stacksize) != 0) g_conf.stacksize = 0;
        // Sizes from 1 to 16383 are raised, 8192 becoming 16384; zero and negative values pass
        // unchanged and are ignored later.
        if (g_conf.stacksize > 0 && g_conf.stacksize < 16384) {
            ADLOG(2, "invalid stack size. (val=%d->%d)", g_conf.stacksize, 16384);
            g_conf.stacksize = 16384;
        }
        // The start way is not range-checked here; `run` refuses values other than 0 and 1. The
        // object is read with srvsep, so hostname() must already be filled.
        if (get_int(monkey("/way/start"), g_conf.startway) != 0 ||
            get_text(monkey("/parameters/object"), g_conf.object, sizeof g_conf.object, true) != 0)
            ret = 98;
    }
    // Runs after the common keys so that the program sees a filled g_conf, and before the unload
    // because its own keys come from the same documents.
    if (ret == 0 && g_prog->read_after != nullptr) ret = g_prog->read_after(g_conf);
    ctrl_xml(7, nullptr);
    xmllib_term();
    return ret;
}

}  // namespace addrd
