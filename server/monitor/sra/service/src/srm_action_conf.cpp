// The action settings: the action lines of the analysis settings file per kind, the stop
// permission list (an allow file, else a not-stop file, else everything may be stopped) and
// the script time-out of "dovuze.config".
#include <regex.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstring>

#include "sra_event_ids.h"
#include "srm.h"
#include "srm_action.h"
#include "srm_ana_conf.h"
#include "srm_diskcap.h"

// Fills the settings that an action run reads: a mode, level, signal and script per kind in
// act_conf, the stop list with its mode, and the script time-out. srm_act_init_configuration
// empties act_conf, and srm_act_init_set_config then adds one "KEYWORD:argument" value at a time,
// so the reset has to come first. srmonitor_act_init loads the list and the time-out separately.
// act_conf also changes during a run, when srm_act_conf_script stores a command for a kind.
srm_act_config act_conf[ACT_KINDS];
// With the not-stop mode and an empty list no name is excluded, which is the state when neither
// list file exists.
int action_stop_mode = 1;
std::vector<std::string> action_stop_list;
// Holds 300 unless "dovuze.config" gives a whole number from 0 to INT_MAX - 120.
int actionForWaitTime = 300;

namespace {

const char conf_name[] = "ha/sra/conf/vudod_analyze.conf";

// Reports a rejected value with the full path of the settings file, or with its relative name if
// the install path is unknown. The two cases use different events because they carry three and two
// texts.
void invalid_parameter(const std::string& value) {
    const std::string& inst = srm_install_path();
    if (!inst.empty()) {
        lcom_putlog(SRM_ERROR, "An SG file parameter is invalid (%s filename=%s/%s).",
                    value.c_str(), inst.c_str(), conf_name);
        srm_event(sra_ev::bad_action_setting.id, value.c_str(), inst.c_str(), conf_name);
    } else {
        lcom_putlog(SRM_TRACE, "install path get error. ret = %d", -1);
        lcom_putlog(SRM_ERROR, "An SG file parameter is invalid (%s filename=%s).", value.c_str(),
                    conf_name);
        srm_event(sra_ev::bad_setting.id, value.c_str(), conf_name);
    }
}

}  // namespace

// The script path of a SCRIPT_EXEC argument: the first group of `(".*"|\S*) *(.*)` with its
// enclosing quotes removed; false when the pattern gives none.
bool srm_act_script_path(const std::string& arg, std::string& path, bool config_time) {
    // An argument of "/opt/my dir/a.sh" -v with the quotes written gives /opt/my dir/a.sh, while
    // /opt/a.sh -v gives /opt/a.sh. The pattern can also match an empty first group, as for an
    // argument starting with a blank, so callers must test the path for being empty.
    regex_t re;
    const int rc = regcomp(&re, "(\".*\"|\\S*) *(.*)", REG_EXTENDED);
    if (rc != 0) {
        // config_time changes only the text of this trace line, not the result.
        if (config_time)
            lcom_putlog(SRM_TRACE, "regcomp failed.  Return code = %d", rc);
        else
            lcom_putlog(SRM_TRACE, "regcomp failed.  Return code = %d, errno = %d", rc, errno);
        return false;
    }
    regmatch_t m[3];
    const bool matched = regexec(&re, arg.c_str(), 3, m, 0) == 0 && m[1].rm_so >= 0;
    // The compiled pattern is released before either return; the offsets in m stay valid because
    // they refer to arg.
    regfree(&re);
    if (!matched) {
        lcom_putlog(SRM_TRACE, "regexec not matched.");
        return false;
    }
    path =
        arg.substr(static_cast<size_t>(m[1].rm_so), static_cast<size_t>(m[1].rm_eo - m[1].rm_so));
    // The size test keeps a lone quote from counting as both the opening and the closing one.
    if (path.size() >= 2 && path.front() == '"' && path.back() == '"')
        path = path.substr(1, path.size() - 2);
    return true;
}

int srm_act_init_configuration() {
    // The mode must go back to 0 here, since the setters only add bits; otherwise an action
    // removed from the settings would stay switched on.
    for (srm_act_config& c : act_conf) c = {};
    return 0;
}

// Stores the command and switches the script action on, leaving the kind's report and stop
// settings as they are. Text beyond 1024 characters is cut without a message, so callers check the
// length first.
int srm_act_conf_script(const char* command, int kind) {
    if (kind < 0 || kind >= ACT_KINDS || !command) return -1;
    act_conf[kind].script_name = std::string(command).substr(0, 1024);
    act_conf[kind].action_mode |= ACT_MODE_SCRIPT;
    return 0;
}

