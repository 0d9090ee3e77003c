// The analysis settings file: one key per line, switches, counts, durations and rates
// read through the frame's value parsers; the action keys go to the actions as text.
#include "srm_ana_conf.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "cs_text.h"
#include "sra_event_ids.h"
#include "srm.h"
#include "srm_ana.h"
#include "srm_diskcap.h"

// Settings reach srm_analyze_conf in layers: built-in values, then the keys of the settings file,
// then those of the cluster configuration's monitor, each layer writing over the one before.
// srmonitor_ana_init drives this order and afterwards loads the two lists of ignored process
// names. System durations arrive in seconds and are divided in place into sample counts, so the
// conversion must follow each fresh reading of the seconds exactly once. Action texts and the
// error commands are handed on to the action functions under kind numbers 0 to 8.
analyze_conf srm_analyze_conf;
// Room for 1024 characters and the terminator, the same bound srm_ana_form_script_commands tests
// before it copies.
char g_moxcmd[1025] = "";
char g_execdiskcap[1025] = "";

// The values follow the member order of the two structs in the header, so moving a member there
// shifts the meaning of the numbers here. Rates are held as fractions (0.9), while the key table
// states its ranges and defaults in percent (90). The process count check is the one process check
// that starts switched off. The 3600s are seconds until srm_ana_init_config_time2count has run.
void srm_ana_init_configuration() {
    srm_analyze_conf.proc = {1, 1440, 1, 1440, 0.1, 1, 1000, 1, 0.9, 1, 1440, 0.9, 0, 100, 1, 1440};
    srm_analyze_conf.system = {1, 0.9, 3600, 0.9, 3600, 0.9, 3600, 0.9, 3600, 0.9, 3600, 0.9, 3600};
    srm_act_init_configuration();
}

