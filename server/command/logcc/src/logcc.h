// moxlogcc: what the multi-server collection (logcc_main.cpp) and the local collection
// (logcc_local.cpp) share of the run.
#pragma once

#include "cmdframe.h"

struct LogccRun {
    int maxnode = 0;       // most -n names
    int rotate = 0;        // syslog generations
    char coltype[8] = {};  // collection type as typed
    char dirpath[1024] = {};
    char fname[1024] = {};
    char outdir[1024] = {};  // set by -o (absolute, or resolved from the start directory)
    char startdir[1024] = {};
};

extern CmdFrame gframe;
extern LogccRun grun;

// The local collection: 0, 16, 33, 255 or 0x3000000 + a configuration library code.
int logcc_local();
