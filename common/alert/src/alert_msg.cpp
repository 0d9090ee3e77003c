// The datagram of the alert synchronisation (encoding, decoding), its sending from the
// local address of the destination's interconnect, the send history with its resend and
// drop sweeps, the server lists and the time-out ratio.
#include <arpa/inet.h>
#include <netdb.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "alert_internal.h"
#include "alert_msg_internal.h"
#include "cs_lowport.h"
#include "moxalertmsg.h"
#include "moxipc.h"

// Turns alert synchronisation messages into datagrams and back, and remembers each request until
// it is answered or expires. A request gets the current sequence, is encoded by msg_to_string,
// signed and sent by send_msg, and then filed in a history where all requests of one sequence
// share a node. re_send_msg sends the whole history again, should_drop_message removes a node when
// its alert reply comes in, and dropmsg_from_list drops nodes past their time and notes their
// server in servers_not_reply. Integers are in host order in an al_msg and in network order on the
// wire, so conversion belongs to the encode and decode steps alone.
uint32_t sequencenum = 1;
int current_ratio = 1;

namespace {

using namespace alertlog;

// A sentinel, not a request: its msg stays null and the real nodes start at next. Walks that
// unlink or append can therefore begin with prev at the head and need no special case for the
// first node.
al_msg_send_hist send_hist_head{};

// Where the payload's integers lie, by message type: record ids, sync data, record slots.
enum class PayloadInts { none, record, sync, slots, unknown };

// Requests and replies of the sync kinds share the al_sync_data layout, so one answer serves both
// directions. none and unknown both convert nothing, but only unknown makes the callers log a
// warning; a new message type has to be listed here or its integers travel unconverted.
PayloadInts payload_ints(uint32_t type) {
    switch (type) {
        case AL_MSGTYPE_SYNC_SEND_ALERT:
            return PayloadInts::record;
        case AL_MSGTYPE_SYNC_REQUEST_SGLID:
        case AL_MSGTYPE_SYNC_REQUEST_SGLDATA:
        case AL_MSGTYPE_GET_REQUEST_MAXALTIDOFLOCALSERVER:
        case AL_MSGTYPE_SYNC_REPLY_SGLID:
        case AL_MSGTYPE_GET_REPLY_MAXALTIDOFLOCALSERVER:
            return PayloadInts::sync;
        case AL_MSGTYPE_SYNC_REPLY_SGLDATA:
            return PayloadInts::slots;
        case AL_MSGTYPE_SYNC_REQUEST_SGLSVR:
        case AL_MSGTYPE_SYNC_SEND_SERVER_STATUS:
        case AL_MSGTYPE_SYNC_SEND_NEW_SERVER:
        case AL_MSGTYPE_SYNC_REPLY_ALERT:
        case AL_MSGTYPE_SYNC_REPLY_SGLSVR:
        case AL_MSGTYPE_SYNC_REPLY_SERVER_STATUS:
        case AL_MSGTYPE_SYNC_REPLY_NEW_SERVER:
            return PayloadInts::none;
        default:
            return PayloadInts::unknown;
    }
}

// Converts the 32-bit integer at off when it lies wholly within len bytes.
void swap_at(char* p, size_t len, size_t off, bool to_net) {
    // An integer cut off by the end of the payload is left as it is: with len 6 and off 4, 8
    // exceeds 6 and nothing is touched.
    if (off + 4 > len) return;
    uint32_t v;
    // Copied through a local because p + off need not be aligned for a 32-bit access.
    std::memcpy(&v, p + off, 4);
    v = to_net ? htonl(v) : ntohl(v);
    std::memcpy(p + off, &v, 4);
}

// Converts the payload integers of a message of this type; `slots` is the record count of
// a data reply. False for an unknown type (nothing converted).
bool convert_payload(uint32_t type, uint32_t slots, char* p, size_t len, bool to_net) {
    switch (payload_ints(type)) {
        case PayloadInts::record:
            swap_at(p, len, 0, to_net);
            break;
        case PayloadInts::sync:
            // Each field is bounded on its own, so a short payload still gets the integers it
            // holds in full.
            swap_at(p, len, offsetof(al_sync_data, alert_id), to_net);
            swap_at(p, len, offsetof(al_sync_data, max_alert_id), to_net);
            swap_at(p, len, offsetof(al_sync_data, sync_flg), to_net);
            break;
        case PayloadInts::slots: {
            // Only slots that lie whole within the payload.
            const uint32_t whole = static_cast<uint32_t>(len / AL_RECORD_SLOT_LEN);
            // The count comes from the message header and may claim more than arrived: with slots
            // 5 and room for 3 whole slots, 3 are converted.
            const uint32_t n = slots < whole ? slots : whole;
            // The record id is the first integer of its slot, hence the offset i *
            // AL_RECORD_SLOT_LEN with nothing added.
            for (uint32_t i = 0; i < n && i < AL_RECORD_SLOTS; ++i)
                swap_at(p, len, static_cast<size_t>(i) * AL_RECORD_SLOT_LEN, to_net);
            break;
        }
        case PayloadInts::none:
            break;
        case PayloadInts::unknown:
            return false;
    }
    return true;
}

// Frees the messages of a node: the shared payload once, through its owner.
void free_chain(al_msg* m) {
    while (m != nullptr) {
        // next is read before the message is freed. Clearing msg_data on a message that does not
        // own it turns the free in al_msg_del into a no-op, so the payload goes once, with its
        // owner.
        al_msg* next = m->next;
        if (!m->owns_data) m->msg_data = nullptr;
        al_msg_del(m);
        m = next;
    }
}

void free_hist_node(al_msg_send_hist* node) {
    free_chain(node->msg);
    std::free(node);
}

std::string mapped(const char* a) {
    std::string s(a, strnlen(a, 63));
    if (s.find(':') == std::string::npos) s = "::ffff:" + s;
    return s;
}

// Releases the getaddrinfo result on each return path; ai stays null when the lookup gave nothing,
// and freeaddrinfo is then not called.
struct AddrInfo {
    addrinfo* ai = nullptr;
    ~AddrInfo() {
        if (ai != nullptr) freeaddrinfo(ai);
    }
};

}  // namespace

