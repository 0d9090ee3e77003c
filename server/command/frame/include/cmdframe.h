// Frame of the short-lived administration commands (group, resource, timeout ratio,
// release path, log collection): one record of what a run took, and the steps every such
// command takes around its own work.
//
//     CmdFrame f("grp");
//     if (int rc = cmdframe_namecheck(argv[0], "moxgrp", nullptr); rc != 0) return rc;
//     if (getuid() != 0) return cmdframe_end(f, CMDFRAME_AT, "grpend", 2);
//     if (int rc = cmdframe_xmlinit(f); rc == 0) rc = cmdframe_getinfo(f, true) ...
//     cmdframe_setcore(f);
//     ... options, work ...
//     return cmdframe_end(f, CMDFRAME_AT, "grpend", result);
#pragma once

#include <string>

#include "cmdcommon.h"

// Codes of the control daemon that the commands fold into their own results.
#define RC_ERROR_BUSY 0x8000012
#define RC_ERROR_SOMEERROR 0x8000014
#define RC_ERROR_BOOTWAIT 0x8000015
#define RC_ERROR_NOTCORRESPONDING 0x8000016
#define RC_ERROR_NAME 0x8000040
#define RC_ERROR_ONLINELOCALNOW 0x8000041
#define RC_ERROR_ONLINEOTHERNOW 0x8000042
#define RC_ERROR_OFFLINENOW 0x8000043
#define RC_ERROR_DEST 0x8000044
#define RC_ERROR_NOTSTARTABLE 0x8000045
#define RC_ERROR_ONLINE 0x8000051
#define RC_ERROR_OFFLINE 0x8000052

struct CmdFrame {
    explicit CmdFrame(const char* module) : type(module) {}
    std::string type;  // module type: keys, policy and log name
    int xmlstep = 0;   // 0 nothing, 1 library, 2 "all", 3 own policy, 4 configuration
    char inspath[1024] = {};
    int core = 0;
    int apicl = 0;    // API client initialisations to undo at the end
    int editret = 1;  // folding end (cmdend) when non-zero
};

#define CMDFRAME_AT __FILE__, __LINE__, __func__

// 0 when the last component of argv0 equals name ignoring case; otherwise prints the text
// ("command name is invalid.\n" when null) and returns 254.
int cmdframe_namecheck(const char* argv0, const char* name, const char* badtext);
// Staged load from the current stage on: 0 or 0x3000000 + the library's code.
int cmdframe_xmlinit(CmdFrame& f);
// Undoes the stages reached, in reverse: 0 or 0x3000000 + the last failing step's code.
int cmdframe_xmlend(CmdFrame& f);
// Log level and size (then the log is opened), with editret_switch "/root/<type>/editret"
// (unreadable: 0), install path and core flag: 0 or 0x3000000 + the first failing code.
int cmdframe_getinfo(CmdFrame& f, bool editret_switch);
// Working directory <install path>/bin; unlimited core size when the core flag is 1.
void cmdframe_setcore(const CmdFrame& f);
// Releases what the run took, prints the one result text and returns the exit status.
int cmdframe_end(CmdFrame& f, const char* file, int line, const char* func, const char* endname,
                 int ret);

// Option contract: 16 when argc lies outside [min, max].
int cmdframe_ckargc(int argc, int min, int max);
// The value of the option at argv[*i] (consumed): 16 when missing, beginning with "-" or
// longer than maxlen.
int cmdframe_value(int argc, char** argv, int* i, size_t maxlen, const char** value);
// "--apito" value: 0 and the seconds, 17 outside 1..86400, or 18.
int cmdframe_apito(const char* value, unsigned int* seconds);

// Whether a server's state allows operations, asked over the check connection h (the
// extended record when ex): 0, 32 unknown state, 34 not active, 64 unknown server, or the
// API code.
int cmdframe_svstat(void* h, const char* svname, bool ex);
// The same for target (first checked against the configuration, 64 when not a server),
// asked over a connection of its own to the local server.
int cmdframe_cksvstat(const char* target, const char* local, bool ex);