namespace {

// The form selects the parser and also fixes the type behind SettingKey::field: int32_t for flag,
// samples and seconds, double for percent, and no field at all for action and skip.
enum class Form { flag, samples, seconds, percent, action, skip };

// One line of the key table. The field is untyped, so a row whose form does not fit its member
// would write with the wrong type and the compiler would not notice.
struct SettingKey {
    const char* name;
    Form form;
    void* field;
    double max;  // the range's top (the bottom is 0)
    double def;
    int kind;  // action kind
};

// The table is built once and holds addresses inside the global srm_analyze_conf, which stay valid
// for the whole run. The row with the null name ends the search, so it must remain last.
SettingKey* keys() {
    process_setting& p = srm_analyze_conf.proc;
    system_setting& s = srm_analyze_conf.system;
    static SettingKey table[] = {
        {"CPU_LOAD_CHECK", Form::flag, &p.cpu_valid, 0, 0, 0},
        {"CPU_LOAD_CHECK_COUNT", Form::samples, &p.cpu_count, 129600, 1440, 0},
        {"CPU_LOAD_CHECK_RATE", Form::percent, &p.cpu_rate, 100, 90, 0},
        {"MEMORY_LEAK_CHECK", Form::flag, &p.memleak_valid, 0, 0, 0},
        {"MEMORY_LEAK_CHECK_COUNT", Form::samples, &p.memleak_count, 129600, 1440, 0},
        {"MEMORY_LEAK_CHECK_RATE", Form::percent, &p.memleak_rate, 1000, 10, 0},
        {"FILE_LEAK_CHECK", Form::flag, &p.fileleak_valid, 0, 0, 0},
        {"FILE_LEAK_CHECK_COUNT", Form::samples, &p.fileleak_count, 1024, 1000, 0},
        {"FILE_OPEN_CHECK", Form::flag, &p.fileopen_valid, 0, 0, 0},
        {"FILE_OPEN_CHECK_RATE", Form::percent, &p.fileopen_rate, 100, 90, 0},
        {"THREAD_LEAK_CHECK", Form::flag, &p.threadleak_valid, 0, 0, 0},
        {"THREAD_LEAK_CHECK_COUNT", Form::samples, &p.threadleak_count, 129600, 1440, 0},
        {"DEFUNCT_CHECK", Form::flag, &p.defunct_valid, 0, 0, 0},
        {"DEFUNCT_CHECK_COUNT", Form::samples, &p.defunct_count, 129600, 1440, 0},
        {"PROC_COUNT_LIMITED_CHECK", Form::flag, &p.procnum_valid, 0, 0, 0},
        {"PROC_COUNT_LIMITED_NUM", Form::samples, &p.procnum_number, 10000, 100, 0},
        {"SYSTEM_LIMIT_CHECK", Form::flag, &s.system_valid, 0, 0, 0},
        {"SYS_CPU_CHECK_RATE", Form::percent, &s.cpu_rate, 100, 90, 0},
        {"SYS_CPU_CHECK_TIME", Form::seconds, &s.cpu_count, 86400, 3600, 0},
        {"SYS_MEMORY_CHECK_RATE", Form::percent, &s.mem_rate, 100, 90, 0},
        {"SYS_MEMORY_CHECK_TIME", Form::seconds, &s.mem_count, 86400, 3600, 0},
        {"SYS_SWAP_CHECK_RATE", Form::percent, &s.swap_rate, 100, 90, 0},
        {"SYS_SWAP_CHECK_TIME", Form::seconds, &s.swap_count, 86400, 3600, 0},
        {"SYS_FILE_CHECK_RATE", Form::percent, &s.file_rate, 100, 90, 0},
        {"SYS_FILE_CHECK_TIME", Form::seconds, &s.file_count, 86400, 3600, 0},
        {"SYS_THREAD_CHECK_RATE", Form::percent, &s.thread_rate, 100, 90, 0},
        {"SYS_THREAD_CHECK_TIME", Form::seconds, &s.thread_count, 86400, 3600, 0},
        {"SYS_MAXUPROC_CHECK_RATE", Form::percent, &s.uproc_rate, 100, 90, 0},
        {"SYS_MAXUPROC_CHECK_TIME", Form::seconds, &s.uproc_count, 86400, 3600, 0},
        {"CPU_ERROR_ACTION", Form::action, nullptr, 0, 0, 0},
        {"MEMORY_LEAK_ERROR_ACTION", Form::action, nullptr, 0, 0, 1},
        {"FILE_LEAK_ERROR_ACTION", Form::action, nullptr, 0, 0, 2},
        {"FILE_OPEN_ERROR_ACTION", Form::action, nullptr, 0, 0, 3},
        {"THREAD_LEAK_ERROR_ACTION", Form::action, nullptr, 0, 0, 4},
        {"DEFUNCT_ERROR_ACTION", Form::action, nullptr, 0, 0, 5},
        {"PROC_COUNT_ERROR_ACTION", Form::action, nullptr, 0, 0, 6},
        {"SYSTEM_ERROR_ACTION", Form::action, nullptr, 0, 0, 7},
        {"DISKCAPACITY_ERROR_ACTION", Form::action, nullptr, 0, 0, 8},
        {"DISKCAPACITY_MOUNT_POINT", Form::skip, nullptr, 0, 0, 0},
        {nullptr, Form::skip, nullptr, 0, 0, 0},
    };
    return table;
}

// The words are compared exactly, so "enable" is refused. A refused or missing value leaves the
// switch as it stands, and the message names the word for that kept value: with the built-in
// settings, CPU_LOAD_CHECK stays at ENABLE.
void set_flag(int32_t* sg, const std::string& value, const char* key) {
    if (value == "ENABLE") {
        *sg = 1;
    } else if (value == "DISABLE") {
        *sg = 0;
    } else {
        const char* kept = *sg ? "ENABLE" : "DISABLE";
        lcom_putlog(SRM_ERROR,
                    "%s had an invalid value(%s), so it was changed to the default value(%s).", key,
                    value.c_str(), kept);
        srm_event(sra_ev::bad_switch.id, key, value.c_str(), kept);
    }
}

// The line feed counts as a blank, so a key or value standing last on its line ends before it.
constexpr std::string_view blanks = " \t\n";

}  // namespace

