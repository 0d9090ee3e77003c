// mox_nfsw: an NFS server checked through ONC RPC: the configured directory mounted through
// the mount daemon, the NFS NULL procedure called and the directory unmounted again, or
// the directory looked up in the export list.
#pragma once

#include <rpc/rpc.h>

#include <cstdint>
#include <memory>

#include "nfsw_rpc.h"

struct NFS_MON_CFG {
    int32_t iport;
    int32_t itimeout;
    int32_t method;
    int32_t nfsversion;
    char strsharedir[1024];
    char stripaddr[81];
};

struct NFS_MON_VER {
    int nfs_ver;
    int len;
    int mount_ver[3];
};

extern NFS_MON_CFG gconfig;
extern std::unique_ptr<NfsClient> gpmntclient;
extern std::unique_ptr<NfsClient> gpnfsclient;

int CheckNFS();
int ExportDir();
int MountDir();
int DoCheck();
int UmountDir();
int EndCheck();
void GetErrorMsg(int mode, const NfsClient* client, char* text, int size);
