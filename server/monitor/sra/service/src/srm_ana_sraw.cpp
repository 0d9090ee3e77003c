// The settings of the one "sraw" monitor of the cluster configuration: when it is found,
// its system rates and durations and its process switches replace the file's, and its
// script name forms the script commands. Keys the configuration lacks come from the
// monitor's policy.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cs_enum.h"
#include "moxxml.h"
#include "srm.h"
#include "srm_ana_conf.h"

// Reads the cluster configuration through xmllib and lets its one "sraw" monitor overwrite the
// settings already held. The library is opened in three stages, each noted as a bit in g_xmlstep,
// so that closing undoes just the stages that were reached. Between the two,
// srm_ana_read_builder_xmlfile finds the monitor's name in the enumerations, and read_monitor then
// fetches its keys one by one. The value helpers trace their failures and return small codes,
// which the callers turn into a switched-off check or an early end.
int g_xmlstep = 0;

namespace {

constexpr int step_init = 0x1, step_policy = 0x4, step_config = 0x10;
constexpr int slot = 256;  // one enumerated value

}  // namespace

// The stages are init, policy and configuration, and the first failure ends the opening with 4.
// The caller must still call srm_ana_term_builder_xmllib, since the earlier stages stay open.
int srm_ana_init_builder_xmllib() {
    int ret = xmllib_init("sra");
    if (ret != 0) {
        lcom_putlog(SRM_TRACE, "xmllib_init() failed(%d).", ret);
        // A failed first use still counts as one use to end.
        g_xmlstep |= step_init;
        return 4;
    }
    g_xmlstep |= step_init;
    if ((ret = xmllib_load_policy("sraw")) != 0) {
        lcom_putlog(SRM_TRACE, "xmllib_load_policy(%s) failed(%d).", "sraw", ret);
        return 4;
    }
    // Unlike the init bit, this one and the next are set on success alone, so a failed load is not
    // unloaded later.
    g_xmlstep |= step_policy;
    if ((ret = xmllib_load_config()) != 0) {
        lcom_putlog(SRM_TRACE, "xmllib_load_config() failed(%d).", ret);
        return 4;
    }
    g_xmlstep |= step_config;
    return 0;
}

// Closes in the reverse order of opening. Each bit is cleared even when its call fails, so a
// second call does not repeat it, and one failure does not keep the remaining stages open. With no
// bit set it does nothing and returns 0.
int srm_ana_term_builder_xmllib() {
    int result = 0;
    if (g_xmlstep & step_config) {
        if (const int ret = xmllib_unload_config(); ret != 0) {
            lcom_putlog(SRM_TRACE, "xmllib_unload_config() failed(%d).", ret);
            result = 4;
        }
        g_xmlstep &= ~step_config;
    }
    if (g_xmlstep & step_policy) {
        if (const int ret = xmllib_unload_policy("sraw"); ret != 0) {
            lcom_putlog(SRM_TRACE, "xmllib_unload_policy(%s) failed(%d).", "sraw", ret);
            result = 4;
        }
        g_xmlstep &= ~step_policy;
    }
    if (g_xmlstep & step_init) {
        if (const int ret = xmllib_term(); ret != 0) {
            lcom_putlog(SRM_TRACE, "xmllib_term() failed(%d).", ret);
            result = 4;
        }
        g_xmlstep &= ~step_init;
    }
    return result;
}

// The library takes the length by pointer, so a local copy is passed and the caller's size stays
// untouched. Every failure becomes 4; the library's own code is seen in the trace alone.
int srm_ana_xml_getval(const char* xmlpath, int type, void* value, int size) {
    int len = size;
    const int ret = xmllib_get_value(xmlpath, type, value, &len);
    if (ret != 0) {
        lcom_putlog(SRM_TRACE, "xmllib_get_value(%s) failed(%d).", xmlpath, ret);
        return 4;
    }
    return 0;
}

// Asks for the size by enumerating without a buffer, and derives the number of entries from it:
// 512 bytes are 512 / 256 = 2 entries. A size of 0 gives 99.
int srm_ana_xml_getenumsz(const char* xmlpath, int* size, int* num) {
    *size = 0;
    *num = 0;
    const int ret = xmllib_enum_value(xmlpath, nullptr, size);
    if (ret == 0 || ret == 3) {
        if (*size == 0) {
            lcom_putlog(SRM_TRACE, "xmllib_enum_value() failed. size(%d)", *size);
            return 99;
        }
        *num = *size / slot;
        return 0;
    }
    // Any other code is reported as an empty enumeration with result 0. For the list of types this
    // makes srm_ana_read_builder_xmlfile end with 7, as if no monitor were configured.
    lcom_putlog(SRM_TRACE, "xmllib_enum_value() failed. ret(%d)", ret);
    *size = 0;
    return 0;
}