// calloc leaves the other fields zero, so a new message has no payload, no successor and sequence
// 0. It starts as owner of whatever payload is attached later; a sender that shares one must clear
// msg_data or owns_data before the message is deleted.
al_msg* al_msg_new(void) {
    auto* m = static_cast<al_msg*>(std::calloc(1, sizeof(al_msg)));
    if (m == nullptr) {
        ALT_LOG(kError, "malloc failed");
        return nullptr;
    }
    m->msg_head.version = 1;
    m->owns_data = 1;
    return m;
}

// Frees msg_data without looking at owns_data; that flag is honoured by free_chain, which clears
// the pointer first.
void al_msg_del(al_msg* msg) {
    if (msg == nullptr) return;
    std::free(msg->msg_data);
    std::free(msg);
}

// Converts the six integers in place and leaves the dst_addr text alone. Calling it twice on a
// little-endian host undoes the conversion, which is why msg_to_string works on a copy of the
// header.
void hton_msg_header(al_msg_header* h) {
    for (uint32_t* v :
         {&h->version, &h->msg_type, &h->sequence, &h->data_len, &h->reserve1, &h->reserve2})
        *v = htonl(*v);
}

void ntoh_msg_header(al_msg_header* h) {
    for (uint32_t* v :
         {&h->version, &h->msg_type, &h->sequence, &h->data_len, &h->reserve1, &h->reserve2})
        *v = ntohl(*v);
}

// Returns a malloc'd buffer that the caller frees, or null on failure. No length is returned: it
// is AL_MSG_HEADER_LEN plus the message's data_len, as send_msg computes it. The message itself
// stays in host order, so it can be encoded again at each resend.
char* msg_to_string(al_msg* msg) {
    if (msg == nullptr) {
        ALT_LOG(kError, "parameter error: msg is NULL");
        return nullptr;
    }
    const al_msg_header& h = msg->msg_head;
    // Checked before the allocation, so data_len can neither inflate the buffer nor exceed one
    // datagram.
    if (h.data_len > AL_MSG_MAX_PAYLOAD) {
        ALT_LOG(kError, "the message data is wrong");
        return nullptr;
    }
    auto* buf = static_cast<char*>(std::malloc(AL_MSG_HEADER_LEN + h.data_len));
    if (buf == nullptr) {
        ALT_LOG(kError, "malloc failed");
        return nullptr;
    }
    al_msg_header net = h;
    hton_msg_header(&net);
    std::memcpy(buf, &net, AL_MSG_HEADER_LEN);
    if (h.data_len == 0) return buf;
    // A message that announces bytes must have them; a length of 0 has already returned with the
    // bare header.
    if (msg->msg_data == nullptr) {
        ALT_LOG(kError, "the message data is wrong");
        std::free(buf);
        return nullptr;
    }
    char* p = buf + AL_MSG_HEADER_LEN;
    std::memcpy(p, msg->msg_data, h.data_len);
    // reserve1 is passed as the slot count and matters only for a data reply. An unknown type is
    // logged but still encoded, its payload copied byte for byte.
    if (!convert_payload(h.msg_type, h.reserve1, p, h.data_len, true))
        ALT_LOG(kWarn, "unknown message type %d to: %s, sequence: %d", h.msg_type, h.dst_addr,
                h.sequence);
    return buf;
}

