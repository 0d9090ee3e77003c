// libmoxalertlog: each server's alert log, its six index files, the alert input file and
// the reads and searches of the web manager.
//
// alertlog.alt is a 332-byte text header (six counters, a title line, an empty line)
// followed by a ring of 684-byte record lines; once full, each new record replaces the one
// with the oldest server time. Beside it lie six index files (time, server, module, event
// id, level, server + alert id), each kept sorted on disk so that readers binary-search
// them. Processes share the files through fcntl locks on exactly the bytes they touch and
// three System V semaphores (creation of the log, of the input file, index-creation
// flags); the threads of one process are kept apart by the library's own mutexes.
//
// How a program uses it:
//
//     tckconf = 100;
//     if (alert_log_lib_init(my_log) != 0) ...;     // settings from mox.conf and policies
//     if (check_is_update() == 1) ...;              // the log changed since the last poll
//     ALERT_RECORD_INFO recs[10];
//     int n = alert_get_last(recs, 10);             // the ten newest, newest first
//
// Results: 0 success, -1 failure, unless a function says otherwise. A header that cannot
// be parsed gives ALERT_ERR_FORMAT, a record field that cannot be delimited
// ALERT_ERR_OVERFLOW. Every function is safe to call from several threads.
#pragma once

#include <stdint.h>
#include <sys/times.h>
#include <time.h>

#include "mox_export.h"

typedef struct LOGLIB_OBJ LOGLIB_OBJ;

// An exported variable of the library with C linkage.
#ifdef __cplusplus
#define MOX_ALT_VAR extern "C" MOX_EXPORT
#else
#define MOX_ALT_VAR extern MOX_EXPORT
#endif

#define ALERT_ERR_FORMAT ((int)0xff810005)
#define ALERT_ERR_OVERFLOW ((int)0xff810006)

// Sizes of the files.
#define ALERT_RECORD_LINE_LEN 684
#define ALERT_HEADER_LEN 332
#define ALERT_MAX_RECORD_SIZE 683
#define ALERT_INDEX_HEADER_LEN 148
#define ALERT_INDEX_ENTRY_LEN 74
#define ALERT_INDEX_SRVID_ENTRY_LEN 84
#define ALERT_INDEX_COUNT 6
#define ALERT_FIELD_COUNT 8
// Largest input file that still takes a line.
#define ALERT_TEMP_FILE_LIMIT 4194304
// Slots of a server name list and the distance of two records in get_alert_log's buffer.
#define ALERT_SERVER_NAME_LEN 65
#define ALERT_SERVER_LIST_MAX 100
#define ALERT_LOG_BUF_STRIDE 1000

// Change flags of the log header.
#define ALERT_CHANGED_INDEX_MASK 0x3f
#define ALERT_CHANGED_POLL 0x40
#define ALERT_CHANGED_SEARCH 0x80
#define ALERT_CHANGED_ALL 0xff

#ifdef __cplusplus
extern "C" {
#endif

// One alert; handed to the web manager as it is and carried whole between the daemons.
typedef struct ALERT_RECORD_INFO {
    uint32_t alert_id;
    char szEventID[8];
    char szLevel[8];
    char szServer[65];
    char szModType[32];
    char szWriteTime[24];
    char szServerTime[24];
    char szAlertMessage[512];
    char reserved[3];
} ALERT_RECORD_INFO;

typedef struct ALERT_FIELD_INFO {
    char szFieldName[16];
    int32_t nFieldLen;
    int32_t nFieldType;
    int32_t bIndex;
} ALERT_FIELD_INFO;

typedef struct ALERT_FILE_HEADER {
    uint32_t nMaxCount;
    uint32_t nCurCount;
    uint32_t nCurToWrite;
    uint32_t nMaxRecordSize;
    int32_t isChanged;
    uint32_t current_alert_id;
    ALERT_FIELD_INFO alertField[ALERT_FIELD_COUNT];
} ALERT_FILE_HEADER;

// A search condition; an empty field sets no condition.
typedef struct ALERT_SEARCH_INFO {
    char startTime[24];
    char stopTime[24];
    char szLevel[8];
    char szServer[65];
    char szModule[32];
    char szEventId[8];
    char szSort[2];
} ALERT_SEARCH_INFO;

typedef struct INDEX_HEADER {
    uint32_t nCurCount;
    char idxname[24];
} INDEX_HEADER;

typedef struct INDEX_RECORD_INFO {
    uint32_t nLine;
    uint32_t alert_id;
    char szKeyVal[65];
} INDEX_RECORD_INFO;

// Server lists of the synchronisation daemon; the library only defines them.
typedef struct ip46_addr {
    char ip[46];
    int32_t device_id;
} ip46_addr;

typedef struct _svrlist {
    struct _svrlist* next;
    char* svr_name;
    int ip_num;
    ip46_addr* ip_addr;  // ip_num entries, in the node's own allocation
} ty_svrlist;

#ifdef __cplusplus
}
#endif

