// The settings of the cloud resources as their agents read them and their monitors read
// them again for the monitored target, and the command lines of the agents and monitors.
#pragma once

#include <cstdint>

extern "C" {

typedef struct {
    char rscname[32];
    char grpname[32];
    char ip[46];
    char vpcid[48];
    char eniid[48];
    int32_t awscli_timeout;
} AWSVIP_INFO;
static_assert(sizeof(AWSVIP_INFO) == 212);

typedef struct {
    char rscname[32];
    char grpname[32];
    char allocid[48];
    char eniid[48];
    int32_t awscli_timeout;
} AWSEIP_INFO;
static_assert(sizeof(AWSEIP_INFO) == 164);

// Read the resource `name`'s table (server-specific rows for this host); 0 or 99. A time-out
// of 0 or less comes back as 1.
int awsvip_xml_get_config(const char* name, AWSVIP_INFO* info);
int awseip_xml_get_config(const char* name, AWSEIP_INFO* info);
}

namespace awscmn {

enum class AgentMode { none, active, deactive };

struct AgentArgs {
    AgentMode mode = AgentMode::none;
    char rscname[32] = "";
    char grpname[32] = "";
};

// `prog` "--active"|"--deactive" "-r" resource "-g" group. False for a line the agent
// refuses with 1; the resource name is kept when it had been read before the refusal.
// A name becomes a file name, so one over 31 characters, with "/", or "." or ".." is refused.
bool parse_agent_args(int argc, char** argv, AgentArgs& out);

// `prog` "--monitor" "-n" name; false for a line refused with 1 (the name kept when read).
bool parse_monitor_args(int argc, char** argv, char (&name)[32]);

// This host's name cut at its first "."; false when it cannot be read.
bool server_name(char (&host)[1024]);

}  // namespace awscmn

#include <functional>

namespace awscmn {

struct RscRows {
    const void* rows = nullptr;  // RSCCMN_GETCONFIG_PARAM[]
    int count = 0;
};

// The settings every cloud monitor reads besides its own.
struct MonitorSettings {
    int32_t mode = 0;
    int32_t timeout = 0;
    int32_t margin = 0;
};

// Reads "parameters/mode" and "polling/timeout" of monitor `name` and the type's
// "margin", after `extra` rows of the monitor's own; 0 or 99.
int read_monitor_settings(const char* type, const char* name, MonitorSettings& s,
                          const RscRows& extra);

// (timeout, at least 5, less margin) x the cluster's timeout ratio: the helper's time-out.
int monitor_seconds(const MonitorSettings& s);

// The monitor status and message of one helper call's runner result `r`. `table` maps a
// helper exit status to the program's status; `finding` formats the message of the
// program's own findings (4, 7, 8). Only the tool failure (5) and the time-out (6) are
// shifted by the mode; a failure shifted to normal keeps its text.
int monitor_judge(int r, int exitcode, const char* cause, int mode, int (*table)(int),
                  const std::function<void(int)>& finding);

// The frame of one check: start, segments, command line, `check(name)`, description, end.
int monitor_main(const char* type, int argc, char** argv,
                 const std::function<int(const char* name)>& check);

}  // namespace awscmn
