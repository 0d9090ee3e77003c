// moxwebmc: the web manager server. One thread runs a select() loop over a fixed set of
// connection slots (webman.cpp); a complete head is parsed into the slot's request record
// (request.cpp), checked against the address lists and passwords (access.cpp), and either
// served as a file of the web root or answered by an operation of the dispatcher
// (dispatch.cpp). Settings are read once at start (config.cpp); the process frame, the
// stop signals and the small shared helpers live in reviv.cpp.
#pragma once

#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/times.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "cs_clientlist.h"
#include "moxalertlog.h"  // also tckconf, which the alert library reads
#include "moxlog.h"

// ---- connection slots and pools ----

enum { HC_FREE = 1, HC_BUSY = 2 };
enum { HC_READING = 1, HC_WRITING = 2, HC_IDLE = 3, HC_CLOSING = 4 };
enum { CLASS_FILE = 1, CLASS_COMMAND = 2, CLASS_OTHER = 3, CLASS_SPECIAL = 4 };
enum { M_HEAD = 1, M_GET = 2, M_POST = 3 };

struct pool {
    char* floor = nullptr;
    char* ceiling = nullptr;
    char* start = nullptr;
    char* end = nullptr;
    char* center = nullptr;
    char state = 0;
};

struct connection;

struct request {
    connection* cn = nullptr;
    int processed = 0;
    char* user_agent = nullptr;
    char* referer = nullptr;
    char* from = nullptr;
    char* authorization = nullptr;
    char* cookie = nullptr;
    char* host = nullptr;
    char* in_content_type = nullptr;
    char* in_content_length = nullptr;
    char* origin = nullptr;
    char* requested_with = nullptr;
    long entity_length = 0;
    long entity_nread = 0;
    char entity_path[1024] = {};
    char* connection_hdr = nullptr;
    char* ims_s = nullptr;
    char path[1024] = {};
    char path_translated[1024] = {};
    char path_args[1024] = {};
    const char* content_type = nullptr;
    int num_content = -1;
    int class_ = 0;
    long content_length = -1;
    time_t last_modified = 0;
    time_t ims = 0;
    char location[1100] = {};
    const char* status_line = nullptr;
    const char* error = nullptr;
    char* method_s = nullptr;
    char* url = nullptr;
    char* args = nullptr;
    int args_len = 0;  // of args once split into NUL-separated decoded pairs
    char* version = nullptr;
    int protocol_major = 0;
    int protocol_minor = 0;
    int method = 0;
    int status = 0;
    struct stat finfo {};
    char newloc[1024] = {};
    const char* allowedmethods = nullptr;
    int root = 1;
    int type_flag = 0;
    int digest_stale = 0;           // a 401 asks the client to retry with a fresh nonce
    const char* refusal = nullptr;  // a 403 page's own sentence
    bool entity_dropped = false;    // a POST entity read and thrown away, never stored
};

struct connection {
    int no = 0;
    request* r = nullptr;
    int state = HC_FREE;
    int fd = -1;
    int rfd = -1;
    sockaddr_in peer{};
    char ip[46] = {};
    clock_t start_clock_ticks = 0;
    clock_t head_clock_ticks = 0;  // first byte of the head or entity still in progress
    pool* input = nullptr;
    pool* output = nullptr;
    int assbackwards = 1;
    int keepalive = 0;
    int action = 0;
    connection* next = nullptr;
    unsigned long nread = 0;
    unsigned long nwritten = 0;
    long left = 0;
    int logged = 0;
    int logc_flg = 0;
    sockaddr_in6 peer6{};
    int sock_type = 0;
    int phase = 0;  // in-memory answer: 0 head, 1 body
    int send_failed = 0;
    clock_t accept_clock_ticks = 0;
    unsigned long long accept_seq = 0;  // order of acceptance: the oldest goes first
    // Who is at the other end, judged at accept: a short request's client may have closed,
    // and its socket lost its owner, by the time the request is read.
    int peer_kind = 0;  // a cs::PeerKind
};

struct server {
    int mastersock[4] = {-1, -1, -1, -1};
    int mastersockcount = 0;
    int port = 0;
    unsigned long naccepts = 0;
    unsigned long nhandled = 0;
};

struct tuning {
    int buf_size = 0;
    int input_buf_size = 0;
    int num_connections = 0;
    int timeout = 0;
    int accept_multi = 1;
};

// ---- settings ----

struct mime {
    int class_ = 0;
    std::string ext;
    std::string name;
};

// An address list; absent while the address check is off.
struct ClientLists {
    bool present = false;
    cs::ClientList list;
};

struct WebConfig {
    int dummy = 0;
    std::string sysroot;
    std::string edition;
    std::string charset = "ASCII";
    std::string charset_list = "ASCII,EUC-JP,GB2312,SJIS";
    int support_timeinfo = 0;
    int srvmaxnum = 0, grpmaxnum = 0, rscmaxnum = 0, monmaxnum = 0, hbrmaxnum = 0, nprmaxnum = 0;
    int core_limit = 0;
    std::string islite;
    std::string logc_file_path, logc_file_name, download_content;
    std::string pid_filename;
    int vuvadi_use = 1;
    int update_method = 0;
    int cluster_object_num = 0;
    int permit_mobile = 0;
    int client_min_timeout_s = 0;
    int max_search_thread = 0, max_thread_time = 0, max_thread_wait = 0;
    int get_clusterinfo_timeout = 0, clm_client_resp_timeout = 0;
    int refreshnum = 10;
    int socket_bufsize = 131072;
    int adjustratio = 2, networkratio = 6;
    int logc_timeout_getfile = 600, logc_timeout_process = 10;
    std::string serverroot, rootdir, htmldir, imagedir, scriptdir, default_uri;
    std::string mobile_admin_name, mobile_user_name;
    int selfport = 29003;
    int input_bufsize = 2048, output_bufsize = 12288, maxclient = 64, maxobjectsize = 2108;
    int timeout = 300, watchtimeout = 5, wm_timeout = 0;
    long entity_limit = 64L << 20;
    int head_timeout = 30;
    std::vector<mime> mimes;
    int security_check = 0;
    ClientLists full, readonly;
    int server_interval = 0, timeoutratio = 500, num_alertlog = 300;
    int log_level = 4, log_size = 1;
    int refresh_interval = 5, retry_interval = 15, md_menu_check = 1, operate_timeout = 0;
    int read_timeout_flag = 0;
};

