// What an unprivileged sender may ask of the destinations: alternative commands configured
// for the module type and event (the catalogue's ALTEXEC lines, and the configuration's
// commands when per-event settings are in use), with the event text in place of
// "%%MSG%%"; and destination programs that are event destinations at all.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// True when `command` is one of the configured command lines of that event.
bool event_altexec_configured(const char* type, int eventid, const char* command);

// The configured command templates of that event, in order (exposed for tests).
std::vector<std::string> event_altexec_templates(const char* type, int eventid);

// True when `command` is `templ` with "%%MSG%%" replaced by one single-quoted word.
bool event_altexec_matches(std::string_view templ, std::string_view command);

// True when `name` is an event destination: one of the configuration's per-event
// destinations ("alert", "mail", "trap") or a name of a SEND line of an installed message
// catalogue. Every daemon has a policy with a program path, so a policy alone is not enough.
bool event_destination_listed(const char* name);