// Returns 0 when the file was read, -1 when it could not be opened and -128 when the disk-capacity
// records could not be set up. The built-in values are put in first, so keys the file does not
// mention have a defined value in each case. On -1 the durations are still in seconds and the
// caller has to convert them.
int srm_ana_read_configfile_at(const std::string& path) {
    srm_ana_init_configuration();
    FILE* fp = std::fopen(path.c_str(), "r");
    if (!fp) {
        // Taken at once, because the logging calls that follow may change errno.
        const int err = errno;
        lcom_putlog(SRM_ERROR, "Opening an SG file failed. file name = %s, errno = %d.",
                    path.c_str(), err);
        srm_event(sra_ev::settings_open_failed.id, path.c_str(), std::to_string(err).c_str());
        return -1;
    }
    char buf[4096];
    while (std::fgets(buf, sizeof buf, fp)) {
        const std::string_view line(buf);
        // strchr also finds the terminator of its list, so the second test keeps an empty string
        // from passing as a comment mark. The mark counts in the first column alone: a line with a
        // blank before "#" goes on and is looked up as a key.
        if (std::strchr("\n/#*:;", line[0]) && line[0] != '\0') continue;
        const size_t kb = line.find_first_not_of(blanks);
        if (kb == std::string_view::npos) continue;
        // Without a blank after the key the search gives npos, and min turns that into the end of
        // the line. For "CPU_LOAD_CHECK ENABLE\n" kb is 0 and ke is 14, which leaves " ENABLE\n"
        // as the rest.
        const size_t ke = std::min(line.find_first_of(blanks, kb), line.size());
        const std::string key(line.substr(kb, ke - kb));
        std::string_view rest = line.substr(ke);
        SettingKey* k = keys();
        while (k->name && key != k->name) ++k;
        // An unknown key is logged and reported with its whole line, and reading goes on with the
        // next line.
        if (!k->name) {
            // Trailing blanks and the line feed are cut so that the message stays on one line.
            std::string shown(line);
            while (!shown.empty() && blanks.find(shown.back()) != std::string_view::npos)
                shown.pop_back();
            lcom_putlog(SRM_ERROR, "An SG file parameter is invalid (%s filename = %s).",
                        shown.c_str(), path.c_str());
            srm_event(sra_ev::bad_setting.id, shown.c_str(), path.c_str());
            continue;
        }
        // A key of this form is known, so it raises no bad-setting event, but its value is not
        // used here.
        if (k->form == Form::skip) continue;
        std::string value;
        if (k->form == Form::action) {
            // The rest of the line after the key's blank, leading blanks and tabs removed.
            if (!rest.empty() && rest[0] != '\n') rest.remove_prefix(1);
            // The line feed is left out of this blank set on purpose: for a key without a value
            // the search stops at it and the value becomes empty. Blanks inside an action are
            // kept, since a command may have arguments.
            const size_t vb = rest.find_first_not_of(" \t");
            if (vb != std::string_view::npos)
                rest.remove_prefix(vb);
            else
                rest = {};
            value = std::string(rest.substr(0, rest.find('\n')));
            srm_act_init_set_config(value.c_str(), k->kind);
            continue;
        }
        // Other values are a single word; whatever follows the next blank is ignored.
        const size_t vb = rest.find_first_not_of(blanks);
        const bool present = vb != std::string_view::npos;
        if (present) {
            const size_t ve = std::min(rest.find_first_of(blanks, vb), rest.size());
            value = std::string(rest.substr(vb, ve - vb));
        }
        // The number parsers get null for a missing value and so can tell it from a text, while
        // set_flag sees the empty string and refuses it.
        const char* text = present ? value.c_str() : nullptr;
        // This pointer is meaningful for the flag, samples and seconds forms; the percent case
        // casts the field to double itself.
        auto* i32 = static_cast<int32_t*>(k->field);
        const auto max = static_cast<int32_t>(k->max), def = static_cast<int32_t>(k->def);
        switch (k->form) {
            case Form::flag:
                set_flag(i32, value, k->name);
                break;
            case Form::samples:
                srm_util_set_value_negative2one(i32, text, 0, max, def, nullptr, k->name);
                break;
            case Form::seconds:
                srm_util_set_value(i32, text, 0, max, def, nullptr, k->name);
                break;
            case Form::percent:
                srm_util_convert_str2rate(static_cast<double*>(k->field), text, 0, k->max, k->def,
                                          nullptr, k->name);
                break;
            default:
                break;
        }
    }
    // The disk-capacity records are laid out for the entries in force; without memory
    // for them the plug-in must not start.
    if (srmonitor_diskcap_ana_datainit() == -1) {
        std::fclose(fp);
        // Kept apart from -1 because srmonitor_ana_init stops the start on -128 but carries on
        // with the defaults after -1.
        return -128;
    }
    std::fclose(fp);
    // Placed after the loop because it rewrites the fields in place: a duration read later would
    // stay in seconds.
    srm_ana_init_config_time2count();
    srm_debug_display_analyze_config();
    return 0;
}

