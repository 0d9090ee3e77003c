// The web manager's client of the local mirror agent: one loopback connection per
// exchange, every exchange of a page within the page's time budget (the agent time-out),
// and results received whole into a fixed buffer or refused.
#pragma once

#include <ctime>
#include <string>
#include <vector>

#include "agt_web.h"

constexpr int WM_BUF_SIZE = AGT_MAX_DATA;  // request and result buffer of one exchange

// Codes of an exchange: no connection to the agent (or a reset), budget used up or a wait
// timed out, any other failure of a send or receive.
enum { WM_NO_AGENT = -2, WM_TIMEOUT = -3, WM_FAILED = -4 };

struct WM_TIME_RECORD {
    int init = 0;
    clock_t start_clock_ticks = 0;
    clock_t rest_clock_ticks = 0;
};

extern std::vector<std::string> g_wm_agents;  // cluster servers in enumeration order
extern int g_server_count;
extern int g_wm_agent_port;
extern int g_init_agent;
extern WM_TIME_RECORD g_wm_time_record;

int init_agent();
int get_all_agents(std::vector<std::string>& agents, int* n);

// The agent time-out of this moment: the configured seconds times the cluster's ratio,
// held within 1 to 999 seconds.
int agent_timeout_seconds();
void clear_time_record(WM_TIME_RECORD* record);
int set_and_check_timeout(WM_TIME_RECORD* record, int timeout);
// Starts a page's budget: 0 or the check's code.
int start_page_budget();

void make_request_header(AGENT_REQUEST* preq, int data_size, int result_size, int req_no);
int connect_agent(const char* server, int port);
void disconnect_agent(int s);
int send_message(int s, const char* buf, int len, int flags, long ticks);
int recv_message(int s, char* buf, int len, int flags, long ticks);
int send_request(int s, const char* request, int size);
// Receives one result into `buf` (WM_BUF_SIZE bytes). `*size` enters as the length asked
// for and returns as the result's own length; a length below the header or beyond the
// buffer is refused before anything more is read.
int recv_response(int s, char* buf, int* size);
// One exchange: `buf` holds the request on entry and the result on return.
int send_req_and_recv_res(char* send_buf, int send_len, char* recv_buf, int* recv_len);
