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