// Applies one setting to one kind: "PROCESS_KILL:9" sets signal_no to 9 and adds ACT_MODE_STOP. A
// wrong level or signal is replaced by a default and still returns 0; a bad script argument or an
// unknown keyword returns -1 and leaves act_conf unchanged.
int srm_act_init_set_config(const char* value, int kind) {
    if (kind < 0 || kind >= ACT_KINDS) return -1;
    const std::string v(value ? value : "");
    // Without a colon the whole value is the keyword and its argument is missing.
    const size_t colon = v.find(':');
    if (v.empty() || colon == 0) {
        invalid_parameter(v);
        return -1;
    }
    // Only the first colon separates, so a script path may itself contain colons.
    const std::string keyword = v.substr(0, colon);
    const std::string arg = colon == std::string::npos ? "" : v.substr(colon + 1);
    srm_act_config& c = act_conf[kind];
    if (keyword == "SYSLOG_REPORT") {
        if (arg == "INFO") {
            c.log_level = 4;
        } else if (arg == "WARNING") {
            c.log_level = 5;
        } else if (arg == "ERROR") {
            c.log_level = 6;
        } else {
            lcom_putlog(SRM_ERROR,
                        "SYSLOG_REPORT had an invalid value, so it was changed to the default "
                        "value(%s).",
                        "WARNING");
            srm_event(sra_ev::bad_syslog_report.id, "WARNING");
            c.log_level = 5;
        }
        c.action_mode |= ACT_MODE_REPORT;
        return 0;
    }
    if (keyword == "PROCESS_KILL") {
        // These kinds have no stop action. The setting is traced and skipped, and it does not
        // count as an error.
        if (kind >= ACT_KIND_DEFUNCT) {
            lcom_putlog(SRM_TRACE, "%s is ignored.", v.c_str());
            return 0;
        }
        // The argument is compared as text, so "09" or "9 " is not accepted and leads to signal 6.
        if (arg == "6" || arg == "9" || arg == "15") {
            c.signal_no = arg == "6" ? 6 : arg == "9" ? 9 : 15;
        } else {
            lcom_putlog(SRM_ERROR,
                        "PROCESS_KILL had an invalid value, so it was changed to the default "
                        "value(%d).",
                        6);
            srm_event(sra_ev::bad_process_kill.id, "6");
            c.signal_no = 6;
        }
        c.action_mode |= ACT_MODE_STOP;
        return 0;
    }
    if (keyword == "SCRIPT_EXEC") {
        if (arg.empty()) {
            lcom_putlog(SRM_ERROR, "SCRIPT_EXEC was empty.");
            srm_event(sra_ev::script_exec_empty.id);
            return -1;
        }
        // The limit is that of script_name; a longer argument is refused, not cut.
        if (arg.size() > 1024) {
            lcom_putlog(SRM_ERROR, "SCRIPT_EXEC(%s) is too long.", arg.c_str());
            srm_event(sra_ev::script_exec_long.id, arg.c_str());
            return -1;
        }
        std::string path;
        // The path must be absolute once its quotes are removed. It is taken out only for this
        // test and the next one.
        if (!srm_act_script_path(arg, path, true) || path.empty() || path[0] != '/') {
            lcom_putlog(SRM_ERROR, "SCRIPT_EXEC had an invalid value.(%s)", arg.c_str());
            srm_event(sra_ev::script_exec_invalid.id, arg.c_str());
            return -1;
        }
        struct stat st {};
        // A script that does not exist is reported, but the setting is still accepted and the
        // action switched on.
        if (::stat(path.c_str(), &st) != 0) {
            lcom_putlog(SRM_ERROR, "SCRIPT_EXEC was not found.(%s)", arg.c_str());
            srm_event(sra_ev::script_exec_missing.id, arg.c_str());
        }
        // The whole argument is kept, with its quotes and the script's own parameters, not just
        // the path checked above.
        c.script_name = arg;
        c.action_mode |= ACT_MODE_SCRIPT;
        return 0;
    }
    invalid_parameter(v);
    return -1;
}

// Appends to action_stop_list without clearing it, so the caller has to empty it first. An
// unreadable file returns -1, which makes srmonitor_act_init fail.
int srm_act_init_read_allow_notstop_file(const std::string& path) {
    FILE* fp = std::fopen(path.c_str(), "r");
    if (!fp) {
        // errno is saved first because the logging calls may change it before the event is raised.
        const int err = errno;
        lcom_putlog(SRM_FATAL, "Opening a file failed. file name = %s, errno = %d.", path.c_str(),
                    err);
        srm_event(sra_ev::stop_list_failed.id, path.c_str(), std::to_string(err).c_str());
        return -1;
    }
    char buf[4096];
    while (std::fgets(buf, sizeof buf, fp)) {
        // Skips empty lines and those whose first character is one of # * : ; so a line that
        // starts with a blank is still taken as an entry.
        if (buf[0] == '\0' || std::strchr("\n#*:;", buf[0])) continue;
        action_stop_list.emplace_back(buf);
        lcom_putlog(SRM_TRACE, "SET ACTION PROCNAME = %s", buf);
    }
    std::fclose(fp);
    return 0;
}