// Passwords, re-read per check; `set` tells an absent key from an empty one.
struct Secret {
    bool set = false;
    std::string value;
};
struct Passwords {
    Secret admin, user, mobile_admin, mobile_user;
};

extern WebConfig g_conf;
extern Passwords g_passwd;
extern int g_lib_flag;

int config();
int config_passwd();
int get_dynamic_config();
int config_read_with(bool (*body)());  // the configuration and policy loaded around body

// ---- trust without a password, and our own names (trust.cpp) ----

int trust_settings();
void log_trust_at_start();
bool host_names_this_server(const char* host);
bool trusted_without_password(const request* r);
extern const char* kNoPasswordRefusal;
int md5_hex(const void* data, size_t len, char out[33]);

// ---- process frame (reviv.cpp) ----

extern std::atomic<int> isService;
extern std::atomic<clock_t> current_clock_ticks;
extern time_t cur_time;
// Written by the main thread, read by the collection and search threads.
extern std::atomic<int> g_max_connect_timeout_ms;
extern std::atomic<int> g_hb_timeout;  // the cluster heartbeat time-out in ms, as last read
extern int g_alert_init_flag;
extern LOGLIB_OBJ* g_weblog;
extern int g_inet_type;
extern std::mutex init_mutex;  // API client binding, ratio and configuration reads
extern int g_root, final_g_root;

void web_log(LOGLIB_OBJ* handle, int level, int eventid, const char* file, int line,
             const char* func, const char* format, ...) __attribute__((format(printf, 7, 8)));
#define WLOG(level, ...) web_log(g_weblog, level, 0, __FILE__, __LINE__, __func__, __VA_ARGS__)

int get_hostname(char* buf, int size);
int mkdir_path(const char* path);
const char* change_fake_ipv4(const char* text);
int api_client_init(const char* type);
int api_client_term(const char* type);
int vuvadi_shmcm_getratio(int* ratio, int* period);
clock_t mox_times();
int webmc_main(int argc, char** argv);

// ---- transport (webman.cpp) ----

extern tuning g_tuning;
extern connection* connections;
int ConnectionConfig();
int ServerInit(server* s);
void ServerClose(server* s);
void accept_connection(server* s, fd_set* rfds);
void read_connection(connection* cn);
void write_connection(connection* cn);
void cleanup_connections();
void close_connection(connection* cn);
pool* new_pool(int size);
void init_pool(pool* p);
int renew_pool(pool* p, int size);
int Check_Js_file_size(request* r);

// ---- requests and replies (request.cpp) ----

struct HeadScan {
    int state;
    int assbackwards;
    size_t used;  // bytes consumed, up to the one that completed the head
    bool nul;
};
HeadScan scan_head(const char* data, size_t len, int state, int assbackwards);
char* get_line(pool* p);
int put_string(pool* p, const char* s);
void vuvadi_init_request(request* r);
int vuvadi_process_headers(request* r);
int process_request(request* r);
int process_path(request* r);
int vuvadi_prepare_reply(request* r);
time_t timerfc(const char* s);
char* rfctime(time_t t, char* buf);
int unescape_url(const char* from, char* to);
int escape_url(const char* from, char* to, size_t size);
int get_mime_type(request* r, const char* name);
int check_path(char* path, size_t size);
std::string reply_host(const request* r);
bool same_site(const request* r);

// ---- access control (access.cpp) ----

int address_check(request* r);
int check_passwd(request* r);
int check_mobile_passwd(request* r);
struct digestd {
    char username[128];
    char realm[128];
    char nonce[128];
    char uri[1024];
    char response[128];
};
int analysis_auth(const char* text, digestd* d);
int calculate_MD5(const char* text, char out[33]);
std::string digest_new_nonce();

// ---- dispatcher (dispatch.cpp) and parameters (util.cpp) ----

void process_command(request* r);
int entity_rights(request* r);  // 0 when a POST's entity may be taken, or the status
bool needs_no_address_check(const char* name);
int dispatch_name_count();
// Cuts the arguments of a URL (len bytes and a NUL) at every "&" and decodes each name and
// value on its own, in place: the pairs are then joined by NUL bytes. The new length, or
// -1 for a malformed escape, an escaped NUL, or a name holding "=".
int split_arguments(char* text, int len);
// A value of the split argument text, found by its name without regard to case.
char* getparameter(char* text, int len, const char* name);
int parametermaxlen(const char* name);

struct KEYPAIR {
    std::string strKey;
    std::string strValue;
};
using PARAMLIST = std::vector<KEYPAIR>;
int getHttpParam(request* r, PARAMLIST* list);
int getGetParameter(const char* text, PARAMLIST* list);
int getPostParameter(const char* path, PARAMLIST* list);
int addParamPair(PARAMLIST* list, const char* name, const char* value);
const char* getParamVal(const PARAMLIST* list, const char* name);
void freeParamList(PARAMLIST* list);