// Success does not mean that there are values: an enumeration without entries also returns 0, with
// the vector empty, so callers have to check it.
int srm_ana_xml_getenumval(const char* xmlpath, std::vector<std::string>& values) {
    values.clear();
    lcom_putlog(SRM_TRACE, "srm_ana_xml_getenumval:xmlpath(%s)", xmlpath);
    int size = 0, num = 0;
    if (const int ret = srm_ana_xml_getenumsz(xmlpath, &size, &num); ret != 0) {
        lcom_putlog(SRM_TRACE, "srm_ana_xml_getenumval() failed. ret(%d)", ret);
        return ret;
    }
    if (num == 0) {
        lcom_putlog(SRM_TRACE, "srm_ana_xml_getenumval() failed. num(%d) size(%d)", num, size);
        return 0;
    }
    std::vector<char> buf;
    int got = size;
    if (const int ret = cs::read_enumeration(xmlpath, &buf, &got); ret != 0) {
        lcom_putlog(SRM_TRACE, "xmllib_enum_value() failed. ret(%d)", ret);
        return 4;
    }
    // The loop goes by the size the second read returned and not by num, which belongs to the
    // first.
    for (int i = 0; i < got / slot; ++i) {
        const char* v = buf.data() + static_cast<size_t>(i) * slot;
        // strnlen stops at the slot's end, so a value that fills all 256 bytes does not run into
        // the next one.
        values.emplace_back(v, strnlen(v, slot));
    }
    lcom_putlog(SRM_TRACE, "srm_ana_xml_getenumval:size(%d) num(%d)", size, num);
    return 0;
}

// Writes the message alone; setting the field to 0 is left to the caller.
void srm_ana_init_config_err_msg(const char* msg, const char* value) {
    lcom_putlog(SRM_TRACE, "%s had an invalid value(%s), so it was changed to 0.", msg, value);
}

namespace {

// The keys below the monitor's "parameters" element.
class MonitorKeys {
  public:
    // The name "m1" gives "/root/monitor/sraw@m1/parameters/", to which the keys are added.
    explicit MonitorKeys(const std::string& name)
        : base_("/root/monitor/sraw@" + name + "/parameters/") {}

    // A text value, or false when it cannot be read (traced).
    bool text(const char* key, std::string& out) const {
        char path[1024];
        std::snprintf(path, sizeof path, "%s%s", base_.c_str(), key);
        std::vector<char> buf(4096, '\0');
        if (srm_ana_xml_getval(path, MOXXML_VALUE_STRING, buf.data(), 4096) != 0) {
            lcom_putlog(SRM_TRACE, "srm_ana_xml_getval(%s) failed(%d).", path, 4);
            return false;
        }
        // Written on success only, so after false the caller's string still holds what it had
        // before.
        out = buf.data();
        return true;
    }

