// Start-up settings: install path, the daemon policy and the transport, read once.
#include "event_config.h"

#include <dirent.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>

#include "event_transport.h"
#include "moxxml.h"
#include "moxxml_read.h"

namespace {

bool get_text(const char* path, char* out, int size) {
    if (!moxxml::read_text(path, {out, static_cast<size_t>(size)}).ok()) return false;
    out[size - 1] = '\0';
    return true;
}

template <typename T>
bool get_number(const char* path, T* out) {
    int value = 0;
    if (!moxxml::read_int(path, value).ok()) return false;
    *out = static_cast<T>(value);
    return true;
}

// Reads everything while the documents are loaded; the caller releases them.
bool read_all(event_settings& settings, event_transport_config& transport) {
    char instpath[1024] = "";
    if (!get_text("/root/all/path", instpath, sizeof instpath - 1)) return false;
    settings.instpath = instpath;
    if (settings.instpath.empty() || settings.instpath.back() != '/') settings.instpath += '/';

    EVENT_POLICY_INFO& p = settings.policy;
    if (!get_text("/root/event/type", p.type, sizeof p.type)) return false;
    if (!get_text("/root/event/path", p.path, sizeof p.path)) return false;
    if (!get_text("/root/event/local/path", p.logpath, sizeof p.logpath) || p.logpath[0] == '\0')
        std::strcpy(p.logpath, "log/");
    if (!get_number("/root/event/log/level", &p.loglevel)) return false;
    if (!get_number("/root/event/log/size", &p.logsize)) return false;
    if (!get_number("/root/event/local/umask", &p.umask)) return false;
    if (!get_number("/root/event/local/rotate", &p.rotate)) return false;
    if (!get_text("/root/event/syslog/ident", p.syslogident, sizeof p.syslogident)) return false;
    if (!get_number("/root/event/syslog/facility", &p.syslogficility)) return false;

    char locale[16] = "us";
    if (!get_text("/root/cluster/log/message/locale", locale, sizeof locale) || locale[0] == '\0')
        std::strcpy(locale, "us");
    settings.msgloc = locale;
    int32_t use = 0;
    settings.messages_use = get_number("/root/cluster/messages/use", &use) && use != 0;

    if (event_read_config(&transport.conf, &transport.msq) != EVENT_TP_SUCCESS) return false;
    settings.method = transport.conf.method;
    return true;
}

}  // namespace

int event_getconfig(event_settings& settings, event_transport_config& transport) {
    if (xmllib_init("event") != MOX_XMLERR_SUCCESS) return EVENT_EXIT_CONFIG;
    bool ok = xmllib_load_config() == MOX_XMLERR_SUCCESS;
    const char* policies[] = {"all", "cluster", "event"};
    int loaded = 0;
    for (const char* name : policies) {
        if (!ok) break;
        ok = xmllib_load_policy(name) == MOX_XMLERR_SUCCESS;
        if (ok) ++loaded;
    }
    if (ok) ok = read_all(settings, transport);
    for (int i = loaded - 1; i >= 0; --i) xmllib_unload_policy(policies[i]);
    xmllib_unload_config();
    xmllib_term();
    if (!ok) return EVENT_EXIT_CONFIG;

    std::string bare = settings.instpath.substr(0, settings.instpath.size() - 1);
    event_set_config(&transport.conf, bare.c_str());
    if (settings.method == EVENTC_METHOD_MQ &&
        event_cre_msqkey(transport.msq.dir, transport.msq.file, transport.msq.dirmode,
                         transport.msq.filemode) != EVENT_TP_SUCCESS)
        return EVENT_EXIT_CONFIG;
    return EVENT_EXIT_OK;
}

namespace {

std::atomic<uint64_t> g_loads{0};

int64_t ns_of(const timespec& t) {
    return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

event_file_stamp stamp_of(const std::string& path) {
    event_file_stamp st;
    struct stat sb {};
    if (stat(path.c_str(), &sb) != 0) return st;
    st.exists = true;
    st.dev = sb.st_dev;
    st.ino = sb.st_ino;
    st.size = sb.st_size;
    st.mtime_ns = ns_of(sb.st_mtim);
    st.ctime_ns = ns_of(sb.st_ctim);
    return st;
}

int64_t coarse_now() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME_COARSE, &now);
    return ns_of(now);
}

// Every file the library could take the policy from: "<name>.pol" in each policy
// directory of the install ("policy" and the character sets' "policy.<set>") and its
// subdirectories, and etc/ itself, whose times change when a policy directory comes or goes.
std::vector<std::string> policy_candidates(const char* policy) {
    const std::string etc = g_event.instpath + "etc/";
    std::vector<std::string> paths{etc};
    std::vector<std::string> dirs{"policy"};
    if (DIR* d = opendir(etc.c_str())) {
        while (const dirent* e = readdir(d)) {
            if (std::strncmp(e->d_name, "policy.", 7) == 0) dirs.emplace_back(e->d_name);
        }
        closedir(d);
    }
    for (const auto& dir : dirs) {
        for (const char* sub : {"", "resource/", "monitor/", "heartbeat/", "networkpartition/"})
            paths.push_back(etc + dir + "/" + sub + policy + ".pol");
    }
    return paths;
}

int read_policy_path(const char* policy, std::string& value) {
    event_count_settings_load();
    if (xmllib_init("event") != MOX_XMLERR_SUCCESS) return EVENT_ERROR;
    int ret = EVENT_ERROR;
    if (xmllib_load_policy(policy) == MOX_XMLERR_SUCCESS) {
        char key[EVENTC_CMDTYPE_LEN + 16];
        std::snprintf(key, sizeof key, "/root/%s/path", policy);
        char text[1024] = "";
        if (get_text(key, text, sizeof text) && text[0] != '\0') {
            value = text;
            ret = EVENT_SUCCESS;
        }
        xmllib_unload_policy(policy);
    }
    xmllib_term();
    return ret;
}

struct KeptPolicy {
    int rc = EVENT_ERROR;
    std::string value;
    event_file_looks looks;
};

}  // namespace

event_file_looks event_file_looks::take(std::vector<std::string> paths) {
    event_file_looks l;
    l.looked_ns = coarse_now();
    for (auto& p : paths) {
        event_file_stamp st = stamp_of(p);
        l.files.emplace_back(std::move(p), st);
    }
    return l;
}

bool event_file_looks::unchanged() const {
    for (const auto& [path, was] : files) {
        if (was.exists && (was.mtime_ns >= looked_ns || was.ctime_ns >= looked_ns)) return false;
        if (!(stamp_of(path) == was)) return false;
    }
    return true;
}

uint64_t event_settings_loads() {
    return g_loads.load();
}

void event_count_settings_load() {
    ++g_loads;
}

int event_policy_path(const char* policy, std::string& value) {
    static std::mutex mutex;
    static std::map<std::string, KeptPolicy> kept;
    std::lock_guard lock(mutex);
    auto it = kept.find(policy);
    if (it != kept.end() && it->second.looks.unchanged()) {
        if (it->second.rc == EVENT_SUCCESS) value = it->second.value;
        return it->second.rc;
    }
    // The look comes before the read, so a change during the read shows at the next alert.
    KeptPolicy fresh;
    fresh.looks = event_file_looks::take(policy_candidates(policy));
    fresh.rc = read_policy_path(policy, fresh.value);
    if (fresh.rc == EVENT_SUCCESS) value = fresh.value;
    const int rc = fresh.rc;
    kept[policy] = std::move(fresh);
    return rc;
}
