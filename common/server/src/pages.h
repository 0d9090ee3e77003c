// The answers behind the cluster pages: the shared status readers, the cluster tree, the
// client settings answers with the polling thread, the group and cluster pages and the
// operator actions. Each answer reads the local API server through libmoxapicl and
// writes its "Key=value" lines through the bounded writer of answer.h.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "moxapi.h"
#include "webmc.h"

// A fixed-width text field of an API record, never read past its width: records come
// from another process and need not carry their terminator.
template <size_t N>
std::string fld(const char (&a)[N]) {
    return std::string(a, strnlen(a, N));
}

constexpr int kNameSize = sizeof(MOX_NAME);

// An API connection that is closed on every path.
struct ApiConnection {
    void* h = nullptr;
    ApiConnection() = default;
    ApiConnection(const ApiConnection&) = delete;
    ApiConnection& operator=(const ApiConnection&) = delete;
    ~ApiConnection() { close(); }
    void close();
};

// printf into a string, for lines that must be counted before they are written.
void appendf(std::string& s, const char* format, ...) __attribute__((format(printf, 2, 3)));

// ---- shared status readers ----

struct MOX_WM_SRVMAININFO {
    char name[256];
    uint32_t stat;
    int vmserverflag;
};

struct MOX_WM_NAME_COMMENT_STAT {
    char name[256];
    char comment[256];
    uint32_t* lpstatlist;
};

// A list table with its state blocks: `g_srvmaxnum` words behind every entry.
struct NameStatTable {
    std::vector<MOX_WM_NAME_COMMENT_STAT> rows;
    std::vector<uint32_t> words;
    explicit NameStatTable(int entries);
};

int get_csrv(const char* grpname, char* out_server);
int get_srvlist_info(void* handle, MOX_WM_SRVMAININFO* table, int* count);
int get_grplist_info(void* handle, MOX_WM_NAME_COMMENT_STAT* table, int* count);
int get_monlist_info(void* handle, MOX_WM_NAME_COMMENT_STAT* table, int* count);

// A size query followed by the read into a zeroed buffer of that size; 0 or the API code.
// The callable is (void* buf, int* size).
template <typename Read>
int read_sized(std::vector<char>& buf, Read read) {
    int size = 0;
    int rc = read(nullptr, &size);
    if (rc != 0 && rc != 0x1000006) return rc;
    if (size <= 0) return -1;
    buf.assign(static_cast<size_t>(size), 0);
    return read(buf.data(), &size);
}

// ---- cluster tree ----

class Answer;
int kestravion_tree(request* r, char* args, int len, char* out, int room);
int get_server_socket_ip(char* out, int sock);
int check_tree_stat(const char* host);

// ---- settings answers, polling, edition ----

extern std::atomic<int> g_treestat_flag;
// The version management clients are told, in settings answers and registry notices alike.
inline constexpr char kClmVersion[] = "DivovadEvorIda3.3.0_Linux";
// Ticks of the main loop's last select() that reported activity: the polling pause reads
// it (current_clock_ticks also moves on idle time-outs, for the head time-outs).
extern std::atomic<clock_t> last_activity_ticks;
int get_config_info(request* r, char* args, int len, char* out, int room);
int get_clm_conf(request* r, char* args, int len, char* out, int room);
int get_polling_status(request* r, char* args, int len, char* out, int room);
int create_jnlp_file(request* r, char* args, int len, char* out, int room);
void MakeMDMenu(int tree_error_code, int* start, int* stop);
void adjust_client_timeout(clock_t elapsed_ticks);
int get_connect_timeout_adjustment();
std::string charset_list_value(const std::string& configured);
int AlertTimeArrive();
void polling_join();
void init_current_edition();
int is_mirror_edition();

// ---- groups ----

int group_list(request* r, char* args, int len, char* out, int room);
int group_property(request* r, char* args, int len, char* out, int room);
int group_start(request* r, char* args, int len, char* out, int room);
int group_stop(request* r, char* args, int len, char* out, int room);
int group_move(request* r, char* args, int len, char* out, int room);
int group_migration(request* r, char* args, int len, char* out, int room);

// ---- resources and monitors ----

int resouce_property(request* r, char* args, int len, char* out, int room);
int monitor_list(request* r, char* args, int len, char* out, int room);
int monitor_property(request* r, char* args, int len, char* out, int room);

// ---- heartbeats and network partitions ----

int ic_property(request* r, char* args, int len, char* out, int room);
int getnpproperty(request* r, char* args, int len, char* out, int room, const char* type);
int getnpdevinfo(void* handle, const char* server, const char* name, MOX_DEV_INFO* dev, int size);

// ---- servers ----

int server_list(request* r, char* args, int len, char* out, int room);
int server_property(request* r, char* args, int len, char* out, int room);
int server_action(request* r, char* args, int len, char* out, int room, uint32_t opt);
int adjust_cpu_clock(request* r, char* args, int len, char* out, int room);
int make_srvaddinfo_js(std::string& text, void* handle, const char* server);

// ---- alert views and time information ----

char* delete_lr(char* text);
int get_alertlog(request* r, char* args, int len, char* out, int room);
int select_alertlog(request* r, char* args, int len, char* out, int room);
int FilterAlertbyCount(request* r, char* args, int len, char* out, int room);
int alert_time_info(request* r, char* args, int len, char* out, int room);
int alert_time_info_clear(request* r, char* args, int len, char* out, int room);

// ---- cluster ----

int cluster_property(request* r, char* args, int len, char* out, int room);
int cluster_action(request* r, char* args, int len, char* out, int room, uint32_t opt);

// ---- operator actions ----

int cluster_up_action(request* r, char* args, int len, char* out, int room, uint32_t opt);
int server_up_action(request* r, char* args, int len, char* out, int room, uint32_t opt);
int mirror_disk_agent_action(request* r, char* args, int len, char* out, int room, int opt);
int monitor_action(request* r, char* args, int len, char* out, int room, int action, int all);
int resource_action(request* r, char* args, int len, char* out, int room, int opt);
int service_action(request* r, char* args, int len, char* out, int room, int opt);

// The subsystem's answer trace: the length, then the text in pieces of 441 characters.
void trace_answer(const char* name, const char* text, int len);