// Decodes the header into a new message that the caller deletes. The payload is not attached:
// msg_data stays null, the payload integers are converted inside buf, and readers such as
// take_sync_data get them from there. Decoding the same buffer a second time would swap them back
// on a little-endian host.
al_msg* string_to_msg(char* buf, int len) {
    if (buf == nullptr) {
        ALT_LOG(kError, "parameter error: buf is NULL");
        return nullptr;
    }
    if (len < AL_MSG_HEADER_LEN) return nullptr;
    al_msg* msg = al_msg_new();
    if (msg == nullptr) {
        ALT_LOG(kError, "create new message failed");
        return nullptr;
    }
    std::memcpy(&msg->msg_head, buf, AL_MSG_HEADER_LEN);
    ntoh_msg_header(&msg->msg_head);
    // The address text came off the wire and may lack its NUL; it is printed with %s below.
    msg->msg_head.dst_addr[sizeof msg->msg_head.dst_addr - 1] = '\0';
    const al_msg_header& h = msg->msg_head;
    size_t have = static_cast<size_t>(len - AL_MSG_HEADER_LEN);
    // Conversion stops at the smaller of the announced and the received length: with data_len 200
    // and 120 bytes after the header, only 120 are considered.
    if (h.data_len < have) have = h.data_len;
    if (!convert_payload(h.msg_type, h.reserve1, buf + AL_MSG_HEADER_LEN, have, false))
        ALT_LOG(kWarn, "unknown message type %d to: %s, sequence: %d", h.msg_type, h.dst_addr,
                h.sequence);
    return msg;
}

// Encodes, signs and sends one message and leaves it to the caller, so a history entry can pass
// through here many times. Returns 0 when the datagram was handed to the system and also when the
// local bind failed; other failures give -1.
int send_msg(al_msg* msg) {
    if (msg == nullptr) {
        ALT_LOG(kError, "parameter error, msg is NULL");
        return -1;
    }
    char* data = msg_to_string(msg);
    if (data == nullptr) {
        ALT_LOG(kError, "call msg_to_string failed");
        return -1;
    }
    // Frees the encoded bytes on each of the returns below.
    struct Owned {
        char* p;
        ~Owned() { std::free(p); }
    } owned{data};
    const al_msg_header& h = msg->msg_head;
    const char* src = nullptr;
    for (int i = 0; local_svr != nullptr && i < local_svr->ip_num; ++i) {
        // reserve2 carries the device id of the interconnect. The local address with the same id
        // becomes the source, so the datagram leaves with the address that belongs to the
        // destination's network; without a match nothing is sent.
        if (local_svr->ip_addr[i].device_id == static_cast<int32_t>(h.reserve2)) {
            src = local_svr->ip_addr[i].ip;
            break;
        }
    }
    if (src == nullptr) {
        ALT_LOG(kError, "send to(%s)failed.", h.dst_addr);
        return -1;
    }
    const std::string port = std::to_string(alt_udp_port);
    // AF_UNSPEC lets the address text decide between IPv4 and IPv6. Only the first result of each
    // lookup is used.
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    AddrInfo dst;
    if (const int rc = getaddrinfo(h.dst_addr, port.c_str(), &hints, &dst.ai);
        rc != 0 || dst.ai == nullptr) {
        ALT_LOG(kError, "addr: %s, getaddrinfo() failed: %d", h.dst_addr, rc);
        return -1;
    }
    AddrInfo from;
    if (getaddrinfo(src, nullptr, &hints, &from.ai) != 0 || from.ai == nullptr) {
        ALT_LOG(kError, "get (%s) addrinfo failed.", src);
        return -1;
    }
    Fd s(socket(dst.ai->ai_family, dst.ai->ai_socktype | SOCK_CLOEXEC, dst.ai->ai_protocol));
    if (!s.ok()) {
        ALT_LOG(kError, "dst addr: %s, socket(family: %d) failed: %d", h.dst_addr,
                dst.ai->ai_family, errno);
        return -1;
    }
    // Without a key, a port below 1024 is what proves to the peers that root sent it.
    const bool bound =
        alert_keyed() != 0
            ? bind(s.get(), from.ai->ai_addr, from.ai->ai_addrlen) == 0
            : from.ai->ai_family == dst.ai->ai_family &&
                  cs::bind_reserved_udp(s.get(), from.ai->ai_family, from.ai->ai_addr).has_value();
    if (!bound) {
        // The resend of the history covers a request; a lost reply is asked for again.
        ALT_LOG(kNote, "Bind %s failed. errno=%d.", src, errno);
        return 0;
    }
    // alert_sign writes its trailer directly behind the message, so the buffer needs room for it.
    // Without a key it returns the length unchanged and the spare bytes are not sent. The header's
    // data_len does not count the trailer, and alert_verify relies on that when it matches the
    // lengths.
    std::vector<char> wire(AL_MSG_HEADER_LEN + h.data_len + AL_MSG_TRAILER_LEN);
    std::memcpy(wire.data(), data, AL_MSG_HEADER_LEN + h.data_len);
    const int signed_len =
        alert_sign(wire.data(), static_cast<int>(AL_MSG_HEADER_LEN + h.data_len));
    if (signed_len < 0) {
        ALT_LOG(kError, "send to(%s)failed: the datagram cannot be keyed.", h.dst_addr);
        return -1;
    }
    const size_t real = static_cast<size_t>(signed_len);
    const ssize_t n = sendto(s.get(), wire.data(), real, 0, dst.ai->ai_addr, dst.ai->ai_addrlen);
    if (n != static_cast<ssize_t>(real)) {
        ALT_LOG(kError, "write_len (%d) != real_len (%d), errcode = %d.", static_cast<int>(n),
                static_cast<int>(real), errno);
        return -1;
    }
    return 0;
}

