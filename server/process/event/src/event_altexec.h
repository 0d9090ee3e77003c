// Alternative commands an unprivileged sender may ask for: those configured for the
// module type and event (the catalogue's ALTEXEC lines, and the configuration's commands
// when per-event settings are in use), with the event text in place of "%%MSG%%".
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
