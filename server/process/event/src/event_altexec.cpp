// Configured alternative commands and event destinations. The catalogues are read anew
// for every check (events from unprivileged senders are rare); the configuration's
// commands are kept per event until mox.conf changes, so that an alert does not load it.
#include "event_altexec.h"

#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "cs_enum.h"
#include "event.h"
#include "event_config.h"
#include "moxxml.h"

namespace {

constexpr std::string_view placeholder = "%%MSG%%";

std::string_view trim(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
        text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.remove_suffix(1);
    return text;
}

// 'text' with each ' written as '\'' (how the log client quotes the event text).
bool is_single_quoted_word(std::string_view word) {
    if (word.size() < 2 || word.front() != '\'') return false;
    size_t at = 1;
    for (;;) {
        size_t close = word.find('\'', at);
        if (close == std::string_view::npos) return false;
        if (close + 1 == word.size()) return true;
        if (word.substr(close + 1, 3) != "\\''") return false;
        at = close + 4;
    }
}

void catalogue_templates(const char* type, int eventid, std::vector<std::string>& out) {
    std::ifstream file(g_event.instpath + "messages/" + type + ".msg." + g_event.msgloc);
    std::string line;
    bool inside = false;
    while (std::getline(file, line)) {
        std::string_view text = trim(line);
        if (text.empty() || text[0] == ';' || text[0] == '#') continue;
        if (text.substr(0, 2) == "ID") {
            if (inside) break;
            size_t eq = text.find('=');
            if (eq == std::string_view::npos) continue;
            std::string number(trim(text.substr(eq + 1)));
            inside = !number.empty() && std::atoi(number.c_str()) == eventid;
            continue;
        }
        if (!inside || strncasecmp(text.data(), "ALTEXEC", 7) != 0) continue;
        size_t eq = text.find('=');
        if (eq == std::string_view::npos) continue;
        std::string_view value = trim(text.substr(eq + 1));
        if (!value.empty()) out.emplace_back(value);
    }
}

void read_configured_templates(const char* type, int eventid, std::vector<std::string>& out) {
    event_count_settings_load();
    if (xmllib_init("event") != MOX_XMLERR_SUCCESS) return;
    if (xmllib_load_config() == MOX_XMLERR_SUCCESS) {
        char path[512];
        std::snprintf(path, sizeof path, "/root/messages/%s@%d/cmd", type, eventid);
        int size = 0;
        if (xmllib_enum_value(path, nullptr, &size) == MOX_XMLERR_NOTENOUGH_SIZE && size > 0) {
            std::vector<char> names;
            if (cs::read_enumeration(path, &names, &size) == MOX_XMLERR_SUCCESS) {
                for (int at = 0; at + MOXXML_ENUM_ENTRY_LEN <= size; at += MOXXML_ENUM_ENTRY_LEN) {
                    std::string name(&names[at], strnlen(&names[at], MOXXML_ENUM_ENTRY_LEN));
                    std::string key = std::string(path) + "@" + name + "/cmdline";
                    char line[512] = "";
                    int len = sizeof line;
                    if (xmllib_get_value(key.c_str(), MOXXML_VALUE_STRING, line, &len) ==
                        MOX_XMLERR_SUCCESS) {
                        line[sizeof line - 1] = '\0';
                        std::string_view value = trim(line);
                        if (!value.empty()) out.emplace_back(value);
                    }
                }
            }
        }
        xmllib_unload_config();
    }
    xmllib_term();
}

void configured_templates(const char* type, int eventid, std::vector<std::string>& out) {
    static std::mutex mutex;
    static event_file_looks looks;
    static std::map<std::string, std::vector<std::string>> kept;
    std::lock_guard lock(mutex);
    if (!looks.unchanged() || looks.files.empty()) {
        kept.clear();
        looks = event_file_looks::take({g_event.instpath + "etc/mox.conf"});
    }
    const std::string key = std::string(type) + "@" + std::to_string(eventid);
    auto it = kept.find(key);
    if (it == kept.end()) {
        std::vector<std::string> read;
        read_configured_templates(type, eventid, read);
        it = kept.emplace(key, std::move(read)).first;
    }
    out.insert(out.end(), it->second.begin(), it->second.end());
}

}  // namespace

bool event_altexec_matches(std::string_view templ, std::string_view command) {
    size_t at = templ.find(placeholder);
    if (at == std::string_view::npos) return templ == command;
    std::string_view before = templ.substr(0, at);
    std::string_view after = templ.substr(at + placeholder.size());
    if (after.find(placeholder) != std::string_view::npos) return false;
    if (command.size() < before.size() + after.size()) return false;
    if (command.substr(0, before.size()) != before) return false;
    if (command.substr(command.size() - after.size()) != after) return false;
    return is_single_quoted_word(
        command.substr(before.size(), command.size() - before.size() - after.size()));
}

std::vector<std::string> event_altexec_templates(const char* type, int eventid) {
    std::vector<std::string> out;
    if (g_event.messages_use) configured_templates(type, eventid, out);
    catalogue_templates(type, eventid, out);
    return out;
}

bool event_altexec_configured(const char* type, int eventid, const char* command) {
    for (const auto& templ : event_altexec_templates(type, eventid)) {
        if (event_altexec_matches(templ, command)) return true;
    }
    return false;
}

namespace {

// The library sends these itself or to the daemon's own handlers; they name no program.
bool library_destination(std::string_view name) {
    for (const char* own : {"syslog", "altexec", "uptime"}) {
        if (name.size() == std::strlen(own) && strncasecmp(name.data(), own, name.size()) == 0)
            return true;
    }
    return false;
}

bool catalogue_sends_to(const std::filesystem::path& path, std::string_view name) {
    std::ifstream file(path);
    std::string line;
    while (std::getline(file, line)) {
        std::string_view text = trim(line);
        if (strncasecmp(text.data(), "SEND", 4) != 0) continue;
        size_t eq = text.find('=');
        if (eq == std::string_view::npos) continue;
        std::string_view list = text.substr(eq + 1);
        while (!list.empty()) {
            size_t comma = list.find(',');
            if (trim(list.substr(0, comma)) == name) return true;
            if (comma == std::string_view::npos) break;
            list.remove_prefix(comma + 1);
        }
    }
    return false;
}

}  // namespace

bool event_destination_listed(const char* name) {
    const std::string_view wanted(name);
    if (wanted.empty() || library_destination(wanted)) return false;
    for (const char* configured : {"alert", "mail", "trap"}) {
        if (wanted == configured) return true;
    }
    const std::string suffix = ".msg." + g_event.msgloc;
    std::error_code err;
    for (const auto& entry :
         std::filesystem::directory_iterator(g_event.instpath + "messages", err)) {
        const std::string file = entry.path().filename().string();
        if (file.size() <= suffix.size() ||
            file.compare(file.size() - suffix.size(), suffix.size(), suffix) != 0)
            continue;
        if (catalogue_sends_to(entry.path(), wanted)) return true;
    }
    return false;
}