// Takes msg over: whether it is filed or refused, add_to_send_hist files or frees it, so the
// caller must not touch it afterwards. The result tells only of the sending; a failed filing is
// just logged.
int send_request_msg(al_msg* msg) {
    if (msg == nullptr) {
        ALT_LOG(kError, "parameter error: msg is NULL");
        return -1;
    }
    int rc = 0;
    // A data request is not sent here, only filed; it first goes out with the next re_send_msg.
    if (msg->msg_head.msg_type == AL_MSGTYPE_SYNC_REQUEST_SGLDATA) {
        ALT_LOG(kTrace, "sync data message, add to send hist directly");
    } else {
        const al_msg_header& h = msg->msg_head;
        ALT_LOG(kTrace, "send request: type %#x, sequence %u, data_len %u, to %s, device %u",
                h.msg_type, h.sequence, h.data_len, h.dst_addr, h.reserve2);
        rc = send_msg(msg);
    }
    // Filed even when the send failed, so the resend sweep tries it again. msg may be freed by
    // this call.
    if (add_to_send_hist(msg) != 0) {
        ALT_LOG(kTrace, "add message to send history failed");
    } else {
        ALT_LOG(kTrace, "add message to send history succeeded");
    }
    return rc;
}

// Answers with a bare header: no payload, and reserve1 is 0.
int send_reply_msg(al_msg* msg, const char* addr, uint32_t type) {
    if (alertlog::send_reply_data(msg, addr, type, nullptr, 0, 0) != 0) {
        ALT_LOG(kError, "send reply message failed");
        return -1;
    }
    return 0;
}

namespace {

// One request to addr with the current sequence, carrying data (shared, not owned) or none.
int send_one_request(const char* data, const char* addr, uint32_t type, int device_id) {
    al_msg* m = al_msg_new();
    if (m == nullptr) {
        ALT_LOG(kError, "create message failed");
        return -1;
    }
    m->msg_head.msg_type = type;
    // The sequence is read, not advanced. Requests made before the next advance_sequence share it
    // and so land in the same history node.
    m->msg_head.sequence = sequencenum;
    m->msg_head.reserve2 = static_cast<uint32_t>(device_id);
    copy_text(m->msg_head.dst_addr, sizeof m->msg_head.dst_addr, addr);
    if (data != nullptr) {
        // The length is fixed, so data must point to a whole al_sync_data, with its integers in
        // host order.
        m->msg_head.data_len = sizeof(al_sync_data);
        m->msg_data = const_cast<char*>(data);
    }
    return send_request_msg(m);
}

}  // namespace

