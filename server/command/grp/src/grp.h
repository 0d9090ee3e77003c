// The group command's option record and operations, shared by its parser and its work.
#pragma once

#include <cstdint>

#include "cmdframe.h"

struct MOX_GRP_OPTION {
    int option;  // 1 start, 2 stop, 3 move, 4 migrate, 5 print server, 6 cancel start wait
    int force;
    uint16_t port;
    uint32_t wait;
    char grpname[32];    // empty: all groups
    char desthost[256];  // target server
    char acthost[256];   // destination of a move or migration
};

enum : int {
    GRP_ERR_NOTSTARTABLE = 61,
    GRP_ERR_NODEST = 62,
    GRP_ERR_MOVEOTHER = 60,
    GRP_ERR_MIGRATEOTHER = 63,
    GRP_ERR_SOME = 50,
    GRP_ERR_NAME = 66,
};

extern CmdFrame grpframe;

// Pre-checks over the check connection h: group known, target and destination usable.
int cksvgrp(void* h, const MOX_GRP_OPTION* opt);
// The operation opt->option asks for: 0 or a result code.
int grpoperate(const MOX_GRP_OPTION* opt);
