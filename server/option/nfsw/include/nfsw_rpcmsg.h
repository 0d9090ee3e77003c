// The messages of one RPC exchange, apart from any socket: the call encoded with its
// credentials, the reply read back to its status and results, and the record marking of a
// stream transport gathered into whole records. The monitor's client owns its sockets
// and its waits (so that every call keeps its deadline and ends at a stop); what comes
// from the server goes through these readers only.
#pragma once

#include <rpc/rpc.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace nfsrpc {

// More than any export list or mount reply the monitor reads; a server that announces a
// larger record is refused, not waited for.
constexpr std::size_t kMaxRecord = 1 << 20;

// Gathers one record from the fragments of a stream transport.
class RecordReader {
  public:
    enum class State { more, done, too_long };
    // Takes the bytes that arrived; `used` is how many of them belong to the record.
    State feed(std::span<const char> in, std::size_t* used);
    const std::string& record() const { return record_; }

  private:
    unsigned char head_[4] = {};
    std::size_t head_got_ = 0;
    std::size_t frag_left_ = 0;
    bool last_ = false;
    bool done_ = false;
    std::string record_;
};

// The call message: header, credentials and verifier of `auth`, then the arguments.
// False when they do not fit the message's limit.
bool encode_call(std::string* out, uint32_t xid, uint32_t prog, uint32_t vers, uint32_t proc,
                 AUTH* auth, xdrproc_t args, void* argp);

// Reads a reply. `mine` is false for a message that is no reply to `xid` (a late answer
// to an earlier datagram): nothing else is read then. Otherwise the reply's status as the
// library reports it, with the results decoded into `resp` when it is RPC_SUCCESS; the
// caller frees them with xdr_free whatever came back.
enum clnt_stat decode_reply(std::string_view bytes, uint32_t xid, xdrproc_t results, void* resp,
                            struct rpc_err* err, bool* mine);

}  // namespace nfsrpc
