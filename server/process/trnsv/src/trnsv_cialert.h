// Chassis identify alert: the per-server table that the identify-alert thread keeps from
// the node-manager segment, that its action thread turns into BMC lamp commands and that
// the lamp-control plug-in edits. Every read or write of an entry holds gcialertmtx.
#pragma once

#include <ctime>
#include <mutex>
#include <vector>

struct TRNSV_CIALERT_SVINFO {
    char szhost[256];  // empty: the entry is free
    int svstat;        // last status read (1 online, 9 unreadable)
    int action;        // 0 nothing, 1 lamp lit and kept lit, 2 lamp to be switched off
    int cmdctrl;       // 1: switched off by an operator, not lit again while down
    clock_t lastupdate;
    clock_t reserve1;
};

struct TRNSV_CIALERT_ACTION {
    int svnum = 0;
    int createflag = 0;  // 1 while the action thread runs
    int endflag = 0;     // 1 asks the action thread to end
    int reserved = 0;
    std::vector<TRNSV_CIALERT_SVINFO> svinfo;
};
using PTRNSV_CIALERT_ACTION = TRNSV_CIALERT_ACTION*;

extern PTRNSV_CIALERT_ACTION pcialert;
extern std::mutex gcialertmtx;

// The identify-alert thread for the life of the daemon; the stop ends both threads and
// frees the table, leaving lit lamps lit.
void trnsv_cialert_start();
void trnsv_cialert_stop();
