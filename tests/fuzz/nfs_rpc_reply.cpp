// What an NFS or mount server answers the NFS monitor, read as its client reads it. First
// byte: 0 a stream's bytes gathered into a record from fragments (fed in chunks of the
// second byte's size plus one), then read as the reply; 1 the bytes as one datagram. The
// reply's transaction id is the first word of the bytes, so most inputs are taken as the
// answer. Third byte: the results read, an export list or a mount reply of file-handle
// version 0 to 3; whatever was decoded is freed.
#include "nfsw_rpcmsg.h"
#include "nfsw_xdr.h"

#include <arpa/inet.h>

#include <cstring>
#include <string>

#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::span<const uint8_t> in(data, size);
    const bool stream = fuzz::take_byte(in) % 2 == 0;
    const std::size_t chunk = static_cast<std::size_t>(fuzz::take_byte(in)) + 1;
    const uint8_t results = fuzz::take_byte(in) % 5;
    const std::span<const char> bytes(reinterpret_cast<const char*>(in.data()), in.size());
    std::string message;
    if (stream) {
        nfsrpc::RecordReader reader;
        auto state = nfsrpc::RecordReader::State::more;
        for (std::size_t at = 0; at < bytes.size() && state == nfsrpc::RecordReader::State::more;) {
            const auto piece = bytes.subspan(at, std::min(chunk, bytes.size() - at));
            std::size_t used = 0;
            state = reader.feed(piece, &used);
            if (used > piece.size()) __builtin_trap();
            at += used;
            if (state == nfsrpc::RecordReader::State::more && used != piece.size())
                __builtin_trap();
        }
        if (reader.record().size() > nfsrpc::kMaxRecord) __builtin_trap();
        if (state != nfsrpc::RecordReader::State::done) return 0;
        message = reader.record();
    } else {
        message.assign(bytes.data(), bytes.size());
    }
    uint32_t xid = 0;
    if (message.size() >= sizeof xid) std::memcpy(&xid, message.data(), sizeof xid);
    xid = ntohl(xid);
    struct rpc_err err {};
    bool mine = false;
    if (results == 0) {
        exports list = nullptr;
        if (nfsrpc::decode_reply(message, xid, reinterpret_cast<xdrproc_t>(xdr_exports), &list,
                                 &err, &mine) == RPC_SUCCESS)
            for (const exportnode* n = list; n != nullptr; n = n->ex_next)
                if (n->ex_dir == nullptr || std::strlen(n->ex_dir) > MNTPATHLEN) __builtin_trap();
        xdr_free(reinterpret_cast<xdrproc_t>(xdr_exports), reinterpret_cast<char*>(&list));
    } else {
        fhstatus f{};
        f.version = results - 1u;
        if (nfsrpc::decode_reply(message, xid, reinterpret_cast<xdrproc_t>(xdr_fhstatus), &f, &err,
                                 &mine) == RPC_SUCCESS &&
            f.fhs_status == 0 && f.fh_len > FHSIZE3)
            __builtin_trap();
    }
    if (message.size() >= 4 && !mine) __builtin_trap();
    return 0;
}
