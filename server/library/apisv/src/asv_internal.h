// Shared inside the server library: its settings, the connection slots, the workers' entry
// points and the small helpers every worker uses.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "apicom.h"
#include "apisv.h"
#include "asv_peer.h"
#include "cs_mac.h"
#include "moxapi.h"
#include "moxtrace.h"

#define ASV_TR(level, ...) trace2(level, __FILE__, __LINE__, __func__, __VA_ARGS__)
#define ASV_TR4(level, ...) trace4(level, __FILE__, __LINE__, __func__, __VA_ARGS__)

// Defaults of the settings that guard the workers against a peer (overridable in "apisv").
#define ASV_DEFAULT_RECV_MAXSIZE APICOM_DEFAULT_RECV_MAXSIZE
#define ASV_DEFAULT_RECV_TIMEOUT_MS 30000
// A connection without a request for this long gives its slot back (clients reconnect).
#define ASV_DEFAULT_IDLE_MS (5 * 60 * 1000)

// Settings read at start.
struct MOXAS_INFO {
    char myname[256];
    unsigned int myindex;
    unsigned int maxsv;
    unsigned int maxcon;
    char edition[16];
    char version[16];
    int loglevel;
    int logsize;
    uint16_t lstn;
    char szlstn[16];
    int psize;
    unsigned int tout;
    int termtout;
    unsigned int reserve1;
};

struct AsvSettings {
    MOXAS_INFO info{};
    APICOM_RECV_LIMITS limits{ASV_DEFAULT_RECV_MAXSIZE, ASV_DEFAULT_RECV_TIMEOUT_MS};
    AllowList allow;
    AllowList servers;  // loopback and the servers' addresses: the peers of privileged codes
    int idle_ms = ASV_DEFAULT_IDLE_MS;
    // The cluster key file (read again when it changes): a server's requests prove root
    // with it; without one, by their source port. Named but unusable: no request of a
    // server proves anything.
    std::shared_ptr<cs::KeyFile> key;
};

enum : int {
    ASV_SLOT_FREE = 0,
    ASV_SLOT_LISTEN = 1,
    ASV_SLOT_WORKER = 2,
    ASV_SLOT_BREAK = 3,
    ASV_SLOT_STALE = 4,
};

// One connection slot.
struct MOXAS_SOCKETS {
    int index;
    int sock;
    int type;
    int size;
    void* pdata;
    char ipaddr[46];
    int peerclass;    // 1 loopback or a server, 2 a client admitted by the allow-list only
    bool must_prove;  // a server's connection: each request proves root with the key
};

// Reads the settings through the configuration library; 0 or AS_ERROR_XML.
int asv_read_settings(AsvSettings& s);

// Starts and stops the server with given settings (apisv_init/apisv_term around them).
int asv_start(const AsvSettings& s, PAPISVCALLBACK callback);
int asv_stop();

// ---- workers

// A worker answers one request: it may change the request buffer (in-place conversion),
// allocates the reply (76 + payload bytes) and returns 0, or a failure code.
using AsvWorkerFn = int (*)(void* req, void** reply, int* replysize, int convert,
                            const MOXAS_SOCKETS* conn);

struct AsvWorker {
    int32_t code;
    const char* name;
};

void init_workers(PAPISVCALLBACK callback, unsigned int myindex);
// The worker of a request code, or null when the code is not served.
const AsvWorker* find_worker(int32_t code);
int run_worker(const AsvWorker& w, void* req, void** reply, int* replysize, int convert,
               const MOXAS_SOCKETS* conn);

// Status workers (derived replies).
int asv_status_worker(int32_t code, void* req, void** reply, int* replysize, int convert);

// ---- helpers for workers

void make_hdr(int32_t code, int32_t status, int size, MOXAPI_HDR* hdr);

// Calls the host's callback; the output is owned by the returned object.
struct CallbackOut {
    void* data = nullptr;
    int size = 0;
    CallbackOut() = default;
    CallbackOut(const CallbackOut&) = delete;
    CallbackOut& operator=(const CallbackOut&) = delete;
    ~CallbackOut() { std::free(data); }
    const uint8_t* bytes() const { return static_cast<const uint8_t*>(data); }
    size_t length() const { return data != nullptr && size > 0 ? static_cast<size_t>(size) : 0; }
};
int call_callback(int code, void* in, int insize, CallbackOut& out);

unsigned int worker_myindex();

// Payload of a received request (network-order header) and its size.
uint8_t* req_payload(void* req);
uint32_t req_payload_size(const void* req);

// Allocates a zero-filled reply with its header (host order); null when out of memory.
uint8_t* new_reply(int32_t code, int32_t status, size_t payload);

// A 32-bit field at any offset of a payload, as it lies in memory (no alignment needed).
inline uint32_t load32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

inline void store32(uint8_t* p, uint32_t v) {
    std::memcpy(p, &v, 4);
}

// A text field of at most `width` bytes inside a payload of `avail` bytes, always terminated.
std::string bounded_text(const uint8_t* p, size_t width, size_t avail);
