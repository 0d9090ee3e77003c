// Start-up settings: install path, the daemon policy and the transport, read once.
#include "event_config.h"

#include <cstdio>
#include <cstring>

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

int event_policy_path(const char* policy, std::string& value) {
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