  private:
    std::string base_;
};

// Pointers to members let a single loop fill the rate and duration of each area. The labels serve
// messages and are not looked up in any file.
struct SystemKey {
    const char* area;
    double system_setting::*rate;
    int32_t system_setting::*count;
    const char* rate_label;
    const char* time_label;
};

constexpr SystemKey system_keys[] = {
    {"cpu", &system_setting::cpu_rate, &system_setting::cpu_count, "SYS_CPU_CHECK_RATE",
     "SYS_CPU_CHECK_TIME"},
    {"memory", &system_setting::mem_rate, &system_setting::mem_count, "SYS_MEM_CHECK_RATE",
     "SYS_MEM_CHECK_TIME"},
    {"swap", &system_setting::swap_rate, &system_setting::swap_count, "SYS_SWAP_CHECK_RATE",
     "SYS_SWAP_CHECK_TIME"},
    {"file", &system_setting::file_rate, &system_setting::file_count, "SYS_FILE_CHECK_RATE",
     "SYS_FILE_CHECK_TIME"},
    {"thread", &system_setting::thread_rate, &system_setting::thread_count, "SYS_THREAD_CHECK_RATE",
     "SYS_THREAD_CHECK_TIME"},
    {"uproc", &system_setting::uproc_rate, &system_setting::uproc_count, "SYS_UPROC_CHECK_RATE",
     "SYS_UPROC_CHECK_TIME"},
};

struct ProcessKey {
    const char* key;
    int32_t process_setting::*valid;
    const char* label;
};

constexpr ProcessKey process_keys[] = {
    {"process/cpu/docheck", &process_setting::cpu_valid, "CPU_LOAD_CHECK"},
    {"process/memory/docheck", &process_setting::memleak_valid, "MEMORY_LEAK_CHECK"},
    {"process/fileleak/docheck", &process_setting::fileleak_valid, "FILE_LEAK_CHECK"},
    {"process/fileopen/docheck", &process_setting::fileopen_valid, "FILE_OPEN_CHECK"},
    {"process/thread/docheck", &process_setting::threadleak_valid, "THREAD_LEAK_CHECK"},
    {"process/defunct/docheck", &process_setting::defunct_valid, "DEFUNCT_CHECK"},
    {"process/proccount/docheck", &process_setting::procnum_valid, "PROC_COUNT_LIMITED_CHECK"},
};

// Replaces the system rates and durations and the process switches. The process counts and rates
// and the overall system switch are not touched and keep what the file or the defaults gave them.
void read_monitor(const std::string& name) {
    const MonitorKeys keys(name);
    system_setting& sys = srm_analyze_conf.system;
    for (const SystemKey& k : system_keys) {
        const std::string area = std::string("system/") + k.area + "/";
        std::string value;
        // Only a readable "1" switches an area on; a missing key or any other text leaves it off.
        const bool on = keys.text((area + "docheck").c_str(), value) && value == "1";
        if (on) {
            const bool got = keys.text((area + "rate").c_str(), value);
            srm_util_convert_str2rate(&(sys.*k.rate), got ? value.c_str() : nullptr, 0, 100, 90,
                                      nullptr, k.rate_label);
        } else {
            // An area has no switch of its own in system_setting, so off is expressed by a rate of
            // 0.
            sys.*k.rate = 0;
        }
        // Read even for an area that is off. The old value is already a sample count, and the
        // conversion below would divide it again, making 61 into 2.
        const bool got = keys.text((area + "time").c_str(), value);
        srm_util_set_value(&(sys.*k.count), got ? value.c_str() : nullptr, 0, 86400, 3600, nullptr,
                           k.time_label);
    }
    process_setting& proc = srm_analyze_conf.proc;
    for (const ProcessKey& k : process_keys) {
        std::string value;
        // A key that cannot be read turns the check off, even if the settings file had enabled it.
        // Text other than "0" or "1" does the same, but with a message.
        if (!keys.text(k.key, value)) {
            proc.*k.valid = 0;
        } else if (value == "1" || value == "0") {
            proc.*k.valid = value == "1";
        } else {
            proc.*k.valid = 0;
            srm_ana_init_config_err_msg(k.label, value.c_str());
        }
    }
    int tsize = 0, tnum = 0;
    srm_diskcap_read_builder_xmlfile(&tsize, &tnum, name.c_str());
    // Needed again because the loop above has put seconds back into all six durations.
    srm_ana_init_config_time2count();
    // Emptied before the script name is read, so without a name no system command from earlier
    // remains.
    g_execcmd[0] = '\0';
    std::string script;
    if (!keys.text("system/action/script_exec", script)) return;
    if (srm_install_path().empty()) {
        lcom_putlog(SRM_TRACE, "install path get error. ret = %d", -1);
        return;
    }
    srm_ana_form_script_commands(script.c_str());
}

}  // namespace

// The type list is checked before the monitors are enumerated, so a configuration without this
// type ends with 7. Two or more monitors give 35, as the settings have room for one.
int srm_ana_read_builder_xmlfile() {
    std::vector<std::string> types;
    if (const int ret = srm_ana_xml_getenumval("/root/monitor/types", types); ret != 0) {
        lcom_putlog(SRM_TRACE, "srm_ana_xml_getenumval(/root/monitor/types) failed(%d).", ret);
        return ret;
    }
    bool listed = false;
    for (const std::string& t : types) listed = listed || t == "sraw";
    if (!listed) {
        lcom_putlog(SRM_TRACE, "monitor not exist.");
        return 7;
    }
    std::vector<std::string> monitors;
    const char* path = "/root/monitor/sraw";
    if (const int ret = srm_ana_xml_getenumval(path, monitors); ret != 0) {
        lcom_putlog(SRM_TRACE, "srm_ana_xml_getenumval(%s) failed(%d).", path, ret);
        return ret;
    }
    if (monitors.size() >= 2) {
        lcom_putlog(SRM_TRACE, "srm_ana_xml_getenumval(%s) failed mnum(%d).", path,
                    static_cast<int>(monitors.size()));
        return 35;
    }
    // The type listed without a monitor: there is no name to read the keys under.
    if (monitors.empty() || monitors[0].empty()) {
        lcom_putlog(SRM_TRACE, "monitor not exist.");
        return 7;
    }
    // At most 31 characters of the name are used, and the keys are looked up under that shortened
    // name.
    read_monitor(monitors[0].substr(0, 31));
    return 0;
}
