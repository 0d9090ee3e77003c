// The elements that make mox.conf a file of secrets, found by their names wherever they
// sit, so that a password element of a part added later needs one line here. The text
// is scanned, not parsed: a file the XML library would refuse is still as readable.
#include <strings.h>

#include <string_view>

#include "pm_secret_files.h"

namespace {

// Every element the cluster reads a password, a community or a key from.
constexpr std::string_view kSecretElements[] = {
    "password",   // BMC, virtual machines and their managers, monitors' logins, serial heartbeat
    "passwd",     // the JVM monitor's login and its load balancer's
    "adminpwd",   // web manager passwords and mobile digest values
    "userpwd",    //
    "community",  // the community a BMC's traps must carry
    "snmpcom",    // the community of a trap destination
    "keyvalue",   // the key that signs DNS updates
};

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool secret_name(std::string_view name) {
    for (std::string_view s : kSecretElements)
        if (s.size() == name.size() && strncasecmp(s.data(), name.data(), s.size()) == 0)
            return true;
    return false;
}

// Whether the content after an opening tag starts with a value: text, or a CDATA section
// with something in it (comments before it are passed over).
bool has_value(std::string_view rest) {
    constexpr std::string_view kCdata = "<![CDATA[";
    constexpr std::string_view kComment = "<!--";
    size_t i = 0;
    for (;;) {
        while (i < rest.size() && is_space(rest[i])) ++i;
        if (i == rest.size()) return false;
        if (rest[i] != '<') return true;
        std::string_view at = rest.substr(i);
        if (at.starts_with(kComment)) {
            size_t end = rest.find("-->", i + kComment.size());
            if (end == std::string_view::npos) return false;
            i = end + 3;
        } else if (at.starts_with(kCdata)) {
            size_t end = rest.find("]]>", i + kCdata.size());
            if (end == std::string_view::npos) end = rest.size();
            for (size_t j = i + kCdata.size(); j < end; ++j)
                if (!is_space(rest[j])) return true;
            if (end == rest.size()) return false;
            i = end + 3;
        } else {
            return false;  // its end tag, or an element inside it
        }
    }
}

}  // namespace

bool pm_conf_holds_secret(std::string_view text) {
    for (size_t lt = text.find('<'); lt != std::string_view::npos; lt = text.find('<', lt + 1)) {
        size_t i = lt + 1;
        while (i < text.size() && !is_space(text[i]) && text[i] != '/' && text[i] != '>') ++i;
        std::string_view name = text.substr(lt + 1, i - lt - 1);
        if (!secret_name(name)) continue;
        size_t gt = text.find('>', i);
        if (gt == std::string_view::npos) return false;
        if (text[gt - 1] == '/') continue;  // <password/>: empty
        if (has_value(text.substr(gt + 1))) return true;
    }
    return false;
}
