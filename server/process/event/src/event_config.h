// Start-up settings of the daemon and the per-destination policy lookup.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "event.h"
#include "event_transport.h"

struct event_transport_config {
    EVENT_CONFIG_INFO conf{};
    EVENT_MSQKEY_INFO msq{};
};

// Reads the install path, the daemon policy and the transport; EVENT_EXIT_OK or
// EVENT_EXIT_CONFIG.
int event_getconfig(event_settings& settings, event_transport_config& transport);

// "/root/<policy>/path" of the policy of that name; EVENT_SUCCESS or EVENT_ERROR. Read
// once and kept until one of the files the library would choose from changes.
int event_policy_path(const char* policy, std::string& value);

// The look at one settings file a kept value was read from: a change of identity, size
// or times, or the file appearing or going, makes the value stale.
struct event_file_stamp {
    bool exists = false;
    uint64_t dev = 0, ino = 0;
    int64_t size = 0, mtime_ns = 0, ctime_ns = 0;
    bool operator==(const event_file_stamp&) const = default;
};

// Files looked at together, with the time of the look taken before them: a file changed
// within the same clock tick as the look is not trusted to show a later change.
struct event_file_looks {
    int64_t looked_ns = 0;
    std::vector<std::pair<std::string, event_file_stamp>> files;

    static event_file_looks take(std::vector<std::string> paths);
    // True while every file is as it was at the look and settled before it.
    bool unchanged() const;
};

// How many times the per-alert lookups loaded a settings document (for tests).
uint64_t event_settings_loads();
void event_count_settings_load();