// Settings (read by alert_log_lib_init, or set by the daemon's own configuration step).
MOX_ALT_VAR char* sys_root_path;
MOX_ALT_VAR int alt_rlimit_core;
MOX_ALT_VAR char* alt_alert_name;
MOX_ALT_VAR char alt_path_only[1024];
MOX_ALT_VAR char alt_name_only[256];
MOX_ALT_VAR char* alt_name_temp;
MOX_ALT_VAR char* alt_cmd_path;
MOX_ALT_VAR int alt_max_count;
MOX_ALT_VAR int alt_udp_port;
MOX_ALT_VAR int alt_timeout;
MOX_ALT_VAR int alt_log_size;
MOX_ALT_VAR int alt_log_level;
MOX_ALT_VAR char* alt_log_path;
MOX_ALT_VAR LOGLIB_OBJ* alt_log_handle;
MOX_ALT_VAR int eid;
MOX_ALT_VAR int g_webalert_use;
MOX_ALT_VAR clock_t g_resync_time_interval;
MOX_ALT_VAR char* alert_pid_file_name;
// Clock ticks per second, set by the program before alert_log_lib_init.
MOX_ALT_VAR int tckconf;

// State of the synchronisation daemon that the opener touches when it makes a new log.
MOX_ALT_VAR ty_svrlist* local_svr;
MOX_ALT_VAR ty_svrlist* server_list_head;
MOX_ALT_VAR ty_svrlist* new_server_list;
MOX_ALT_VAR ty_svrlist* servers_not_reply;
MOX_ALT_VAR int get_maxalertid_localserver_now;
MOX_ALT_VAR int start_write_local_logfile;
MOX_ALT_VAR int start_count_time_for_maxalertid_localserver;

// The six index file names, in index-type order.
MOX_ALT_VAR const char* const idx_name[ALERT_INDEX_COUNT];

// Set-up and configuration.
MOX_API int alert_log_lib_init(LOGLIB_OBJ* handle);
MOX_API void alert_log_lib_term(void);
MOX_API void init_global_var(void);
MOX_API int config_init(void);
MOX_API int config_alert(void);
MOX_API int config_string(const char* key, char** value);
MOX_API int config_int(const char* key, int* value);
// isfile: 0 a directory, 1 a file, 2 the directory of a file.
MOX_API int config_path(const char* key, char** value, const char* root, int isfile);
// dir holds at least 1024 bytes, name at least 256.
MOX_API void alert_name_path(const char* path, char* dir, char* name);
MOX_API clock_t MOX_TIMES(struct tms* buf);

// Locks.
MOX_API int lock_reg(int fd, int cmd, int type, long offset, int whence, long len);
MOX_API int get_semaphore(const char* semfile);
MOX_API int lock_semaphore(int sema);
MOX_API int unlock_semaphore(int sema);

// Files of the log directory and region input and output.
MOX_API void init_header_data(ALERT_FILE_HEADER* header);
MOX_API void prepare_header_field(ALERT_FILE_HEADER* header);
MOX_API int open_file(const char* name, int flags);
// kind 0 the alert log, 1 an index file, 2 the input file.
MOX_API int create_file(int kind, const char* name);
MOX_API int mkdir_path(const char* path);
MOX_API int write_alert_header(int fd, ALERT_FILE_HEADER header, int type);
// 0, -1 or 0xff810005. An empty log is removed as destroyed (-1); fd stays open either way.
MOX_API int read_alert_header(int fd, ALERT_FILE_HEADER* header);
MOX_API int get_header_length(int fd);
MOX_API int read_local_disk(int fd, long offset, void* buf, int len, int locklen);
MOX_API int write_local_disk(int fd, long offset, const void* buf, int len, int locklen);
MOX_API int read_line(int fd, void* buf, int n);
MOX_API int write_line(int fd, const void* buf, int n);
MOX_API int check_file_size(void);
MOX_API int check_is_update(void);

