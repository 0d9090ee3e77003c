// Settings of the alert library and its set-up from the configuration and the policies.
//
// The settings are plain exported variables: the synchronisation daemon fills them in its
// own configuration step, the web manager through alert_log_lib_init. Reading steps print
// their failures on standard output, since no log is open yet (or it is the caller's).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "alert_internal.h"
#include "moxxml.h"

char* sys_root_path = nullptr;
int alt_rlimit_core = 0;
char* alt_alert_name = nullptr;
char alt_path_only[1024] = {};
char alt_name_only[256] = {};
char* alt_name_temp = nullptr;
char* alt_cmd_path = nullptr;
int alt_max_count = 10000;
int alt_udp_port = 29003;
int alt_timeout = 60;
int alt_log_size = 4194304;
int alt_log_level = 4;
char* alt_log_path = nullptr;
LOGLIB_OBJ* alt_log_handle = nullptr;
int eid = 0;
int g_webalert_use = 0;
clock_t g_resync_time_interval = 0;
char* alert_pid_file_name = nullptr;
int tckconf = 100;

namespace {

// Built-in texts; the variables are char* because the configured values replace them.
char builtin_alert_name[] = "/alert/log/alertlog.alt";
char builtin_name_temp[] = "alerttmp.alt";
char builtin_cmd_path[] = "/alert/bin/";

// Loads a policy for the time of one reading step.
bool load_policy(const char* type) {
    if (xmllib_load_policy(type) != MOX_XMLERR_SUCCESS) {
        std::printf("Can not load policy file.\n");
        return false;
    }
    return true;
}

bool start_reading(const char* type) {
    if (xmllib_init(type) != MOX_XMLERR_SUCCESS) {
        std::printf("Can not initialize xml library.\n");
        return false;
    }
    if (xmllib_load_config() != MOX_XMLERR_SUCCESS) {
        std::printf("Can not load config file.\n");
        return false;
    }
    return true;
}

int end_reading() {
    if (xmllib_unload_config() != MOX_XMLERR_SUCCESS) {
        std::printf("Unload config file failed.\n");
        return -1;
    }
    if (xmllib_term() != MOX_XMLERR_SUCCESS) {
        std::printf("Terminate xml library failed.\n");
        return -1;
    }
    return 0;
}

// The alert log path and its two parts.
int read_alert_name() {
    if (config_path("/root/webalert/main/alertlog/name", &alt_alert_name, sys_root_path, 1) != 0)
        return -1;
    alert_name_path(alt_alert_name, alt_path_only, alt_name_only);
    return 0;
}

}  // namespace

void init_global_var(void) {
    sys_root_path = nullptr;
    alt_rlimit_core = 0;
    alt_alert_name = builtin_alert_name;
    alt_path_only[0] = '\0';
    alt_name_only[0] = '\0';
    alt_name_temp = builtin_name_temp;
    alt_cmd_path = builtin_cmd_path;
    alt_max_count = 10000;
    alt_udp_port = 29003;
    alt_timeout = 60;
    alt_log_size = 4194304;
    alt_log_level = 4;
    alt_log_path = nullptr;
    eid = 0;
    g_webalert_use = 0;
    g_resync_time_interval = 0;
}

int config_string(const char* key, char** value) {
    char buf[1024] = {};
    int size = sizeof buf;
    if (key == nullptr || value == nullptr ||
        xmllib_get_value(key, MOXXML_VALUE_STRING, buf, &size) != MOX_XMLERR_SUCCESS) {
        std::printf("read [%s] failed.\n", key != nullptr ? key : "");
        return -1;
    }
    buf[sizeof buf - 1] = '\0';
    char* copy = strdup(buf);
    if (copy == nullptr) {
        std::printf("not enough memory.\n");
        return -1;
    }
    *value = copy;
    return 0;
}

int config_int(const char* key, int* value) {
    int32_t v = 0;
    int size = sizeof v;
    if (key == nullptr || value == nullptr ||
        xmllib_get_value(key, MOXXML_VALUE_INT, &v, &size) != MOX_XMLERR_SUCCESS) {
        std::printf("read [%s] failed.\n", key != nullptr ? key : "");
        return -1;
    }
    *value = v;
    return 0;
}

int config_path(const char* key, char** value, const char* root, int isfile) {
    char buf[2048] = {};
    int size = sizeof buf;
    if (key == nullptr || value == nullptr ||
        xmllib_get_value(key, MOXXML_VALUE_STRING, buf, &size) != MOX_XMLERR_SUCCESS) {
        std::printf("read [%s] failed.\n", key != nullptr ? key : "");
        return -1;
    }
    buf[sizeof buf - 1] = '\0';
    const std::string v = buf;
    std::string path;
    if (root != nullptr) {
        path = root;
        if (!v.empty() && v.front() == '/') {
            if (!path.empty() && path.back() == '/') path.pop_back();
        } else if (path.empty() || path.back() != '/') {
            path += '/';
        }
    } else if (v.empty() || v.front() != '/') {
        path = "/";
    }
    path += v;
    if (isfile == 0) {
        if (path.empty() || path.back() != '/') path += '/';
    } else if (isfile == 2) {
        if (!path.empty() && path.back() == '/') path.pop_back();
        const size_t slash = path.rfind('/');
        if (slash != std::string::npos) path.erase(slash + 1);
    }
    char* copy = strdup(path.c_str());
    if (copy == nullptr) {
        std::printf("call strdup failed");
        return -1;
    }
    *value = copy;
    return 0;
}

