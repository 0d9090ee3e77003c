// Message layer of the cluster API, shared by the client and server libraries: whole
// messages over a TCP socket, and the names of request and reply codes for traces.
//
// Results are small codes (APICOM_* of moxapi.h); each library adds its own family base
// (0x1000000 client, 0x2000000 server) through the `base` argument, so both libraries
// report in their own family while sharing one implementation.
#pragma once

#include <cstddef>
#include <cstdint>

#include "moxapi.h"

#define APICOM_SZCODE_LEN 64

// Limits a receiver puts on a message. A started message must be complete within
// `timeout_ms` (0: no limit); a payload above `max_payload` is refused unread.
// What both ends accept of one message unless "/root/apisv/recv/maxsize" says otherwise.
#define APICOM_DEFAULT_RECV_MAXSIZE (4u << 20)

struct APICOM_RECV_LIMITS {
    uint32_t max_payload;
    int timeout_ms;
    // Called at least once a second while a message's bytes are awaited (a client's
    // interconnect watch, which may shut the socket down).
    void (*each_second)() = nullptr;
};

// Writes the name of a request or reply code ("GRP_START", "RES_GRP_START", or
// "unknown CMD=0x..") into buf (APICOM_SZCODE_LEN bytes) and returns buf.
char* make_szcode(int32_t code, char* buf);

// Short host name (cut at the first ".") into a 256-byte buffer; 0 or base + 0x1.
int get_hostname(char* name, int base);

int tcp_send(int sock, const void* data, size_t size, int base);
// With a deadline (CLOCK_MONOTONIC milliseconds, 0 none): base + 0xd when it passes.
int tcp_recv(int sock, void* data, size_t size, int base, int64_t deadline_ms = 0,
             void (*each_second)() = nullptr);

// Sends one whole message (header and payload in network byte order).
int send_data(int sock, const void* msg, size_t size, int base);
// Receives one whole message into a buffer allocated with malloc (the caller frees it);
// *size becomes 76 + payload. On failure *msg is null and *size 0. Besides the codes of
// the message layer: base + 0xb for a payload above the limit, base + 0xd on time-out.
int recv_data(int sock, void** msg, size_t* size, int base,
              const APICOM_RECV_LIMITS* limits = nullptr);

// Monotonic clock in milliseconds, for deadlines.
int64_t apicom_now_ms();

// Message conversion with the traces of the message layer ("invalid parameter.",
// "invalid CMD=%#x."). The server never calls api_ntoh, the client never api_hton.
void api_hton(void* msg);
void api_ntoh(void* msg);
void param_hton(void* msg, uint32_t type);
void param_ntoh(void* msg, uint32_t type);
