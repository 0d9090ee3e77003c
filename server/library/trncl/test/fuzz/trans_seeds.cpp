// Seeds of the transaction targets: packets and node lists from the client library's packet
// builder and byte-order table, for both the client's and the server's readers.
#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "seed_writer.h"
#include "trncl_int.h"

namespace seeds {

namespace {

// The size goes into the header as given and is not tied to a payload, so a seed can claim more
// than it carries. The header is converted as the last step, because conversion changes it in
// place. conv selects the request or the reply layout.
Bytes trans_header(int code, uint32_t size, int conv, bool ex = false) {
    TRANS_PACKET_HEADER_INFO h;
    if (ex)
        trncl_make_packet_ex(&h, code, 1, 0, size, size);
    else
        trncl_make_packet(&h, code, 1, 0, size, size);
    trncl_conv_byteorder(&h, conv);
    Bytes b;
    append(b, h);
    return b;
}

Bytes node_list() {
    TRANS_RES_NODE_INFO head{2, 0};
    trncl_conv_byteorder(&head, TRNCL_CONV_INFO_NODE);
    Bytes b;
    append(b, head);
    for (int n = 0; n < 2; ++n) {
        TRANS_NODE_INFO node{};
        std::snprintf(node.szhost, sizeof node.szhost, "server%d", n + 1);
        node.npriority = n;
        // The size of the addresses that follow this node: one entry for the first and two for the
        // second. It must be set before the conversion, which rewrites the field.
        node.nsize = (n + 1) * static_cast<int32_t>(sizeof(TRANS_NODE_LAN_INFO));
        trncl_conv_byteorder(&node, TRNCL_CONV_NODEINFO);
        append(b, node);
        for (int k = 0; k <= n; ++k) {
            TRANS_NODE_LAN_INFO lan{};
            lan.npriority = k;
            std::snprintf(lan.szip, sizeof lan.szip, "198.18.%d.%d", k, n + 1);
            trncl_conv_byteorder(&lan, TRNCL_CONV_LAN_NODEINFO);
            append(b, lan);
        }
    }
    return b;
}

}  // namespace

void trans_seeds() {
    std::strcpy(gtrnclpol.version, "1.0");
    // Client side: replies (selector 0: stream; odd selectors: node list and capacity).
    const Bytes list = node_list();
    // An even selector picks the stream reader, and 0 also sets its piece size to 1 + 0 % 64, so
    // the payload arrives one byte at a time.
    Bytes reply{0};
    Bytes h = trans_header(TRANS_RES_GET_NODELIST, static_cast<uint32_t>(list.size()),
                           TRNCL_CONV_RES_HEAD);
    reply.insert(reply.end(), h.begin(), h.end());
    reply.insert(reply.end(), list.begin(), list.end());
    put("trncl_reply", "nodelist_reply", reply);
    Bytes cut = reply;
    // The header still states the full list size, so the reader runs out of input 10 bytes early.
    cut.resize(cut.size() - 10);
    put("trncl_reply", "nodelist_reply_cut", cut);
    Bytes big{0};
    // Header only: the claimed 500001 bytes do not follow.
    h = trans_header(TRANS_RES_GET_NODELIST, 500001, TRNCL_CONV_RES_HEAD);
    big.insert(big.end(), h.begin(), h.end());
    put("trncl_reply", "size_over_limit", big);
    // 0x3f is 63: odd, so the list reader is chosen, and 63 >> 1 gives the 31.
    Bytes plain{0x3f};  // capacity 31 * 64 bytes
    plain.insert(plain.end(), list.begin(), list.end());
    put("trncl_reply", "nodelist", plain);
    // 3 >> 1 is 1, so the reader gets a buffer of 64 bytes for the same list.
    Bytes small{0x03};
    small.insert(small.end(), list.begin(), list.end());
    put("trncl_reply", "nodelist_small_buffer", small);

    // Replies inside operations (selector 0 archive size, 1 plug-in, 2 plug-in run).
    auto op_reply = [](uint8_t pick, int code, Bytes payload) {
        // The converter receives a bare pointer without a length, so payloads under 8 bytes are
        // left as they are. The two-byte "arsize_short" seed takes this path. The payload is a
        // copy, which leaves the caller's bytes unconverted for the next seed.
        if (payload.size() >= 8) trncl_conv_byteorder(payload.data(), code);
        Bytes b{pick};
        Bytes h = trans_header(code, static_cast<uint32_t>(payload.size()), TRNCL_CONV_RES_HEAD);
        b.insert(b.end(), h.begin(), h.end());
        b.insert(b.end(), payload.begin(), payload.end());
        return b;
    };
    Bytes arsize{0, 0, 0x03, 0x84};
    const Bytes arname = text("log.tar.gz");
    arsize.insert(arsize.end(), arname.begin(), arname.end());
    put("trncl_operation", "arsize", op_reply(0, TRANS_RES_GET_ARSIZE, arsize));
    put("trncl_operation", "arsize_short", op_reply(0, TRANS_RES_GET_ARSIZE, Bytes{0, 1}));
    TRANS_RES_GET_PARAM_INFO out{3, 4};
    Bytes p;
    append(p, out);
    // Four bytes of output, matching the 4 in the head, which makes this the well-formed case that
    // the damaged copy below starts from.
    p.insert(p.end(), {9, 8, 7, 6});
    put("trncl_operation", "getparam", op_reply(1, TRANS_RES_GET_PARAM, p));
    put("trncl_operation", "execparam", op_reply(2, TRANS_RES_EXEC_PARAM, p));
    Bytes past = p;
    past[7] = 100;  // output size past the data
    put("trncl_operation", "getparam_size_past_data", op_reply(1, TRANS_RES_GET_PARAM, past));

    // Server side: requests one after another on one connection.
    auto request = [](int code, const Bytes& payload, bool ex = false) {
        Bytes b =
            trans_header(code, static_cast<uint32_t>(payload.size()), TRNCL_CONV_REQ_HEAD, ex);
        b.insert(b.end(), payload.begin(), payload.end());
        return b;
    };
    // The five requests are joined into one input in the order of a normal exchange, ending with
    // the terminate request.
    Bytes session = request(TRANS_REQ_INITIALIZE, {});
    for (Bytes r : {request(TRANS_REQ_GET_NODENUM, {}), request(TRANS_REQ_GET_NODELIST, {}),
                    request(TRANS_REQ_GET_NODELIST_NEXT, {}), request(TRANS_REQ_TERMINATE, {})})
        session.insert(session.end(), r.begin(), r.end());
    put("trnsv_request", "nodelist_session", session);
    TRANS_REQ_EXECCMD_INFO exec{};
    std::strcpy(exec.id, "fuzzcmd");
    Bytes e;
    append(e, exec);
    put("trnsv_request", "exec", request(TRANS_REQ_EXEC_COMMAND, e, true));
    TRANS_REQ_GET_PARAM_INFO get{};
    std::strcpy(get.type, "moxgetsvcstat");
    // Matches the four data bytes appended below. It is set before the conversion, like the other
    // sizes here.
    get.size = 4;
    trncl_conv_byteorder(&get, TRANS_REQ_GET_PARAM);
    Bytes g;
    append(g, get);
    g.insert(g.end(), {1, 2, 3, 4});
    put("trnsv_request", "getparam", request(TRANS_REQ_GET_PARAM, g));
    TRANS_REQ_EXEC_PARAM_INFO ex{};
    std::strcpy(ex.type, "moxexecclear");
    // The size of the notice structure that is appended after this head.
    ex.size = sizeof(MOXEXEC_EXNOTICE_IN_PARAM);
    trncl_conv_byteorder(&ex, TRANS_REQ_EXEC_PARAM);
    Bytes x;
    append(x, ex);
    MOXEXEC_EXNOTICE_IN_PARAM notice{};
    std::strcpy(notice.monname, "mrw1");
    append(x, notice);
    put("trnsv_request", "execparam_clear", request(TRANS_REQ_EXEC_PARAM, x));
    Bytes lying = x;
    // Patched after the conversion, so the byte reaches the reader as written here. The packet
    // header is built from the real payload length and stays truthful, leaving the inner size as
    // the one wrong value.
    lying[36] = 0x7f;  // the size field claims far more than follows
    put("trnsv_request", "execparam_lying_size", request(TRANS_REQ_EXEC_PARAM, lying));
    put("trnsv_request", "svraction", request(TRANS_REQ_GET_SVRACTION, {}));

    // The Windows peer's header: same integers after its longer texts.
    TRANS_PACKET_HEADER_INFO l;
    // Built just for its packet code. It is not passed through trncl_conv_byteorder(), so ncode is
    // still in host order and the Windows header gets it through htonl().
    trncl_make_packet(&l, TRANS_REQ_INITIALIZE_CHK_W, 1, 0, 0, 0);
    TRANS_PACKET_HEADER_INFO_W w{};
    std::memcpy(w.magicwd, TRANS_MAGIC_W, sizeof TRANS_MAGIC_W);
    // Copies the three characters without a terminator. The rest of the field is zero because w
    // was zero-initialised.
    std::memcpy(w.version, "1.0", 3);
    w.ncode = static_cast<int32_t>(htonl(static_cast<uint32_t>(l.ncode)));
    w.seq = static_cast<int32_t>(htonl(1));
    Bytes win;
    append(win, w);
    put("trnsv_request", "windows_init_chk", win);

    // A refused peer: only the header counts, whatever it claims to follow.
    put("trnsv_refusal", "exec_ex", request(TRANS_REQ_EXEC_COMMAND, e, true));
    put("trnsv_refusal", "windows_init_chk", win);
    Bytes huge =
        trans_header(TRANS_REQ_EXEC_COMMAND, TRANS_MAX_PAYLOAD, TRNCL_CONV_REQ_HEAD, false);
    // A single byte stands in for the largest payload that the header announces.
    huge.push_back('x');
    put("trnsv_refusal", "claims_largest_payload", huge);
    Bytes eighth = request(TRANS_REQ_INITIALIZE, {}, true);
    eighth[7] = 'X';  // the server reads seven characters of the magic
    put("trnsv_refusal", "eighth_magic_byte", eighth);
}

}  // namespace seeds
