// mox_tuxw: a Tuxedo server's state asked of the application's management information
// base, through the Tuxedo client library loaded from the configured path.
#pragma once

#include <cstdint>

struct TUXEDO_MON_CFG {
    char strservername[256];
    char strtuxconfig[1024];
    char strotherlib[1024];
    char strlang[256];
};

// The client library's calls as the monitor makes them.
typedef unsigned int FLDID32;
typedef int FLDOCC32;
typedef unsigned int FLDLEN32;
typedef int (*Fchg32_t)(char*, FLDID32, FLDOCC32, char*, FLDLEN32);
typedef int (*Fget32_t)(char*, FLDID32, FLDOCC32, char*, FLDLEN32*);
typedef int (*tpinit_t)(void*);
typedef int* (*tmget_tperrno_addr_t)(void);
typedef int (*tpcall_t)(char*, char*, long, char**, long*, long);
typedef int (*tpterm_t)(void);
typedef char* (*tpalloc_t)(char*, char*, long);
typedef char* (*tpstrerror_t)(int);
typedef void (*tpfree_t)(char*);

// The MIB's field ids.
constexpr FLDID32 TA_OPERATION = 167778172;
constexpr FLDID32 TA_CLASS = 167778162;
constexpr FLDID32 TA_SERVERNAME = 167778539;
constexpr FLDID32 TA_STATE = 167778174;

extern TUXEDO_MON_CFG gconfig;
extern int gerrno;
extern char glinkfile[1024];

int LinkLibFile();
int CheckTuxedo();
int InitTuxedo();
int DoCheck();
int EndCheck();
void AlertOutTPErrorMessage(int err);
void ExitTuxWFunc();
// The alert text of a Tuxedo error number.
const char* tp_error_text(int err, char* buf, int size);
// Whether `name` may be linked below /usr/lib: a plain file name.
bool plain_file_name(const char* name);
