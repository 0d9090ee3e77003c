// The common way every operation on an open handle runs: entry checks, one request on one
// connection with the status and result of each outcome, the cancellation test point and
// clean-up, the background start and the forms over every connection of a handle.
#pragma once

#include <cstddef>
#include <cstdint>

#include "trncl_int.h"

// Entry checks of every operation: 0, 2 (not initialised) or 1 (null handle).
int trncl_op_check(void* phdl, const char* func);

// Cancellation held back for the rest of the operation (deferred, disabled).
void trncl_op_nocancel();
// The test point after a successful join: a pending cancellation of the operation's
// thread is acted on here, then it is held back again.
void trncl_op_testcancel();

// Progress is read by other threads while the worker writes it.
void trncl_set_progress(PTRNCL_CONNECTION_INFO pcn, double value);
double trncl_get_progress(PTRNCL_CONNECTION_INFO pcn);
// A transfer's progress raised by the bytes of one more chunk, never past 90: closing,
// unpacking and the last answers still follow, and a caller that waits for 100 must not
// take the transfer for ended while its thread still uses the connection. With the bytes
// per percent truncated, the sum alone passes 90, and 100 for an archive under 180 bytes.
void trncl_add_progress(PTRNCL_CONNECTION_INFO pcn, double percent);

// The operation thread of a connection, stored and cleared under procctlmutex so that a
// thread which ends at once can never have its id stored after it cleared it.
void trncl_clear_optid(PTRNCL_CONNECTION_INFO pcn);
// Stores tid as the connection's operation thread, for an operation its caller runs itself:
// a cancel then waits for it as for a worker.
void trncl_set_optid(PTRNCL_CONNECTION_INFO pcn, pthread_t tid);
// A transfer worker's last step: clears tdinfo.tid when it still names the calling thread
// (a caller that saw the final progress may already have started the next operation).
void trncl_release_optid(PTRNCL_CONNECTION_INFO pcn);

// Work of the clean-up handlers: stops a communication thread still recorded, frees the
// packets; transfers also clear the operation thread.
void trncl_op_cleanup(PTRNCL_CONNECTION_INFO pcn, bool transfer);

// Clean-up handlers registered around an operation's worker: one for the plain requests,
// one for the three transfer workers.
void trncl_op_plain_cleanup(void* pcn);
void trncl_op_transfer_cleanup(void* pcn);

// One request on one connection.
struct TrnclRequest {
    const char* op;  // operation name in log lines
    int code;        // request code; the reply must be code + 1
    bool ex;         // "l_trnsv" magic
    int seq;
    unsigned int allsize;  // header fields
    unsigned int size;
    const void* payload;  // paylen bytes after the header, converted by code
    size_t paylen;
    int wait;                // reply wait in seconds; 0 none
    bool testcancel;         // test point after the join
    int thread_fail_status;  // status when the communication thread cannot start
    int thread_fail_ret;
    bool accept_notdata;  // reply status 1 is not a failure (collection)
    size_t min_reply;     // payload bytes the reply must carry to be read (status 0)
    bool reuse_packet;    // comm.preq already holds a packet of the right size
};

// Builds the packet (unless reuse_packet), exchanges it, checks the reply code and status
// and converts the reply payload. On 0 the reply is in comm.pres (status 0, or 1 when
// accepted). Sets pcn->status for every failure and logs it.
int trncl_op_request(PTRNCL_CONNECTION_INFO pcn, const TrnclRequest& rq);
// The two ends of trncl_op_request around the exchange, for a form that sends on every
// connection before it awaits the first reply: the packet built into comm.preq (0, or
// TRNCL_RET_FAIL_MALLOC), and the exchange's outcome checked and folded.
int trncl_op_prepare(PTRNCL_CONNECTION_INFO pcn, const TrnclRequest& rq);
int trncl_op_finish(PTRNCL_CONNECTION_INFO pcn, const TrnclRequest& rq, TrnclExchange xr,
                    int thret);

// Reply of the last request.
inline const TRANS_PACKET_HEADER_INFO* trncl_op_reply(PTRNCL_CONNECTION_INFO pcn) {
    return static_cast<const TRANS_PACKET_HEADER_INFO*>(pcn->tdinfo.comm.pres);
}
inline const unsigned char* trncl_op_reply_data(PTRNCL_CONNECTION_INFO pcn) {
    return static_cast<const unsigned char*>(pcn->tdinfo.comm.pres) + TRANS_HEADER_SIZE;
}

typedef int (*TrnclOperation)(void* phdl);

// Thread body running a one-node operation; its result is the thread's exit value.
template <TrnclOperation op>
void* trncl_op_thread(void* pcn) {
    return reinterpret_cast<void*>(static_cast<intptr_t>(op(pcn)));
}

// Starts a one-node operation on one connection in a thread of its own (archive size,
// collection, delivery); progress 0.0, or -1.0 when it cannot start.
int trncl_op_background(void* phdl, const char* op, LPTRNCL_WORKER thread);
// The same on every connection of the handle.
int trncl_op_multi_background(void* phdl, const char* op, LPTRNCL_WORKER thread);
// Joins the background workers started on pcn: waits for one still running.
void trncl_join_background(PTRNCL_CONNECTION_INFO pcn);

// How a waiting form over every connection keeps and reports its threads.
enum class TrnclMulti {
    transfer,  // ids in a table and in tdinfo.tid (the worker clears the latter)
    delivery,  // as transfer; a start failure past the first connection counts as 7
    cancel,    // ids only in the table: trncl_cancel itself waits on tdinfo.tid
    plain,     // ids only in tdinfo.tid
    cleared,   // as plain, the whole thread area cleared first; failures logged per node
};
// Runs a one-node operation on every connection at once and joins them in list order.
int trncl_op_multi(void* phdl, const char* op, LPTRNCL_WORKER thread, TrnclMulti kind);

// Runs body as a one-node operation: entry checks, cancellation held back, cleanup
// registered as the thread's cancellation handler, status 0 and an empty exchange slot
// before body; packets freed and the exchange slot's thread cleared after it.
int trncl_op_run(void* phdl, const char* func, void (*cleanup)(void*),
                 int (*body)(PTRNCL_CONNECTION_INFO));

// A transfer worker (archive size, collection, delivery) around body: trncl_op_run, then
// progress 100.0 or -1.0, then its thread id released.
int trncl_transfer(void* phdl, const char* func, void (*cleanup)(void*),
                   int (*body)(PTRNCL_CONNECTION_INFO));

// One server's action request in two halves (trncl_command.cpp), so that a connect can send
// it right behind the hello and take its answer after the hello's.
struct TrnclSvrAsk {
    PTRNCL_CONNECTION_INFO pcn = nullptr;
    TrnclRequest rq{};
    TrnclPending pending;
    int ret = 0;
    bool sent = false;
};
void trncl_svraction_ask(TrnclSvrAsk& a, bool ahead);
int trncl_svraction_take(TrnclSvrAsk& a);
// A handle whose actions its connect asked (trncl_connect.cpp): true once, with the result
// trncl_multi_getsvraction gives; a disconnect forgets the handle.
bool trncl_svraction_answered(void* phdl, int* ret);
