// Start-up settings of the daemon and the per-destination policy lookup.
#pragma once

#include <string>

#include "event.h"
#include "event_transport.h"

struct event_transport_config {
    EVENT_CONFIG_INFO conf{};
    EVENT_MSQKEY_INFO msq{};
};

// Reads the install path, the daemon policy and the transport; EVENT_EXIT_OK or
// EVENT_EXIT_CONFIG.
int event_getconfig(event_settings& settings, event_transport_config& transport);

// "/root/<policy>/path" of the policy of that name; EVENT_SUCCESS or EVENT_ERROR.
int event_policy_path(const char* policy, std::string& value);
