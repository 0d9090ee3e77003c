// Command line of the keeper: "--<type>", "-a" action, "-r" restart limit, "-w" stop wait
// and optionally "-o" the daemon's arguments.
#include <strings.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "cs_text.h"
#include "monp.h"

namespace {

bool parse_number(const char* text, int* value) {
    if (text == nullptr) return false;
    const std::optional<int> parsed = cs::parse_int(text);
    if (!parsed) return false;
    *value = *parsed;
    return true;
}

bool valid_action(int action) {
    return action >= MONP_ACT_NONE && action <= MONP_ACT_REBOOT;
}

}  // namespace

int monp_getopt(int argc, char** argv, MONP_PARAM_INFO& param) {
    bool have_type = false;
    bool have_action = false;
    bool have_restart = false;
    bool have_wait = false;
    bool have_param = false;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (std::strncmp(arg, "--", 2) == 0) {
            size_t len = std::strlen(arg);
            if (have_type || len < 3 || len > 31) {
                MONPLOG(1, "invalid type.");
                return 1;
            }
            cs::copy_field(param.type, arg + 2);
            have_type = true;
        } else if (strcasecmp(arg, "-a") == 0) {
            int number = 0;
            if (have_action || !parse_number(value, &number)) {
                MONPLOG(1, "invalid action.");
                return 2;
            }
            if (!valid_action(number)) {
                MONPLOG(1, "invalid action. (val=%d)", number);
                return 2;
            }
            param.action = number;
            have_action = true;
            ++i;
        } else if (strcasecmp(arg, "-r") == 0) {
            int number = 0;
            if (have_restart || !parse_number(value, &number)) {
                MONPLOG(1, "invalid restart time.");
                return 3;
            }
            param.restime = number;
            have_restart = true;
            ++i;
        } else if (strcasecmp(arg, "-w") == 0) {
            int number = 0;
            if (have_wait || !parse_number(value, &number)) {
                MONPLOG(1, "invalid wait time.");
                return 4;
            }
            param.wait = number;
            have_wait = true;
            ++i;
        } else if (strcasecmp(arg, "-o") == 0) {
            if (have_param || value == nullptr) {
                MONPLOG(1, "invalid param.");
                return 5;
            }
            size_t len = std::strlen(value);
            if (len >= sizeof param.param) {
                MONPLOG(1, "invalid param length. (type=%s len=%d)", param.type,
                        static_cast<int>(len));
                return 5;
            }
            cs::copy_field(param.param, value);
            have_param = true;
            ++i;
        } else {
            MONPLOG(1, "unknown option. (val=%s)", arg);
            return 6;
        }
    }
    if (!have_type) {
        MONPLOG(1, "invalid type.");
        return 1;
    }
    if (!valid_action(param.action)) {
        MONPLOG(1, "invalid action. (val=%d)", param.action);
        return 2;
    }
    if (param.restime < 0) {
        MONPLOG(1, "invalid restart times. (val=%d)", param.restime);
        return 3;
    }
    if (param.wait < 0) {
        MONPLOG(1, "invalid wait time. (val=%d)", param.wait);
        return 4;
    }
    MONPLOG(4, "type    -> %s", param.type);
    MONPLOG(4, "action  -> %d", param.action);
    MONPLOG(4, "param   -> %s", param.param);
    MONPLOG(4, "restart -> %d", param.restime);
    MONPLOG(4, "wait    -> %d", param.wait);
    return 0;
}

std::vector<std::string> monp_split_param(const char* param, const char* type) {
    // Argument zero and the terminating null take two of the 32 entries.
    constexpr int max_tokens = 30;
    std::vector<std::string> tokens;
    std::string_view text(param);
    int count = 0;
    while (!text.empty()) {
        size_t blank = text.find(' ');
        std::string_view token = text.substr(0, blank);
        text = blank == std::string_view::npos ? std::string_view() : text.substr(blank + 1);
        if (token.empty()) continue;
        ++count;
        if (static_cast<int>(tokens.size()) >= max_tokens) {
            MONPLOG(2, "argument reached the maximum. (type=%s max=%d curnum=%d)", type, max_tokens,
                    count);
            continue;
        }
        tokens.emplace_back(token);
        MONPLOG(4, "arg%d -> %s (type=%s)", static_cast<int>(tokens.size()), tokens.back().c_str(),
                type);
    }
    return tokens;
}
