// The resource command's option record, configuration look-ups and operations.
#pragma once

#include <cstdint>

#include "cmdframe.h"

struct MOX_RSC_OPTION {
    int option;  // 1 start, 2 stop, 4 print server, 5 show failover count, 6 clear it
    int force;
    uint16_t port;
    uint32_t wait;
    char rscname[32];
    char rsctype[65];    // from the configuration
    char grpname[32];    // from the configuration
    char desthost[256];  // -h, or the local host name
};

enum : int {
    RSC_ERR_NAME = 67,
    RSC_ERR_BUSY = 128,
    RSC_ERR_SOME = 129,
    RSC_ERR_BOOTWAIT = 130,
    RSC_ERR_NOTCORRESPONDING = 131,
    RSC_ERR_ONLINELOCAL = 132,
    RSC_ERR_ONLINEOTHER = 133,
    RSC_ERR_OFFLINENOW = 134,
    RSC_ERR_ONLINE = 135,
    RSC_ERR_OFFLINE = 136,
    RSC_ERR_DEST = 137,
    RSC_ERR_NOTSTARTABLE = 138,
};

extern CmdFrame rscframe;
extern bool rsc_named;  // -h given

// The resource's group and type from the configuration: 0, 67 unknown, 5 entry without a
// type, or a library code.
int xml_getgrpname(const char* rscname, char* rsctype, char* grpname);
// The failover threshold of a resource from its type's policy: 0 or 255.
int xml_getfocntinfo(int* threshold, const char* type, const char* name);
// The server whose priority is index: 0 or 255.
int rscchgsrvname(int index, char* name);

int rscoperate(MOX_RSC_OPTION* opt);