int send_request_server_name_msg(const char* addr, uint32_t type, int device_id) {
    if (addr == nullptr) {
        ALT_LOG(kError, "parameter error, dst_ip is NULL");
        return -1;
    }
    return send_one_request(nullptr, addr, type, device_id);
}

// The sync data is shared by the requests of one batch; the history frees it through the
// first message of its node, so the caller hands it over with the first request only.
int send_request_alert_id_msg(char* data, const char* addr, uint32_t type, int device_id) {
    if (data == nullptr || addr == nullptr) {
        ALT_LOG(kError, "parameter error");
        return -1;
    }
    return send_one_request(data, addr, type, device_id);
}

int send_request_data_msg(char* data, const char* addr, uint32_t type, int device_id) {
    return send_request_alert_id_msg(data, addr, type, device_id);
}

// Skips 0, which add_to_send_hist takes as a message not to be filed: after 4294967295 the counter
// wraps to 0 and is set to 1.
void advance_sequence(void) {
    if (++sequencenum == 0) sequencenum = 1;
}

// Empties the history and frees its messages with their payloads, which makes it fit for a restart
// as well as for the first start.
void init_send_hist(void) {
    al_msg_send_hist* n = send_hist_head.next;
    while (n != nullptr) {
        al_msg_send_hist* next = n->next;
        free_hist_node(n);
        n = next;
    }
    send_hist_head = {};
}

// Takes msg over unless it is null: 0 means the history holds it, -1 that it was freed. A refused
// message has its payload pointer cleared first, so the payload is left to whoever supplied it.
int add_to_send_hist(al_msg* msg) {
    if (msg == nullptr) return -1;
    // Sequences are compared as signed numbers throughout the history. Only equality is tested, so
    // large values match too: 4294967295 is -1 on both sides.
    const int32_t seq = static_cast<int32_t>(msg->msg_head.sequence);
    if (seq == 0) {
        ALT_LOG(kTrace, "the message is sent to local");
        // A shared payload stays with the sender, which frees it when nothing was filed.
        msg->msg_data = nullptr;
        al_msg_del(msg);
        return -1;
    }
    msg->next = nullptr;
    al_msg_send_hist* prev = &send_hist_head;
    for (al_msg_send_hist* n = send_hist_head.next; n != nullptr; prev = n, n = n->next) {
        if (n->sequence != seq) continue;
        al_msg* tail = n->msg;
        while (tail->next != nullptr) tail = tail->next;
        // A payload shared with the chain's owner is not the newcomer's to free.
        if (msg->msg_data != nullptr && msg->msg_data == n->msg->msg_data) msg->owns_data = 0;
        // Newcomers go to the tail, so the first message stays the payload's owner. A payload
        // different from the owner's keeps its own owner flag and is freed with its message.
        tail->next = msg;
        // Restarts the clock of the whole node, so its expiry counts from the last request filed,
        // not the first.
        n->startcl = MOX_TIMES(nullptr);
        ALT_LOG(kTrace, "add message to old send history node, sequence = %d", seq);
        return 0;
    }
    auto* node = static_cast<al_msg_send_hist*>(std::calloc(1, sizeof(al_msg_send_hist)));
    if (node == nullptr) {
        ALT_LOG(kError, "malloc failed");
        msg->msg_data = nullptr;
        al_msg_del(msg);
        return -1;
    }
    node->sequence = seq;
    node->msg = msg;
    // The first message of a node owns the payload that later ones may share.
    msg->owns_data = 1;
    node->startcl = MOX_TIMES(nullptr);
    prev->next = node;
    ALT_LOG(kTrace, "create a new send history node, sequence = %d", seq);
    return 0;
}

// Only the sequence of msg is used, and msg itself is not freed. The whole node goes, with the
// requests to every destination filed under that sequence.
void del_from_send_hist(al_msg* msg) {
    if (msg == nullptr) return;
    const int32_t seq = static_cast<int32_t>(msg->msg_head.sequence);
    al_msg_send_hist* prev = &send_hist_head;
    for (al_msg_send_hist* n = send_hist_head.next; n != nullptr; prev = n, n = n->next) {
        if (n->sequence != seq) continue;
        prev->next = n->next;
        ALT_LOG(kTrace, "delete message from send history, sequence = %d", seq);
        free_hist_node(n);
        return;
    }
}

// Returns 0 when the sequence is in the history and -1 when it is not, so the result must not be
// read as a boolean.
int find_seq(int32_t sequence) {
    for (al_msg_send_hist* n = send_hist_head.next; n != nullptr; n = n->next)
        if (n->sequence == sequence) return 0;
    return -1;
}

