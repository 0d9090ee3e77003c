// State of the connector shared by its two units: the settings of one initialisation cycle
// (published whole, as the connection layer expects) and what is set before or between
// cycles (port, time-outs).
#pragma once

#include <cstdint>
#include <string>

#include "acl_layer.h"
#include "ic_api.h"

struct IcKeepalive {
    int idle = 10;
    int interval = 5;
    int retry = 1;
};

// What a connection attempt reads once at its start.
struct IcCallSettings {
    AclInfo info;
    IcKeepalive keepalive;
    std::string install_path;
    unsigned ping_tout = 3;
    bool nm_present = false;
};

// Empty `info` outside an initialisation cycle.
IcCallSettings ic_call_settings();
int ic_usecount();

int ic_connect_server(const IcCallSettings& s, const char* server, bool listed,
                      MOXAC_SOCKETS** out);