void alert_name_path(const char* path, char* dir, char* name) {
    if (path == nullptr || dir == nullptr || name == nullptr) return;
    std::string p = path;
    size_t slash = p.rfind('/');
    if (slash != std::string::npos && slash + 1 == p.size()) {
        while (p.size() > 1 && p.back() == '/') p.pop_back();
        slash = p.rfind('/');
    }
    if (slash == std::string::npos) {
        dir[0] = '\0';
        alertlog::copy_text(name, 256, p);
        return;
    }
    alertlog::copy_text(dir, 1024, std::string_view(p).substr(0, slash + 1));
    alertlog::copy_text(name, 256, std::string_view(p).substr(slash + 1));
}

clock_t MOX_TIMES(struct tms* buf) {
    return xmllib_times(buf);
}

int config_alert(void) {
    if (!start_reading("webalert")) return -1;
    if (!load_policy("all")) return -1;
    if (config_string("/root/all/path", &sys_root_path) != 0 ||
        config_int("/root/all/core", &alt_rlimit_core) != 0)
        return -1;
    xmllib_unload_policy("all");
    if (!load_policy("alert")) return -1;
    if (config_path("/root/alert/path", &alt_cmd_path, sys_root_path, 2) != 0) return -1;
    xmllib_unload_policy("alert");
    if (!load_policy("webalert")) return -1;
    int resync = 0;
    if (read_alert_name() != 0 ||
        config_int("/root/webalert/main/alertlog/maxrecordcount", &alt_max_count) != 0 ||
        config_int("/root/webalert/main/log/size", &alt_log_size) != 0 ||
        config_int("/root/webalert/main/log/level", &alt_log_level) != 0 ||
        config_int("/root/webalert/daemon/timeout", &alt_timeout) != 0 ||
        config_int("/root/webalert/daemon/udpport", &alt_udp_port) != 0 ||
        config_int("/root/webalert/daemon/sync/resynctimeinterval", &resync) != 0)
        return -1;
    g_resync_time_interval = static_cast<clock_t>(resync) * tckconf;
    int dummy = 0;
    if (config_int("/root/dummyconf", &dummy) == 0 && dummy == 1) return 1;
    xmllib_unload_policy("webalert");
    return end_reading();
}

int config_init(void) {
    if (!start_reading("alert")) return -1;
    if (!load_policy("all")) return -1;
    if (config_string("/root/all/path", &sys_root_path) != 0 ||
        config_int("/root/all/core", &alt_rlimit_core) != 0)
        return -1;
    xmllib_unload_policy("all");
    if (!load_policy("webalert")) return -1;
    if (config_int("/root/webalert/use", &g_webalert_use) != 0 ||
        config_int("/root/webalert/daemon/udpport", &alt_udp_port) != 0 || read_alert_name() != 0 ||
        config_int("/root/webalert/main/alertlog/maxrecordcount", &alt_max_count) != 0 ||
        config_int("/root/webalert/daemon/timeout", &alt_timeout) != 0)
        return -1;
    xmllib_unload_policy("webalert");
    if (!load_policy("alert")) return -1;
    if (config_path("/root/alert/path", &alt_cmd_path, sys_root_path, 2) != 0 ||
        config_int("/root/alert/log/size", &alt_log_size) != 0 ||
        config_int("/root/alert/log/level", &alt_log_level) != 0)
        return -1;
    xmllib_unload_policy("alert");
    return end_reading();
}

int alert_log_lib_init(LOGLIB_OBJ* handle) {
    init_global_var();
    if (handle != nullptr) {
        const int rc = config_alert();
        if (rc == -1) return -1;
        if (alt_log_handle == nullptr) alt_log_handle = handle;
        return rc == 1 ? 1 : 0;
    }
    if (config_init() == -1) return -1;
    const int rc = log_init("alert", &alt_log_handle, alt_log_level, alt_log_size, alt_log_path);
    if (rc != 0) {
        std::printf("Log initialize failed: errcode = %d.\n", rc);
        return -1;
    }
    if (g_webalert_use != 1) {
        ALT_LOG(alertlog::kInfo, "webalert is set to can not be used.<use = %d>", g_webalert_use);
        return -2;
    }
    return 0;
}

void alert_log_lib_term(void) {
    if (alt_log_handle != nullptr) log_term(alt_log_handle);
    alt_log_handle = nullptr;
}
