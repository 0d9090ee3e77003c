// What makes mox.conf a file of secrets (pm_secret_scan.cpp).
#pragma once

#include <string_view>

// True when the configuration text has an element of a password or an SNMP community
// with a value in it (a commented-out one too: it is as readable as a live one).
bool pm_conf_holds_secret(std::string_view text);