int send_hist_count(void) {
    int count = 0;
    for (al_msg_send_hist* n = send_hist_head.next; n != nullptr; n = n->next) ++count;
    return count;
}

// Sends the same sequences again and leaves startcl alone, so resending does not prolong a node's
// life. Failures are not collected: the node stays until a reply or dropmsg_from_list removes it.
void re_send_msg(void) {
    for (al_msg_send_hist* n = send_hist_head.next; n != nullptr; n = n->next)
        for (al_msg* m = n->msg; m != nullptr; m = m->next) send_msg(m);
}

void dropmsg_from_list(void) {
    // The life of a node: with ratio 2, time-out 5 and 3 retries it is 2 * 5 * 3 + 1 = 31, and
    // with tckconf 100 the node goes once its age reaches 3100 ticks. The cast of the first factor
    // makes the whole product a long.
    const long window =
        static_cast<long>(current_ratio) * g_resend_timeout * g_alert_retry_count + 1;
    const clock_t now = MOX_TIMES(nullptr);
    const clock_t span = static_cast<clock_t>(window * tckconf);
    al_msg_send_hist* prev = &send_hist_head;
    al_msg_send_hist* n = send_hist_head.next;
    while (n != nullptr) {
        // Wrap-safe: the age of the node in ticks.
        const clock_t age = static_cast<clock_t>(static_cast<unsigned long>(now) -
                                                 static_cast<unsigned long>(n->startcl));
        if (age < span) {
            prev = n;
            n = n->next;
            continue;
        }
        // The node is judged by its first message, whose address names the server and whose type
        // decides about the sync step. It must be read before the node is freed below.
        al_msg* first = n->msg;
        char dst[49] = {};
        std::memcpy(dst, first->msg_head.dst_addr, 48);
        ALT_LOG(kNote, "send history node expired, drop it, seq = %d, dst_addr = %s", n->sequence,
                dst);
        ty_svrlist* svr = find_server_by_addr(server_list_head, dst);
        if (svr != nullptr) {
            // This scan covers the head of the list too, which add_to_server_list does not
            // compare; without it a server at the head would be listed twice.
            bool listed = false;
            for (ty_svrlist* s = servers_not_reply; s != nullptr; s = s->next)
                if (std::strcmp(s->svr_name, svr->svr_name) == 0) listed = true;
            if (!listed && add_to_server_list(&servers_not_reply, svr) != 0)
                ALT_LOG(kError, "add server(%s) to new server list failed", svr->svr_name);
            if (first->msg_head.msg_type == AL_MSGTYPE_SYNC_REQUEST_SGLDATA) {
                pthread_mutex_lock(&timeout_variable_mutex);
                // An expired data request ends the running step; the mutex guards g_sync_step.
                g_sync_step = RESYN_END;
                pthread_mutex_unlock(&timeout_variable_mutex);
            }
        } else {
            ALT_LOG(kWarn, "addr is from unknown server: %s", dst);
        }
        prev->next = n->next;
        free_hist_node(n);
        // prev still points to the last node kept, so its next is the follower of the one just
        // freed.
        n = prev->next;
    }
}

// Returns 0 for an alert reply, even when its sequence is no longer filed, as with a second reply
// to a resent request. Other types and null give -1 and leave the history alone.
int should_drop_message(al_msg* msg) {
    if (msg == nullptr || msg->msg_head.msg_type != AL_MSGTYPE_SYNC_REPLY_ALERT) return -1;
    if (find_seq(static_cast<int32_t>(msg->msg_head.sequence)) == 0) del_from_send_hist(msg);
    return 0;
}

// Works like strcmp in that 0 means equal; a null argument counts as different. The comparison is
// of text without regard to case, so an IPv6 address has to be spelled alike on both sides.
int ip_compare(const char* a, const char* b) {
    if (a == nullptr || b == nullptr) return 1;
    return strcasecmp(mapped(a).c_str(), mapped(b).c_str()) == 0 ? 0 : 1;
}

