// moxvolmgr, the volume-manager resource agent: one run imports and activates, or
// deactivates and exports, the LVM volume groups, VxVM disk groups or ZFS pools of one
// resource, or checks such a resource in a new configuration ("--test").
#pragma once

#include <cstdint>

#include "moxxml.h"
#include "volmgr_func.h"
#include "volmgr_log.h"

struct volmgr_param {
    char type[1024];
    ZPOOL_PARAM* zpool;
    LVM_PARAM* lvm;
    VXVM_PARAM* vxvm;
};

extern LOGLIB_OBJ* volmgr_log;

#define VMLOG(level, ...) VM_LOG(volmgr_log, level, __VA_ARGS__)

int volmgr_ckopt(int argc, char** argv, int* mode, char* grp, char* rsc);
int volmgr_getparam(const char* rsc, const char* grp, volmgr_param* p);
// The resource message of a result code (at most 127 characters).
void volmgr_message(int code, const volmgr_param* p, char (&text)[128]);
int volmgr_shmrm_setdescript(int code, const char* grp, const char* rsc, const volmgr_param* p);
int xmlparam_check(void* value, int size, int kind, int optional, int min, int max, const char* fmt,
                   ...) __attribute__((format(printf, 7, 8)));
int volmgr_load_newconf(MOXXML_XMLDOC** handle);
void volmgr_unload_newconf(MOXXML_XMLDOC* handle);
int volmgr_check(const char* rsc);
