// Action codes of the common segment: which are valid, what family they belong to, and
// the events that announce them.
#include <climits>
#include <cstring>

#include "pm.h"

namespace {

int family(int code) {
    return code & ~0xff;
}
int action(int code) {
    return code & 0xff;
}
bool in_family(int code) {
    return family(code) == 0x1000000 || family(code) == 0x2000000;
}

}  // namespace

bool pm_valid_action(int code) {
    if (!in_family(code)) return false;
    int a = action(code);
    return (a >= 0x01 && a <= 0x05) || (a >= 0x0b && a <= 0x12);
}

bool pm_command_code(int code) {
    return pm_valid_action(code) && family(code) == 0x1000000;
}
bool pm_final_code(int code) {
    return pm_valid_action(code) && action(code) >= 0x0b;
}
bool pm_stop_code(int code) {
    return in_family(code) && action(code) == 0x01;
}
bool pm_suspend_code(int code) {
    return in_family(code) && action(code) == 0x04;
}
bool pm_resume_code(int code) {
    return in_family(code) && action(code) == 0x05;
}
bool pm_haltlike_code(int code) {
    return in_family(code) && (action(code) == 0x02 || action(code) == 0x03);
}
bool pm_ends_daemons_code(int code) {
    return pm_valid_action(code) && action(code) != 0x01 && action(code) != 0x05;
}
bool pm_left_pending(int code, const char* type) {
    // Only the daemons' own stops and downs: a command has given up waiting by now, and
    // a resume or suspend request stays in the segment after it was served.
    return pm_valid_action(code) && family(code) == 0x2000000 && !pm_suspend_code(code) &&
           !pm_resume_code(code) && type != nullptr && std::strcmp(type, "all") == 0;
}

// The requests and failures of the final actions are numbered in the action codes' order.
static_assert(pm_ev::iofencing_requested.id == pm_ev::sysrq_requested.id + 0x12 - 0x0b);
static_assert(pm_ev::iofencing_request_failed.id == pm_ev::sysrq_request_failed.id + 0x12 - 0x0b);

int pm_start_event(int code) {
    switch (action(code)) {
        case 0x01:
            return pm_ev::stop_requested.id;
        case 0x02:
            return pm_ev::shutdown_requested.id;
        case 0x03:
            return pm_ev::reboot_requested.id;
        case 0x04:
            return pm_ev::suspend_requested.id;
        case 0x05:
            return 0;
        default:
            return pm_final_code(code) ? pm_ev::sysrq_requested.id + action(code) - 0x0b : 0;
    }
}

int pm_failure_event(int code) {
    return pm_final_code(code) ? pm_ev::sysrq_request_failed.id + action(code) - 0x0b : 0;
}

int compute_twait(int hbto, int ratio) {
    if (ratio < 1) ratio = 1;
    int base = static_cast<int>((static_cast<long long>(hbto) + 999) / 1000);
    int product = base > INT_MAX / ratio ? INT_MAX : base * ratio;
    return product > 1073741823 ? INT_MAX : product * 2;
}