// The node and its address array are one allocation, with ip_addr pointing just behind the struct.
// ip_addr must therefore not be freed or grown on its own, and a plain struct copy would still
// point into the source's block.
ty_svrlist* new_svr_node(const char* name, int ip_num) {
    if (name == nullptr || ip_num < 0) return nullptr;
    const size_t size = sizeof(ty_svrlist) + static_cast<size_t>(ip_num) * sizeof(ip46_addr);
    auto* node = static_cast<ty_svrlist*>(std::calloc(1, size));
    if (node == nullptr) {
        ALT_LOG(kError, "malloc failed");
        return nullptr;
    }
    node->svr_name = strdup(name);
    if (node->svr_name == nullptr) {
        ALT_LOG(kError, "call strdup failed");
        std::free(node);
        return nullptr;
    }
    node->ip_num = ip_num;
    node->ip_addr = reinterpret_cast<ip46_addr*>(node + 1);
    return node;
}

void free_svr_node(ty_svrlist* node) {
    if (node == nullptr) return;
    std::free(node->svr_name);
    std::free(node);
}

// Appends a deep copy, so the caller keeps server and may free it. A name already present after
// the head returns 0 without a change.
int add_to_server_list(ty_svrlist** list, ty_svrlist* server) {
    if (list == nullptr || server == nullptr || server->svr_name == nullptr) {
        ALT_LOG(kError, "parameter error");
        return -1;
    }
    // The first node is not compared: the server being resynchronised is queued again at
    // the tail this way.
    ty_svrlist** tail = list;
    for (ty_svrlist* n = *list; n != nullptr; n = n->next) {
        if (n != *list && std::strcmp(n->svr_name, server->svr_name) == 0) {
            ALT_LOG(kInfo, "repeat server %s.", server->svr_name);
            return 0;
        }
        tail = &n->next;
    }
    ALT_LOG(kTrace, "create a new server node");
    ty_svrlist* copy = new_svr_node(server->svr_name, server->ip_num);
    if (copy == nullptr) return -1;
    // Element by element into the copy's own array; the ip_addr pointer itself must not be taken
    // over.
    for (int i = 0; i < server->ip_num; ++i) copy->ip_addr[i] = server->ip_addr[i];
    *tail = copy;
    ALT_LOG(kInfo, "------------- server list --------------");
    for (ty_svrlist* n = *list; n != nullptr; n = n->next) ALT_LOG(kInfo, "%s", n->svr_name);
    return 0;
}

// Finds the node by pointer, not by name, and does not free it: the caller owns it afterwards. A
// node that is not in the list is left untouched.
void unlink_one_svr(ty_svrlist** list, ty_svrlist* node) {
    if (list == nullptr || node == nullptr) return;
    for (ty_svrlist** p = list; *p != nullptr; p = &(*p)->next) {
        if (*p == node) {
            *p = node->next;
            node->next = nullptr;
            return;
        }
    }
}

// Leaves *list null, so the list can be filled again or released twice.
void release_svrlist(ty_svrlist** list) {
    if (list == nullptr) return;
    while (*list != nullptr) {
        ty_svrlist* n = *list;
        *list = n->next;
        free_svr_node(n);
    }
}

// The result points into the list and is good only while that node stays there.
ty_svrlist* find_server_by_addr(ty_svrlist* list, const char* addr) {
    if (addr == nullptr) return nullptr;
    for (ty_svrlist* n = list; n != nullptr; n = n->next)
        for (int i = 0; i < n->ip_num; ++i)
            if (ip_compare(n->ip_addr[i].ip, addr) == 0) return n;
    return nullptr;
}

// One shared address is enough for a match; the names are not compared.
int check_server_in_list(ty_svrlist* list, ty_svrlist* server) {
    if (server == nullptr) return 0;
    for (int i = 0; i < server->ip_num; ++i)
        if (find_server_by_addr(list, server->ip_addr[i].ip) != nullptr) return 1;
    return 0;
}

// Both pointers may be null. When attaching fails, *ratio is set to 1 and *period is not written.
int alert_shmcm_getratio(int* ratio, int* period) {
    static bool attached = false;
    int r = 1;
    int p = 0;
    int rc = 0;
    if (!attached) {
        if (const int e = shmcm_attach(); e != 0) {
            ALT_LOG(kWarn, "shmcm_attach() failed. (ret=%d)", e);
            if (ratio != nullptr) *ratio = 1;
            return -1;
        }
        attached = true;
    }
    if (const int e = shmcm_getratio(&r, &p); e != 0) {
        ALT_LOG(kWarn, "shmcm_getratio() failed. (ret=%d)", e);
        r = 1;
        rc = -1;
    }
    // The ratio handed out is at least 1, whether the read failed or gave zero or less.
    if (r <= 0) r = 1;
    if (ratio != nullptr) *ratio = r;
    if (period != nullptr) *period = p;
    // A failed detach turns the result into -1, although ratio and period have already been
    // stored.
    if (const int e = shmcm_detach(); e != 0) {
        ALT_LOG(kWarn, "shmcm_detach() failed. (ret=%d)", e);
        rc = -1;
    }
    attached = false;
    ALT_LOG(kDump, "time-out ratio %d, period %d", r, p);
    return rc;
}

