// moxtrap: one event sent as SNMP traps, one datagram per configured manager.
//
// trap_init.cpp reads the settings (root check, configuration and policy "trap", log,
// object identifiers, install path), trap_config.cpp the agent address and the managers,
// trap_args.cpp the event from the command line; trap_send.cpp builds every message in the
// main thread and sends them from one thread each. The exit status is the only report.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "evtrap.h"

// The log type, policy and configuration block of the command.
inline constexpr char kTrapType[] = "trap";

// Exit statuses.
inline constexpr int TRAP_OK = 0;
inline constexpr int TRAP_ERR_NOTROOT = 1;
inline constexpr int TRAP_ERR_XMLINIT = 2;
inline constexpr int TRAP_ERR_POLICY = 3;
inline constexpr int TRAP_ERR_CONFIG = 4;
inline constexpr int TRAP_ERR_LOGLEVEL = 5;
inline constexpr int TRAP_ERR_LOGSIZE = 6;
inline constexpr int TRAP_ERR_LOG = 7;
inline constexpr int TRAP_ERR_OID = 8;
inline constexpr int TRAP_ERR_DEST = 9;
inline constexpr int TRAP_ERR_ARGS = 10;
inline constexpr int TRAP_ERR_NODEST = 11;
inline constexpr int TRAP_ERR_SEND = 13;
inline constexpr int TRAP_ERR_INSTPATH = 16;
inline constexpr int TRAP_ERR_NOMEM = 255;

// Text fields keep the sizes of the event daemon's record: a value is cut to size - 1.
inline constexpr size_t kModtypeSize = 32;
inline constexpr size_t kHostSize = 256;
inline constexpr size_t kTimestampSize = 24;

struct confinfo_t {
    std::string desthost;
    int32_t portnum = 0;
    std::string snmpver;
    std::string snmpcom;
};

struct arginfo_t {
    std::string modtype;
    std::string srchost;
    int32_t evtid = 0;
    EVTRAP_EVENT_SEVERITY level = EVTRAP_EVENT_SEVERITY_UNKNOWN;
    std::string timestamp;
    std::string message;
    bool has_message = false;
};

struct oidinfo_t {
    std::string enterprise;
    std::string modtype;
    std::string srchost;
    std::string evtid;
    std::string timestamp;
    std::string message;
};

struct cmdinfo_t {
    int32_t count = 0;
    std::string agentaddr;
    std::vector<confinfo_t> pconfinfo;
    arginfo_t parginfo;
    oidinfo_t poidinfo;
};

struct sendinfo_t {
    std::string desthost;
    std::string service;
    int32_t datasize = 0;
    Bytes pdata;
};

// 0, or the exit status of the first step that failed.
int trap_init_cmd(cmdinfo_t& info, int argc, char** argv);
int trap_check_user();
int trap_get_config(cmdinfo_t& info);
// The event from the command line; 0, or non-zero after "missing some args".
int trap_get_args(int argc, char** argv, arginfo_t& args);
int trap_do_cmd(const cmdinfo_t& info);
// One destination's message; 0, 14 (builder not initialised) or 15 (not built).
int trap_create_data(const cmdinfo_t& info, const confinfo_t& dest, sendinfo_t& entry);
int trap_send_loop(std::vector<sendinfo_t>& table);
int trap_send_udp(const sendinfo_t& entry);
void trap_term_cmd(cmdinfo_t& info);

#define TRAP_LOG(func, level, ...) \
    log_trace(loghandle, level, "src/trap.c", __LINE__, func, __VA_ARGS__)
