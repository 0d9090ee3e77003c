// Cluster descriptions shared by the cluster search, the property exchange between web
// managers and the client registry: the cluster record and its answer lines, the query of
// one cluster (the local one through the API client, any other over HTTP from its web
// manager), the server's own addresses that tell the two apart, and the stop handle that
// lets a thread waiting on a peer be woken and ended without being cancelled.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "webmc.h"

class Answer;

struct SERVER_INFO {
    std::string srvName;
    uint32_t srvStatus = 0;
    std::string srvOSType, srvProduct, srvVersion, srvIP, srvPort;
};

struct CLUSTER_INFO {
    std::string moxName;
    uint32_t moxStatus = 9;
    std::string moxIP = "127.0.0.1";
    std::string moxPort = "29003";
    std::string moxComment;
    int moxSrvCount = -1;
    std::vector<SERVER_INFO> moxServerArray;
};

// Field widths of the records (characters, the terminator not counted).
enum : size_t {
    kNameWidth = 255,
    kIpWidth = 45,
    kPortWidth = 255,
    kVersionWidth = 15,
    kSrvIpWidth = 459,
    kSessionWidth = 1023,
};

// Search and exchange result codes.
enum : int {
    kSearchRunning = 0x10000001,
    kNoSession = 0x10000002,
    kBadRange = 0x10000003,
    kNoIpv6 = 0x10000004,
    kNoIpv4 = 0x10000005,
    kMulticast = 0x10000006,
};

// Whether a record names a cluster ("" and " " do not).
bool has_cluster_name(const CLUSTER_INFO& c);

// A thread's stop request: the flag is checked between steps; the socket in use is shut
// down so that a connect or a receive in progress returns at once.
class ProbeStop {
  public:
    bool stopped() const { return stop_.load(); }
    void reset() { stop_ = false; }
    void request_stop();
    // The socket in use (-1 none); closing goes through here so that a stop never shuts
    // down a descriptor number that was reused.
    void set_socket(int fd);
    void close_socket();

  private:
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    int sock_ = -1;
};

// ---- queries ----

int GetClusterInfo(const char* ip, const char* port, CLUSTER_INFO* rec, ProbeStop* stop);
int GetDovovezAraperty(CLUSTER_INFO* rec, int quiet);
int GetRemoteClusterInfo(CLUSTER_INFO* rec, ProbeStop* stop);
int connect_cluster_server(const char* ip, const char* port, ProbeStop* stop);
int recv_http_entity(int sock, char* buf, int* len);
int AnalyzeClusterInfo(const char* text, CLUSTER_INFO* rec);
int StrGetLine(const char* text, std::string* line, size_t* pos);

// ---- own addresses ----

void GetClusterIps();
int get_local_host_ip(std::string* list);
int isHostIP(const char* ip);
int changIP2form(const char* text, std::string* out);
int CheckIPv6Class(const unsigned char addr[16]);
int GetIPHostAddr(const char* text, int type, uint64_t* number, unsigned char* addr16);

// ---- answer lines ----

void cluster_line(std::string& out, int index, const CLUSTER_INFO& c, bool with_comment);
void server_line(std::string& out, int index, const SERVER_INFO& s);

// ---- refresh of one known cluster (the list request of the property exchange) ----

struct UPDATE_LIST {
    std::string strPort, strMgrIP, strMoxName;
    std::string pstrPubIP;
    bool has_pub = false;
    int updateMethod = 0;
    std::atomic<int> endUpdate{0};
    ProbeStop stop;
    CLUSTER_INFO clusterInfo;
};
void UpdateClustersTh(UPDATE_LIST* entry);

// ---- handlers and shutdown ----

int search_cluster(request* r, char* args, int len, char* out, int room);
int cluster_result(request* r, char* args, int len, char* out, int room);
int get_cluster_property(request* r, char* args, int len, char* out, int room, int mode);
int manual_search_row(request* r, char* args, int len, char* out, int room);
void cancelAllClusterSearch();

// The poll limit and probe limit read the time-out ratio; seconds.
long search_ticks_per_second();