// Records and resizing. islocal 1: a record of this server; caller 1 a new record, 2 a copy
// made by the resizing.
MOX_API int write_alert_record(int fd, int line, ALERT_RECORD_INFO record, ALERT_FILE_HEADER header,
                               int islocal, int caller);
MOX_API int read_alert_record(int fd, int line, ALERT_RECORD_INFO* record);
MOX_API int adjust_alert_record(int newsize);
MOX_API int quick_compare(const void* a, const void* b);

// Reads and searches of the web manager.
MOX_API int alert_get_last(ALERT_RECORD_INFO* pAltInfo, int nAltCount);
MOX_API int get_alert_by_count(int totalsize, int* psize, int* pageno, ALERT_RECORD_INFO* pAltInfo);
MOX_API int alert_search(ALERT_SEARCH_INFO info, int* psize, int* pageno,
                         ALERT_RECORD_INFO* pAltInfo);
MOX_API int get_alert_line(int idxfd, int* nbuf, int start, int end);
MOX_API int get_nounique_field_line(int fd, int idxtype, const char* szkey, int maxc, int* ret,
                                    int** pmemory);
MOX_API int check_alert_record_info(ALERT_RECORD_INFO record);
MOX_API int check_string(const char* str);

// Input file, storing and server alert ids.
MOX_API int alert_log_lib_write(ALERT_RECORD_INFO* paltrecd);
MOX_API int udp_write_disk(const char* buf, int len, int islocal);
MOX_API int file_check(const char* name, int fd);
MOX_API void add_to_new_serverlist_all(void);
MOX_API int get_current_localtime(char* s, int size);
MOX_API void set_file_flag(int fd);
// server_name_list: ALERT_SERVER_LIST_MAX slots of ALERT_SERVER_NAME_LEN bytes.
MOX_API int get_server_name(char (*server_name_list)[ALERT_SERVER_NAME_LEN]);
MOX_API int get_alert_id(const char* svrname, uint32_t from_id, uint32_t* id, int flag);
// alert_buf holds *alert_num records ALERT_LOG_BUF_STRIDE bytes apart.
MOX_API int get_alert_log(const char* svrname, uint32_t from_id, int* alert_num, char* alert_buf);
MOX_API int get_back_notcont_alert_id(const char* svrname, uint32_t from_id, uint32_t* id);

// Index files.
MOX_API void init_index_header(INDEX_HEADER* header, const char* file);
MOX_API int write_index_header(int fd, INDEX_HEADER header, int type);
MOX_API int read_index_header(int fd, INDEX_HEADER* header);
MOX_API int read_index_record(int fd, int line, INDEX_RECORD_INFO* record);
MOX_API int write_index_record(int fd, int line, INDEX_RECORD_INFO record);
MOX_API int read_index_srv_id_record(int fd, int line, INDEX_RECORD_INFO* record);
MOX_API int write_index_srv_id_record(int fd, int line, INDEX_RECORD_INFO record);
MOX_API int move_line(int fd, long dest, long src, char* buf, int n);
MOX_API int move_index_record(int fd, int idxtype, int start, int end, int direction);
MOX_API int modify_index_file(int line, ALERT_RECORD_INFO* paltrecd, ALERT_RECORD_INFO oldalt);
MOX_API int get_nextto_write(void);
MOX_API int delete_index_record(int oldline, int idxfd, int idxtype, ALERT_RECORD_INFO oldalert);
MOX_API int remove_destroyed_file(void);
// compare 0: first position not earlier than sdate; 1: last position not later. -2: none.
MOX_API int search_by_date(int fd, const char* sdate, int compare);
MOX_API int search_by_nounique_key(int fd, int idxtype, const char* strkey, int* begin, int* end,
                                   int* firL);
MOX_API int check_dup_alert(const char* buf);
MOX_API int create_index_content(const char* idx);
MOX_API int recreate_index_files(void);
MOX_API int check_index_file_status(void);

#ifdef __cplusplus
static_assert(sizeof(ALERT_RECORD_INFO) == 680, "one alert on disk and on the wire");
static_assert(sizeof(ALERT_SEARCH_INFO) == 163, "compared byte by byte between searches");
#endif