int srm_ana_init_read_configfile() {
    const std::string path = srm_install_path() + "/ha/sra/conf/vudod_analyze.conf";
    if (path.size() >= 1024) {
        lcom_putlog(SRM_TRACE, "ana config file path is too long. len = %zu", path.size());
        // The reader, which normally sets the defaults, is not reached on this path.
        srm_ana_init_configuration();
        return -1;
    }
    return srm_ana_read_configfile_at(path);
}

// Turns seconds into samples. At an interval of 60, a duration of 3600 becomes 3600 / 60 + 1 = 61,
// since 61 samples span 60 intervals; a duration of 0 becomes 1. A second run on the same values
// would spoil them, turning 61 into 61 / 60 + 1 = 2.
void srm_ana_init_config_time2count() {
    if (srm_mon_monitor_interval == 0) {
        lcom_putlog(SRM_DEBUG, "monitor interval is invalid. [%s]",
                    "srm_ana_init_config_time2count");
        // Avoids a division by zero below. The replacement goes into the shared interval, so later
        // users of it see 60 as well.
        srm_mon_monitor_interval = 60;
    }
    system_setting& s = srm_analyze_conf.system;
    // All six durations are converted together, so a caller that refreshes one of them must
    // refresh the other five too.
    for (int32_t* c : {&s.cpu_count, &s.mem_count, &s.swap_count, &s.file_count, &s.thread_count,
                       &s.uproc_count})
        *c = *c / srm_mon_monitor_interval + 1;
}

bool srm_ana_form_script_commands(const char* name) {
    // Cleared before the name is checked, so a refused name leaves no command from an earlier
    // call.
    g_execcmd[0] = g_moxcmd[0] = g_execdiskcap[0] = '\0';
    // The name is pasted into shell lines run as root and comes from the cluster
    // configuration: only a plain file name of the script directory is taken.
    const std::string_view n(name ? name : "");
    // "act.sh" passes; "../act.sh" fails on the slash and "a b" on the blank. "." and ".." consist
    // of allowed characters but name directories, so they are excluded by themselves. The cast
    // below is needed because isalnum is undefined for negative char values.
    bool plain = !n.empty() && n.size() <= 255 && n != "." && n != "..";
    for (char c : n)
        plain = plain && (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' ||
                          c == '-' || c == '+');
    if (!plain) {
        lcom_putlog(SRM_TRACE, "script_exec (%s) is not a plain file name.", name ? name : "");
        return false;
    }
    const std::string script = srm_install_path() + "/ha/sra/bin/" + std::string(n);
    // A command that does not fit is left out whole: a cut one would run something else.
    const auto form = [](char* out, const std::string& command) {
        if (command.size() > 1024) {
            lcom_putlog(SRM_TRACE, "EXECCMD CLEAR path is too long. len = %zu", command.size());
            return false;
        }
        cs::copy_field(out, 1025, command);
        return true;
    };
    // This command ends in a blank so that arguments can be added directly behind it.
    bool all = form(g_moxcmd, script + " ");
    // form() stands left of && so that it still runs after an earlier failure; the other way
    // round, one command that is too long would also suppress the next.
    all = form(g_execcmd, script + " clear system") && all;
    all = form(g_execdiskcap, script + " clear diskcap") && all;
    // The ranges use the kind numbers of the key table: 0 to 6 are the process errors, 7 is the
    // system and 8 the disk capacity. A new kind there needs a place here too.
    const struct {
        const char* args;
        int first, last;  // action kinds
    } errors[] = {{"error system", 7, 7}, {"error process", 0, 6}, {"error diskcap", 8, 8}};
    for (const auto& e : errors) {
        const std::string command = script + " " + e.args;
        if (command.size() > 1024) {
            lcom_putlog(SRM_TRACE, "EXECCMD ERROR path is too long. len = %zu", command.size());
            return false;
        }
        for (int kind = e.first; kind <= e.last; ++kind) srm_act_conf_script(command.c_str(), kind);
    }
    // Tested after the error commands, so those are passed on even when one of the three commands
    // above did not fit.
    if (!all) return false;
    srm_debug_display_analyze_config();
    lcom_putlog(SRM_DEBUG, "System normal action [%s]", g_execcmd);
    return true;
}