namespace alertlog {

// For a message with data_len above the maximum this returns the maximum, so callers can use it
// directly as a copy length.
size_t payload_len(const al_msg* msg) {
    const uint32_t n = msg->msg_head.data_len;
    return n > AL_MSG_MAX_PAYLOAD ? AL_MSG_MAX_PAYLOAD : n;
}

// Reads from buf, whose integers string_to_msg has already converted, not from msg_data, which is
// null in a received message.
al_sync_data take_sync_data(const al_msg* msg, const char* buf) {
    al_sync_data d{};
    size_t n = payload_len(msg);
    if (n > sizeof d) n = sizeof d;
    std::memcpy(&d, buf + AL_MSG_HEADER_LEN, n);
    d.sync_svr[sizeof d.sync_svr - 1] = '\0';
    d.reply_svr[sizeof d.reply_svr - 1] = '\0';
    return d;
}

void terminate_record(ALERT_RECORD_INFO* r) {
    r->szEventID[sizeof r->szEventID - 1] = '\0';
    r->szLevel[sizeof r->szLevel - 1] = '\0';
    r->szServer[sizeof r->szServer - 1] = '\0';
    r->szModType[sizeof r->szModType - 1] = '\0';
    r->szWriteTime[sizeof r->szWriteTime - 1] = '\0';
    r->szServerTime[sizeof r->szServerTime - 1] = '\0';
    r->szAlertMessage[sizeof r->szAlertMessage - 1] = '\0';
}

bool record_storable(ALERT_RECORD_INFO* r, bool local) {
    // Comes first because the column check and the warning read these fields as strings.
    terminate_record(r);
    // A blank column would make the stored line unreadable for every later read; id 0 is
    // no id and could never be asked for again.
    if (r->alert_id == 0 || check_alert_record_info(*r) != 0) {
        ALT_LOG(kWarn, "alert record %u of server(%s) is incomplete, not stored", r->alert_id,
                r->szServer);
        return false;
    }
    // Only a local record gets its blank time filled in; one from another server keeps the time it
    // came with.
    if (local && check_string(r->szWriteTime) != 0)
        get_current_localtime(r->szWriteTime, sizeof r->szWriteTime);
    return true;
}

// The result belongs to local_svr or is a literal, so it is not to be freed or kept beyond a
// change of local_svr.
const char* local_name() {
    return local_svr != nullptr && local_svr->svr_name != nullptr ? local_svr->svr_name : "";
}

// The reply is sent once and not filed in the history. The payload must be in host order, since
// msg_to_string converts it on the way out.
int send_reply_data(al_msg* msg, const char* addr, uint32_t type, const char* data, int len,
                    uint32_t reserve1) {
    if (msg == nullptr || addr == nullptr || len < 0 || len > AL_MSG_MAX_PAYLOAD) {
        ALT_LOG(kError, "parameter error");
        return -1;
    }
    al_msg* reply = al_msg_new();
    if (reply == nullptr) {
        ALT_LOG(kError, "create reply message failed");
        return -1;
    }
    reply->msg_head.msg_type = type;
    // The sequence goes back unchanged so that the requester can find its history node; reserve2
    // goes back so that send_msg picks the local address of the same device.
    reply->msg_head.sequence = msg->msg_head.sequence;
    reply->msg_head.reserve2 = msg->msg_head.reserve2;
    reply->msg_head.reserve1 = reserve1;
    reply->msg_head.data_len = static_cast<uint32_t>(len);
    copy_text(reply->msg_head.dst_addr, sizeof reply->msg_head.dst_addr, addr);
    if (len > 0) {
        // A private copy, because al_msg_del below frees msg_data while data remains the caller's.
        reply->msg_data = static_cast<char*>(std::malloc(static_cast<size_t>(len)));
        if (reply->msg_data == nullptr) {
            ALT_LOG(kError, "malloc failed.");
            al_msg_del(reply);
            return -1;
        }
        std::memcpy(reply->msg_data, data, static_cast<size_t>(len));
    }
    const int rc = send_msg(reply);
    al_msg_del(reply);
    return rc;
}

}  // namespace alertlog
