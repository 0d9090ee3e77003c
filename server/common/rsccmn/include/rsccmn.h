// The common layer of the cloud address agents and monitors: one start and end (root check,
// configuration, program log, install path), a table-driven reader of configuration values
// with defaults and per-server values, counted attaches of the resource-management segment,
// the semaphore set and the common segment, and the 128-byte result message of the run that
// ends up in the resource's or monitor's description. One set of state per process.
#pragma once

#include <cstdint>

#define RSCCMN_SUCCESS 0
#define RSCCMN_ERR_NOTROOT 2
#define RSCCMN_ERR_INTERNAL 99

// Kinds of a table row's value.
#define RSCCMN_MOXTYPE_STRING 0
#define RSCCMN_MOXTYPE_INT 1

#define RSCCMN_SHMBUF_LEN 128
#define RSCCMN_PATH_LEN 1024

extern "C" {

typedef struct {
    const char* type;
    const char* xmlpath_loglevel;
    const char* xmlpath_logsize;
} RSCCMN_OPT;

typedef struct {
    void* dest;
    int32_t destlen;
    int32_t moxtype;
    const char* xmlpath;
    const char* rscname;
    const void* dflt;
    const char* srvname;
} RSCCMN_GETCONFIG_PARAM;

int rsccmn_init(const RSCCMN_OPT* opt);
int rsccmn_term(void);
int rsccmn_xml_get_config(const char* type, const RSCCMN_GETCONFIG_PARAM* params, int count);
int rsccmn_shmrm_attach(void);
int rsccmn_shmrm_detach(void);
int rsccmn_sem_attach(void);
int rsccmn_sem_detach(void);
int rsccmn_shmcm_attach(void);
int rsccmn_shmcm_detach(void);
int rsccmn_get_semflag(void);
int rsccmn_shmcm_getratio(int* ratio, int* period);
const char* rsccmn_get_installpath(void);
int rsccmn_shmrm_sprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int rsccmn_shmrm_setdescript(const char* name, const char* grpname);
// The message as it stands (for the program's own log lines).
const char* rsccmn_shmrm_text(void);
}