std::vector<std::string> srm_ignore_names;
std::string srm_ana_ofile;

// Returns 0 when the list was read or when an optional file does not exist. An optional file that
// exists but cannot be opened still fails with -1, because ignoring it would bring excluded
// processes back into the analysis.
int srm_ana_init_read_ignorefile(const std::string& path, bool required) {
    FILE* fp = std::fopen(path.c_str(), "r");
    if (!fp) {
        const int err = errno;
        if (!required && err == ENOENT) {
            lcom_putlog(SRM_TRACE, "Opening an ignore file failed. file name = %s, errno = %d.",
                        path.c_str(), err);
            return 0;
        }
        lcom_putlog(SRM_FATAL, "Opening an ignore file failed. file name = %s, errno = %d.",
                    path.c_str(), err);
        srm_event(sra_ev::exclude_file_failed.id, path.c_str(), std::to_string(err).c_str());
        return -1;
    }
    char buf[4096];
    while (std::fgets(buf, sizeof buf, fp)) {
        // "/" begins a name here, not a comment: process names are paths.
        if (std::strchr("\n#*:;", buf[0]) && buf[0] != '\0') continue;
        // Names are added to whatever is already in the list, so the caller has to empty it first.
        // The line feed stays on, and a last line without one is stored without it.
        srm_ignore_names.emplace_back(buf);
        lcom_putlog(SRM_DEBUG, "SET IGNORE PROCNAME = %s", buf);
    }
    std::fclose(fp);
    return 0;
}