int srm_act_read_timeout_at(const std::string& path) {
    static const char key[] = "ActionScriptTimeOut";
    constexpr int def = 300;
    // The default is set before anything can fail, so a missing file or key leaves 300 and not the
    // value of an earlier read.
    actionForWaitTime = def;
    FILE* fp = std::fopen(path.c_str(), "r");
    if (!fp) {
        lcom_putlog(SRM_TRACE, "Opening a file failed. file name = %s, errno = %d.", path.c_str(),
                    errno);
        lcom_putlog(SRM_TRACE, "%s is nothing, so it was changed to the default value(%d).", key,
                    def);
        return -1;
    }
    char buf[4096];
    while (std::fgets(buf, sizeof buf, fp)) {
        std::string k, v;
        bool has = false;
        // The loop goes on after a hit, so the last line with the key decides. "60" followed by an
        // invalid value ends with 300, not 60.
        if (!srm_dovuze_line(buf, k, v, has) || k != key) continue;
        long n = 0;
        // from_chars accepts no leading blank or plus sign, and p must reach the end of the text,
        // so "60s" is refused as a whole. "-5" parses and is caught by the negative case further
        // down, which also gives 300.
        auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
        if (!has) {
            lcom_putlog(SRM_TRACE, "Can not get %s, so it was changed to the default value(%d).",
                        key, def);
            actionForWaitTime = def;
        } else if (ec != std::errc() || p != v.data() + v.size() || n > INT_MAX - 120) {
            // The wait adds 60 passes and 30 s to it in an int.
            lcom_putlog(SRM_TRACE,
                        "%s had an invalid value, so it was changed to the default value(%d).", key,
                        def);
            actionForWaitTime = def;
        } else if (n < 0) {
            lcom_putlog(SRM_TRACE,
                        "%s was smaller than 0, so it was changed to the minimum value (%d).", key,
                        def);
            actionForWaitTime = def;
        } else {
            actionForWaitTime = static_cast<int>(n);
        }
    }
    std::fclose(fp);
    lcom_putlog(SRM_TRACE, "%s = %d", key, actionForWaitTime);
    return 0;
}

// Returns -1 with the default of 300 in place when the install path is unknown or the file path
// exceeds 1023 characters; otherwise the result is that of srm_act_read_timeout_at.
int srm_act_init_read_dovuze_file() {
    const std::string& inst = srm_install_path();
    if (inst.empty()) {
        lcom_putlog(SRM_TRACE, "install path get error. ret = %d", -1);
    } else {
        const std::string path = inst + "/ha/sra/bin/dovuze.config";
        if (path.size() <= 1023) return srm_act_read_timeout_at(path);
        lcom_putlog(SRM_TRACE, "moxsrad config file path is too long. len = %zu", path.size());
    }
    lcom_putlog(SRM_TRACE, "%s is nothing, so it was changed to the default value(%d).",
                "ActionScriptTimeOut", 300);
    actionForWaitTime = 300;
    return -1;
}

int srmonitor_act_init() {
    int ret = 0;
    action_stop_list.clear();
    const std::string& inst = srm_install_path();
    if (inst.empty()) {
        lcom_putlog(SRM_TRACE, "install path get error. ret = %d", -1);
        ret = -1;
    } else {
        const std::string allow = inst + "/ha/sra/conf/vudod_action_stop_allow.conf";
        const std::string notstop = inst + "/ha/sra/conf/vudod_action_notstop.conf";
        struct stat st {};
        // The existence of the allow file alone selects the mode, even if it is empty or cannot be
        // read. The not-stop file is looked at only when there is no allow file, so the two lists
        // never mix.
        if (::stat(allow.c_str(), &st) == 0) {
            action_stop_mode = 0;
            if (allow.size() > 1023) {
                lcom_putlog(SRM_TRACE, "act allow file path is too long. len = %zu", allow.size());
                ret = -1;
            } else {
                lcom_putlog(SRM_TRACE, "allow / notstop file is %s", allow.c_str());
                ret = srm_act_init_read_allow_notstop_file(allow);
            }
        } else if (::stat(notstop.c_str(), &st) == 0) {
            action_stop_mode = 1;
            if (notstop.size() > 1023) {
                lcom_putlog(SRM_TRACE, "act notstop file path is too long. len = %zu",
                            notstop.size());
                ret = -1;
            } else {
                lcom_putlog(SRM_TRACE, "allow / notstop file is %s", notstop.c_str());
                ret = srm_act_init_read_allow_notstop_file(notstop);
            }
        } else {
            // Having neither file is a valid setup: ret stays 0 and the list stays empty.
            action_stop_mode = 1;
        }
    }
    if (ret != 0) {
        lcom_putlog(SRM_FATAL, "system monitor closed because reading the SG file failed.");
        srm_event(sra_ev::settings_failed.id);
    }
    // The time-out is read even after a failure above, and its result is left out of ret: a
    // missing "dovuze.config" means the default, not a failed start.
    srm_act_init_read_dovuze_file();
    return ret;
}

void srmonitor_act_quit() {
    action_stop_list.clear();
}