// Logs the values in force. In the calls made here the conversion has already run, so the system
// times appear as sample counts, for example 61 for an hour at 60 seconds.
void srm_debug_display_analyze_config() {
    const process_setting& p = srm_analyze_conf.proc;
    const system_setting& s = srm_analyze_conf.system;
    lcom_putlog(SRM_DEBUG, "\n");
    // Each row sets exactly one of the two pointers; the loop takes the rate when the count is
    // null.
    const struct {
        const char* name;
        const int32_t* count;
        const double* rate;
    } lines[] = {
        {"CPU_LOAD_CHECK", &p.cpu_valid, nullptr},
        {"CPU_LOAD_CHECK_COUNT", &p.cpu_count, nullptr},
        {"CPU_LOAD_CHECK_RATE", nullptr, &p.cpu_rate},
        {"MEMORY_LEAK_CHECK", &p.memleak_valid, nullptr},
        {"MEMORY_LEAK_CHECK_COUNT", &p.memleak_count, nullptr},
        {"MEMORY_LEAK_CHECK_RATE", nullptr, &p.memleak_rate},
        {"FILE_LEAK_CHECK", &p.fileleak_valid, nullptr},
        {"FILE_LEAK_CHECK_COUNT", &p.fileleak_count, nullptr},
        {"FILE_OPEN_CHECK", &p.fileopen_valid, nullptr},
        {"FILE_OPEN_CHECK_RATE", nullptr, &p.fileopen_rate},
        {"THREAD_LEAK_CHECK", &p.threadleak_valid, nullptr},
        {"THREAD_LEAK_CHECK_COUNT", &p.threadleak_count, nullptr},
        {"PROC_COUNT_LIMITED_CHECK", &p.procnum_valid, nullptr},
        {"PROC_COUNT_LIMITED_NUM", &p.procnum_number, nullptr},
        {"DEFUNCT_CHECK", &p.defunct_valid, nullptr},
        {"DEFUNCT_CHECK_COUNT", &p.defunct_count, nullptr},
        {"SYSTEM_LIMIT_CHECK", &s.system_valid, nullptr},
        {"SYS_CPU_CHECK_RATE", nullptr, &s.cpu_rate},
        {"SYS_CPU_CHECK_TIME", &s.cpu_count, nullptr},
        {"SYS_MEMORY_CHECK_RATE", nullptr, &s.mem_rate},
        {"SYS_MEMORY_CHECK_TIME", &s.mem_count, nullptr},
        {"SYS_SWAP_CHECK_RATE", nullptr, &s.swap_rate},
        {"SYS_SWAP_CHECK_TIME", &s.swap_count, nullptr},
        {"SYS_FILE_CHECK_RATE", nullptr, &s.file_rate},
        {"SYS_FILE_CHECK_TIME", &s.file_count, nullptr},
        {"SYS_THREAD_CHECK_RATE", nullptr, &s.thread_rate},
        {"SYS_THREAD_CHECK_TIME", &s.thread_count, nullptr},
        {"SYS_MAXUPROC_CHECK_RATE", nullptr, &s.uproc_rate},
        {"SYS_MAXUPROC_CHECK_TIME", &s.uproc_count, nullptr},
    };
    for (const auto& l : lines) {
        if (l.count)
            lcom_putlog(SRM_DEBUG, "%s = %d", l.name, *l.count);
        else
            lcom_putlog(SRM_DEBUG, "%s = %f", l.name, *l.rate);
    }
}

int srmonitor_ana_init(const char* dirname) {
    // No separator is added, so dirname must end with one.
    srm_ana_ofile = std::string(dirname) + "vudod_analyze_list.xml";
    srm_ana_init_resource();
    const int file = srm_ana_init_read_configfile();
    if (file == -128) return -1;
    // Durations no file set are counted in samples all the same.
    if (file != 0) srm_ana_init_config_time2count();
    g_analyze_result = 0;
    // The configuration is read when all stages of the library opened. The result of the reading
    // is not looked at: with no monitor found, the settings made so far stay in force. The closing
    // call runs in either case, as an opening that failed halfway still has stages to close.
    if (srm_ana_init_builder_xmllib() == 0) srm_ana_read_builder_xmlfile();
    srm_ana_term_builder_xmllib();
    // The reader appends, so without this a second start would hold each name twice.
    srm_ignore_names.clear();
    const std::string& inst = srm_install_path();
    // Each path is formed in 1024 bytes: one that does not fit is a failed list, not a
    // cut path that names another file.
    const auto read_list = [&inst](const char* rel, bool required, const char* which) {
        const std::string path = inst + "/" + rel;
        if (path.size() >= 1024) {
            lcom_putlog(SRM_TRACE, "%s file path is too long. len = %zu", which, path.size());
            return -1;
        }
        return srm_ana_init_read_ignorefile(path, required);
    };
    // Both lists are read before either result is tested, so that problems in both are logged in
    // one start.
    const int local =
        read_list("ha/sra/local/conf/.vudod_analyze_exclude", true, "ana local ignore");
    const int shared = read_list("ha/sra/conf/vudod_ignore.conf", false, "ana ignore");
    if (local != 0 || shared != 0) {
        lcom_putlog(SRM_FATAL, "system monitor closed because reading the SG file failed.");
        srm_event(sra_ev::settings_failed.id);
        return -1;
    }
    return 0;
}
