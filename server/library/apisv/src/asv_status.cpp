// Status workers: turn the control daemon's per-server rows into the API's status records.
// They pick the local server's row, lower the state of online servers whose interconnect or
// network-partition resource is in trouble, compute colours, and build the all-object and
// cluster answers by running the other workers of the family internally.
//
// Rows are read only where the callback's output really holds them: a count larger than the
// output is cut to the rows present, and a local index outside the rows reads as unknown (9).
#include <arpa/inet.h>
#include <errno.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "asv_internal.h"

namespace {

// The value 1 is the state the overlays below may lower; a server row in any other state passes
// through them untouched.
constexpr uint32_t STATE_ONLINE = 1;
constexpr uint32_t STATE_UNKNOWN = 9;
constexpr size_t ROW = sizeof(MOX_NAME) + 4;  // a server's name and its state

// The rows of a callback's output: `count` at count_at, rows of `stride` bytes from rows_at.
struct Rows {
    // Borrowed from the CallbackOut, which must outlive the rows. It stays null, with n at 0, when
    // the output was too short, so row() and state() may be called for i < n only.
    const uint8_t* base = nullptr;
    size_t n = 0;
    size_t stride = ROW;
    size_t rows_at = 0;

    const uint8_t* row(size_t i) const { return base + rows_at + i * stride; }
    // `at` picks the word behind the name when a row carries more than one state: the extended
    // server rows hold a second one at sizeof(MOX_NAME) + 4.
    uint32_t state(size_t i, size_t at = sizeof(MOX_NAME)) const { return load32(row(i) + at); }
};

// The count is the callback's claim and the length is what it delivered; the smaller one wins. A
// count of 5 over an output that ends inside the fourth row gives n = 3, because the division
// drops the partial row.
Rows rows_of(const CallbackOut& out, size_t count_at, size_t rows_at, size_t stride) {
    Rows r;
    r.stride = stride;
    r.rows_at = rows_at;
    size_t len = out.length();
    // Both tests come before any read: the first keeps the unsigned len - rows_at below from
    // wrapping to a huge row count, the second keeps the four count bytes inside the output.
    if (len < rows_at || len < count_at + 4) return r;
    r.base = out.bytes();
    r.n = std::min<size_t>(load32(out.bytes() + count_at), (len - rows_at) / stride);
    return r;
}

using Owned = std::unique_ptr<uint8_t, decltype(&std::free)>;

Owned owned(void* p) {
    return Owned(static_cast<uint8_t*>(p), &std::free);
}

// A reply under construction or one returned by inner(). The buffer is freed on every early
// return, so a worker can give up half-way without cleaning up; finish() is what takes it out of
// this ownership. payload() and hdr() need a buffer that is not null.
struct Reply {
    Owned buf{nullptr, &std::free};
    size_t size = 0;
    uint8_t* payload() const { return buf.get() + MOXAPI_HDR_SIZE; }
    MOXAPI_HDR* hdr() const { return reinterpret_cast<MOXAPI_HDR*>(buf.get()); }
};

// The status goes into the reply's header and is separate from the return value: a worker can
// return 0 and still deliver a reply whose header reports the callback's failure. The size covers
// header and payload together.
int alloc_reply(Reply& r, int32_t code, int32_t status, size_t payload) {
    r.buf = owned(new_reply(code, status, payload));
    r.size = MOXAPI_HDR_SIZE + payload;
    if (!r.buf) {
        ASV_TR4(1, "calloc(1 %zu) failed(%d).", r.size, errno);
        return AS_ERROR_ALLOC;
    }
    return 0;
}

// Must be the last step of a worker. After api_hton the header is in network order and no longer
// fit for reading here, and after the release the caller owns the buffer and frees it with
// std::free. Peers' requests come with convert 1, those made by inner() with 0.
int finish(Reply& r, int convert, void** reply, int* replysize) {
    if (convert == 1) api_hton(r.buf.get());
    *replysize = static_cast<int>(r.size);
    *reply = r.buf.release();
    return 0;
}

// Runs another worker on a request built here, as if it had been received; the reply comes
// back in host order.
int inner(int32_t code, const char* name, size_t name_at, int payload_size, Reply& out) {
    // The buffer may be larger than the payload size the header announces: there is always room
    // for a 256-byte name field at name_at, even with a payload size of 0.
    size_t bufsize =
        MOXAPI_HDR_SIZE + std::max<size_t>(static_cast<size_t>(payload_size), name_at + 256);
    auto req = owned(std::calloc(1, bufsize));
    if (!req) return AS_ERROR_ALLOC;
    make_hdr(code, 0, payload_size, reinterpret_cast<MOXAPI_HDR*>(req.get()));
    // At most 255 bytes are copied into the zeroed buffer, so the name always ends in a null byte.
    if (name != nullptr)
        std::memcpy(req.get() + MOXAPI_HDR_SIZE + name_at, name, strnlen(name, 255));
    api_hton(req.get());
    const AsvWorker* w = find_worker(code);
    void* reply = nullptr;
    int size = 0;
    int rc = run_worker(*w, req.get(), &reply, &size, 0, nullptr);
    // Ownership is taken before rc is looked at, so a reply that came along with an error is freed
    // too. Callers must test the return value before they touch the header, since the buffer can
    // be null after a failure.
    out.buf = owned(reply);
    out.size = static_cast<size_t>(size);
    if (rc != 0) ASV_TR4(4, "preparation failed(%#x).", static_cast<unsigned>(rc));
    return rc;
}

// The names of an enumeration reply.
std::vector<MOX_NAME> names_of(const Reply& r) {
    // The count comes from the header's payload size, which therefore has to be in host order, as
    // inner() leaves it. A trailing partial record is dropped by the division.
    std::vector<MOX_NAME> names(r.hdr()->size / sizeof(MOX_NAME));
    if (!names.empty()) std::memcpy(names.data(), r.payload(), names.size() * sizeof(MOX_NAME));
    return names;
}

// Name fields of a status record from a name record.
void fill_names_block(uint8_t* rec, const MOX_NAME& n) {
    std::memcpy(rec, n.name, 256);
    rec[255] = 0;
    std::memcpy(rec + 256, n.comment, 256);
    rec[511] = 0;
    std::memcpy(rec + 512, reinterpret_cast<const uint8_t*>(&n) + offsetof(MOX_NAME, reserve), 16);
}

// `reserve_at`/`reserve_dst`: where the record's reserve lies and how long it is (the
// monitor record keeps its 12-byte reserve behind `norecovery`).
void fill_names_string(uint8_t* rec, const uint8_t* name, const uint8_t* comment,
                       const uint8_t* reserve, size_t reserve_src, size_t reserve_dst,
                       size_t reserve_at = 512) {
    // Byte 255 of both fields is left as the record already had it.
    std::memcpy(rec, name, 255);
    std::memcpy(rec + 256, comment, 255);
    // The reserve is copied as text and keeps one byte of the destination free: a 16-byte source
    // and a 12-byte destination give at most 11 bytes. reserve_dst must be at least 1, or the
    // subtraction wraps.
    size_t n =
        strnlen(reinterpret_cast<const char*>(reserve), std::min(reserve_src, reserve_dst - 1));
    std::memcpy(rec + reserve_at, reserve, n);
}

// From any record that starts with a name, a comment and a reserve (MOX_NAME, the status records).
template <class Named>
void fill_names_string(uint8_t* rec, const Named& n, size_t reserve_dst = 16,
                       size_t reserve_at = 512) {
    // The sizes come from the source's own type, so one template serves records whose reserves
    // differ in length; the destination's length and place are the caller's to state.
    fill_names_string(
        rec, reinterpret_cast<const uint8_t*>(n.name), reinterpret_cast<const uint8_t*>(n.comment),
        reinterpret_cast<const uint8_t*>(n.reserve), sizeof(n.reserve), reserve_dst, reserve_at);
}

// An output too short for the record gives a zeroed one, so the name reads as empty. object_local
// relies on this to report that nothing was found.
MOX_NAME name_at(const CallbackOut& out, size_t at) {
    MOX_NAME n{};
    if (out.length() >= at + sizeof(MOX_NAME)) std::memcpy(&n, out.bytes() + at, sizeof(n));
    return n;
}

// An empty name has a meaning of its own: srvstat_ex and object_local then answer for all servers
// or objects instead of one.
std::string request_name(void* req) {
    return bounded_text(req_payload(req), 256, req_payload_size(req));
}

// ---------------------------------------------------------------- overlays

// Lowers online servers to 3 while an interconnect is abnormal. `states` holds one state per
// row; `states2` (extended forms) the combined state that decides and is lowered too.
int ic_overlay(bool extended, std::vector<uint32_t>& states, std::vector<uint32_t>* states2) {
    Reply en;
    if (int rc = inner(MOXAPI_IC_ENUM, nullptr, 0, extended ? 32 : 0, en); rc != 0) return rc;
    if (extended && en.hdr()->status != 0) {
        ASV_TR4(4, "asv_ic_enum() failed.");
        return AS_ERROR_OTHER;
    }
    for (const MOX_NAME& ic : names_of(en)) {
        Reply st;
        if (int rc = inner(MOXAPI_ICSTAT_GET, ic.name, 0, 256, st); rc != 0) return rc;
        if (extended && st.hdr()->status != 0) {
            ASV_TR4(4, "asv_icstat_get() failed.");
            return AS_ERROR_OTHER;
        }
        uint32_t color = st.hdr()->size >= sizeof(MOX_IC_STAT)
                             ? reinterpret_cast<MOX_IC_STAT*>(st.payload())->color
                             : 0;
        // Colours 0 and 15 leave the servers alone. Any other colour lowers every online server,
        // not just those on that interconnect, so one such interconnect is enough and later ones
        // find no state of 1 left to change.
        if (color == 0 || color == 15) continue;
        for (size_t i = 0; i < states.size(); ++i) {
            if (!extended && states[i] == STATE_ONLINE) {
                states[i] = 3;
            } else if (extended && (*states2)[i] == STATE_ONLINE) {
                // The first state is overwritten whatever it was, because the second one decides:
                // a pair (2, 1) becomes (3, 3), while (1, 2) stays as it is.
                states[i] = 3;
                (*states2)[i] = 3;
            }
        }
    }
    return 0;
}

// Works server by server, where ic_overlay lowers them all. Entry j of a resource's states is
// taken to belong to server row j, so both lists must be in the same order. Combined states {1, 1,
// 3} with resource states {1, 2, 2} become {1, 3, 3}: the first is fine, the third was not online.
int np_overlay(std::vector<uint32_t>& states, std::vector<uint32_t>& states2) {
    Reply en;
    if (int rc = inner(MOXAPI_NP_ENUM, nullptr, 0, 32, en); rc != 0) return rc;
    if (en.hdr()->status != 0) {
        ASV_TR4(4, "asv_np_enum() failed.");
        return AS_ERROR_OTHER;
    }
    for (const MOX_NAME& np : names_of(en)) {
        Reply st;
        if (int rc = inner(MOXAPI_NPSTAT_GET, np.name, 0, 256, st); rc != 0) return rc;
        if (st.hdr()->status != 0) {
            ASV_TR4(4, "asv_npstat_get() failed.");
            return AS_ERROR_OTHER;
        }
        size_t psize = st.hdr()->size;
        // A payload shorter than the fixed part counts as no states; without the test the unsigned
        // subtraction would wrap.
        size_t nstat = psize >= sizeof(MOX_NP_STAT) ? (psize - sizeof(MOX_NP_STAT)) / 4 : 0;
        const uint8_t* stat = st.payload() + sizeof(MOX_NP_STAT);
        for (size_t j = 0; j < states2.size() && j < nstat; ++j) {
            uint32_t v = load32(stat + 4 * j);
            if (states2[j] == STATE_ONLINE && v != 1 && v != 15) states[j] = states2[j] = 3;
        }
    }
    return 0;
}

// ---------------------------------------------------------------- servers

int srvstat(int32_t code, void* req, void** reply, int* replysize, int convert) {
    bool all = code == MOXAPI_SRVSTAT_ALL_GET;
    char zero[256] = {};
    CallbackOut out;
    int result = all ? call_callback(23, zero, 256, out)
                     : call_callback(23, req_payload_size(req) ? req_payload(req) : nullptr,
                                     static_cast<int>(req_payload_size(req)), out);
    Rows rows = rows_of(out, 0, 4, ROW);
    // The all-servers form puts a summary record in front of the server records, and the offset of
    // the records depends on it.
    size_t head = all ? sizeof(MOX_ALLSRV_STAT) : 0;
    Reply r;
    if (int rc =
            alloc_reply(r, moxapi_reply_code(code), result, head + sizeof(MOX_SRV_STAT) * rows.n);
        rc != 0)
        return rc;
    // Without output there is nothing to overlay, and the reply goes out with just the callback's
    // status and no server records.
    if (out.length() != 0) {
        std::vector<uint32_t> states(rows.n);
        for (size_t i = 0; i < rows.n; ++i) states[i] = rows.state(i);
        if (int rc = ic_overlay(false, states, nullptr); rc != 0) return rc;
        auto* recs = reinterpret_cast<MOX_SRV_STAT*>(r.payload() + head);
        uint32_t color = 0;
        for (size_t i = 0; i < rows.n; ++i) {
            MOX_NAME n;
            std::memcpy(&n, rows.row(i), sizeof(n));
            fill_names_block(reinterpret_cast<uint8_t*>(&recs[i]), n);
            recs[i].stat = states[i];
            // Judged after the overlay, so a server lowered to 3 by an interconnect colours the
            // summary as well. States {1, 1} give 0 and {1, 2} give 3.
            if (states[i] != STATE_ONLINE) color = 3;
        }
        if (all) reinterpret_cast<MOX_ALLSRV_STAT*>(r.payload())->color = color;
    }
    return finish(r, convert, reply, replysize);
}

// The wanted name is not passed to the callback, which gets zero bytes in either form. The rows of
// all servers are fetched and the one asked for is picked afterwards, since np_overlay matches
// servers by their position in the full list.
int srvstat_ex(int32_t code, void* req, void** reply, int* replysize, int convert) {
    bool all = code == MOXAPI_SRVSTAT_ALL_GET_EX;
    std::string want = all ? std::string() : request_name(req);
    char zero[256] = {};
    // The length is cut to 256 because the callback is given the local zero buffer and not the
    // request's payload, which may be longer.
    int insize = all ? 256 : static_cast<int>(std::min<uint32_t>(req_payload_size(req), 256));
    CallbackOut out;
    int result = call_callback(44, zero, insize, out);
    constexpr size_t ROWX = sizeof(MOX_NAME) + 8;
    Rows rows = rows_of(out, 0, 4, ROWX);
    size_t head = all ? sizeof(MOX_ALLSRV_STAT_EX) : 0;
    // A named request gets exactly one record, which is filled from the matching row.
    size_t nrec = !all && !want.empty() ? 1 : rows.n;
    Reply r;
    if (int rc =
            alloc_reply(r, moxapi_reply_code(code), result, head + sizeof(MOX_SRV_STAT_EX) * nrec);
        rc != 0)
        return rc;
    if (out.length() != 0) {
        std::vector<uint32_t> st(rows.n), st2(rows.n);
        for (size_t i = 0; i < rows.n; ++i) {
            st[i] = rows.state(i, sizeof(MOX_NAME));
            st2[i] = rows.state(i, sizeof(MOX_NAME) + 4);
        }
        // The interconnects go first. Since both overlays touch only servers whose combined state
        // is still 1, a server lowered here is skipped by np_overlay.
        if (int rc = ic_overlay(true, st, &st2); rc != 0) return rc;
        if (int rc = np_overlay(st, st2); rc != 0) return rc;
        auto* recs = reinterpret_cast<MOX_SRV_STAT_EX*>(r.payload() + head);
        auto fill = [&](MOX_SRV_STAT_EX& rec, size_t i) {
            MOX_NAME n;
            std::memcpy(&n, rows.row(i), sizeof(n));
            fill_names_block(reinterpret_cast<uint8_t*>(rec.name), n);
            rec.stat = st[i];
            rec.stat2 = st2[i];
        };
        if (!all && !want.empty()) {
            size_t i = 0;
            for (; i < rows.n; ++i)
                if (bounded_text(rows.row(i), 256, 256) == want) break;
            // The index outlives the loop: it is the matching row, or rows.n when no name matched,
            // which is also the case with no rows at all.
            if (i == rows.n) {
                ASV_TR4(4, "srvstat not found.");
                return AS_ERROR_OTHER;
            }
            fill(recs[0], i);
        } else {
            for (size_t i = 0; i < rows.n; ++i) fill(recs[i], i);
        }
        // The combined states decide. {1, 1} gives 0, {1, 2} gives 3, {3, 2} gives 3, and {2, 2}
        // gives 9, since no server is online or in caution. An output with no rows also gives 9.
        // cluster() builds on this colour.
        if (all) {
            bool normal = false, caution = false;
            uint32_t color = 0;
            for (size_t i = 0; i < rows.n; ++i) {
                if (st2[i] == STATE_ONLINE) {
                    normal = true;
                } else {
                    color = 3;
                    if (st2[i] == 3 || st2[i] == 0x10000) caution = true;
                }
            }
            if (!normal && !caution) color = 9;
            reinterpret_cast<MOX_ALLSRV_STAT_EX*>(r.payload())->color = color;
        }
    }
    return finish(r, convert, reply, replysize);
}

// ---------------------------------------------------------------- one object, local server

int object_local(int32_t code, void* req, void** reply, int* replysize, int convert) {
    int32_t enum_code = MOXAPI_GRP_ENUM;
    int cb = 24;
    size_t rows_at = sizeof(MOX_NAME) + 4;
    switch (code) {
        case MOXAPI_RSCSTAT_RSC_GET:
            enum_code = MOXAPI_RSC_ENUM;
            cb = 25;
            break;
        case MOXAPI_MONSTAT_MON_GET:
            enum_code = MOXAPI_MON_ENUM;
            cb = 26;
            break;
        case MOXAPI_MONSTAT_MON_GET_EX:
            enum_code = MOXAPI_MON_ENUM;
            cb = 65;
            // This callback's output has one more 4-byte word between the count and the rows.
            rows_at = sizeof(MOX_NAME) + 8;
            break;
        default:
            break;
    }
    std::string want = request_name(req);
    Reply en;
    if (int rc = inner(enum_code, nullptr, 0, 0, en); rc != 0) return rc;
    std::vector<MOX_NAME> names = names_of(en);
    // One record for a named object, otherwise one per enumerated object. The loop stops once they
    // are filled, so a duplicate name cannot write past the payload.
    size_t capacity = want.empty() ? names.size() : 1;
    Reply r;
    if (int rc = alloc_reply(r, moxapi_reply_code(code), 0, sizeof(MOX_GRP_STAT) * capacity);
        rc != 0)
        return rc;
    auto* recs = reinterpret_cast<MOX_GRP_STAT*>(r.payload());
    size_t filled = 0;
    for (MOX_NAME& n : names) {
        if (filled == capacity) break;
        // Terminated before the comparison with the wanted name and before the record is handed to
        // the callback as a 256-byte name.
        n.name[255] = 0;
        if (!want.empty() && want != n.name) continue;
        CallbackOut out;
        int result = call_callback(cb, &n, 256, out);
        if (result != 0) {
            ASV_TR4(4, "preparation failed(%#x).", static_cast<unsigned>(result));
            return AS_ERROR_OTHER;
        }
        MOX_NAME obj = name_at(out, 0);
        fill_names_string(reinterpret_cast<uint8_t*>(&recs[filled]), obj);
        Rows rows = rows_of(out, sizeof(MOX_NAME), rows_at, ROW);
        unsigned idx = worker_myindex();
        // The rows are indexed by server, and the local server's index selects its own. An index
        // of 2 with two rows lies outside them and gives 9.
        recs[filled].stat = idx < rows.n ? rows.state(idx) : STATE_UNKNOWN;
        ++filled;
    }
    // The capacity test must stay first: with no objects there is no recs[0] to read. An empty
    // first name means that the wanted object was not enumerated or that the callback gave no
    // name. The reply is still sent, with the error in its status.
    if (capacity == 0 || recs[0].name[0] == '\0') r.hdr()->status = AS_ERROR_RANGE;
    return finish(r, convert, reply, replysize);
}

// ---------------------------------------------------------------- one object, every server

// A group's or resource's state across the servers: the last row that counts decides.
uint32_t object_color(const std::vector<uint32_t>& st) {
    // 2 is the answer when no row counts, be it because there are none or because each is 2 or 9.
    // {1, 2, 9} gives 1, {1, 4} gives 4 and {4, 1} gives 1, so the order of the rows matters.
    uint32_t color = 2;
    for (uint32_t v : st)
        if (v != 2 && v != STATE_UNKNOWN) color = v;
    return color;
}

// Flags gathered over many states and never cleared, so each object or summary needs a fresh one.
// monitor_color turns them into a colour.
struct MonClass {
    bool failed = false, caution = false, fine = false, simulated = false;
};

// A state sets at most one of failed, caution and fine, and the first test that fits wins. A state
// such as 2 sets none and so has no influence on the colour.
void classify_state(uint32_t v, bool extended, MonClass& c) {
    if (!extended) {
        if ((v & 0x100) || v == STATE_UNKNOWN)
            c.failed = true;
        else if (v == 3 || v == 10)
            c.caution = true;
        else if (v == 1 || v == 0x10001 || v == 0x10002)
            c.fine = true;
        return;
    }
    // Here the state is read as bits that may be combined: 9 (1 and 8) is failed, 3 (1 and 2) and
    // 10 (2 and 8) are caution, 1 is fine. The order matters, as 9 and 3 would also pass the last
    // test.
    if ((v & 0x100) || ((v & 0x1) && (v & 0x8)))
        c.failed = true;
    else if (((v & 0x1) && (v & 0x2)) || ((v & 0x2) && (v & 0x8)))
        c.caution = true;
    else if ((v & 0x1) || (v & 0x10001) == 0x10001 || (v & 0x10002) == 0x10002)
        c.fine = true;
    // Outside the chain above, so that this bit is noted whichever class the state falls into.
    if (v & 0x100000) c.simulated = true;
}

// Trouble together with something fine is 3, trouble alone is 4. For plain states {1, 9} gives 3,
// {9, 9} and {9, 2} give 4, and {2, 2} gives 0, since neither failed nor caution was set.
uint32_t monitor_color(const MonClass& c) {
    if (!c.failed && !c.caution) return 0;
    if (c.caution || c.fine) return 3;
    return 4;
}

// Sends one object's state on each server behind a fixed head that carries its names and colour.
// The switch describes where the callback's output keeps its count and rows; the defaults are the
// layout of a group, which resources and plain monitors share.
int object_servers(int32_t code, void* req, void** reply, int* replysize, int convert) {
    int cb = 24;
    size_t count_at = sizeof(MOX_NAME), rows_at = sizeof(MOX_NAME) + 4;
    bool monitor = false, extended = false, ic = false, np = false;
    // Monitors and interconnects also write their record into a head of this size, so the fixed
    // part of their structures must fit in it. The states start right behind the head.
    size_t head = sizeof(MOX_GRPSRV_STAT);
    switch (code) {
        case MOXAPI_RSCSTAT_SRV_GET:
            cb = 25;
            break;
        case MOXAPI_MONSTAT_SRV_GET:
            cb = 26;
            monitor = true;
            break;
        case MOXAPI_MONSTAT_SRV_GET_EX:
            cb = 65;
            monitor = extended = true;
            rows_at = sizeof(MOX_NAME) + 8;
            break;
        case MOXAPI_ICSTAT_GET:
        case MOXAPI_ICSTAT_GET_OLD:
            cb = code == MOXAPI_ICSTAT_GET ? 27 : 63;
            ic = true;
            // An interconnect's output has its colour between the name and the count, which moves
            // count and rows on by 4 bytes.
            count_at = sizeof(MOX_NAME) + 4;
            rows_at = sizeof(MOX_NAME) + 8;
            break;
        case MOXAPI_NPSTAT_GET:
        case MOXAPI_NPSTAT_GET_OLD:
            cb = code == MOXAPI_NPSTAT_GET ? 45 : 64;
            np = true;
            // The output starts with two 4-byte words, version and size, so the name begins at 8,
            // followed by the colour, the count and the rows.
            count_at = 8 + sizeof(MOX_NAME) + 4;
            rows_at = 8 + sizeof(MOX_NAME) + 8;
            head = sizeof(MOX_NP_STAT);
            break;
        default:
            break;
    }
    CallbackOut out;
    int result = call_callback(cb, req_payload_size(req) ? req_payload(req) : nullptr,
                               static_cast<int>(req_payload_size(req)), out);
    Rows rows = rows_of(out, count_at, rows_at, ROW);
    Reply r;
    if (int rc = alloc_reply(r, moxapi_reply_code(code), result, head + 4 * rows.n); rc != 0)
        return rc;
    if (out.length() != 0) {
        // Kept beside the copy in the reply because the colours of groups, resources and monitors
        // are computed from it below. Interconnects and network partitions bring their colour in
        // the output instead.
        std::vector<uint32_t> st(rows.n);
        uint8_t* stat = r.payload() + head;
        for (size_t i = 0; i < rows.n; ++i) {
            st[i] = rows.state(i);
            store32(stat + 4 * i, st[i]);
        }
        uint8_t* rec = r.payload();
        if (np) {
            auto* n = reinterpret_cast<MOX_NP_STAT*>(rec);
            MOX_NAME obj = name_at(out, 8);
            fill_names_string(reinterpret_cast<uint8_t*>(n->name), obj);
            if (out.length() >= 8) {
                n->ver = static_cast<int32_t>(load32(out.bytes()));
                n->size = static_cast<int32_t>(load32(out.bytes() + 4));
            }
            n->color = out.length() >= 8 + sizeof(MOX_NAME) + 4
                           ? load32(out.bytes() + 8 + sizeof(MOX_NAME))
                           : 0;
        } else if (ic) {
            auto* s = reinterpret_cast<MOX_IC_STAT*>(rec);
            fill_names_string(rec, name_at(out, 0));
            s->color =
                out.length() >= sizeof(MOX_NAME) + 4 ? load32(out.bytes() + sizeof(MOX_NAME)) : 0;
        } else if (monitor) {
            auto* s = reinterpret_cast<MOX_MONSRV_STAT*>(rec);
            fill_names_string(rec, name_at(out, 0), sizeof(s->reserve),
                              offsetof(MOX_MONSRV_STAT, reserve));
            // Only the extended layout has this word, between the count and the rows; in the plain
            // layout the same offset is already the first row.
            if (extended && out.length() >= sizeof(MOX_NAME) + 8)
                s->norecovery = static_cast<int32_t>(load32(out.bytes() + sizeof(MOX_NAME) + 4));
            MonClass c;
            for (uint32_t v : st) classify_state(v, extended, c);
            // The flag is added on top of the colour, so an extended colour can be 0x100003.
            // Readers have to test its bits and not compare it with 3 or 4.
            s->color = monitor_color(c) | (extended && c.simulated ? 0x100000u : 0u);
        } else {
            auto* s = reinterpret_cast<MOX_GRPSRV_STAT*>(rec);
            fill_names_string(rec, name_at(out, 0));
            s->color = object_color(st);
        }
    }
    return finish(r, convert, reply, replysize);
}

// ---------------------------------------------------------------- all groups, all monitors

int all_groups(void** reply, int* replysize, int convert) {
    Reply en;
    if (int rc = inner(MOXAPI_GRP_ENUM, nullptr, 0, 0, en); rc != 0) return rc;
    std::vector<MOX_NAME> names = names_of(en);
    Reply r;
    if (int rc = alloc_reply(r, moxapi_reply_code(MOXAPI_GRPSTAT_ALL_GET), 0,
                             sizeof(MOX_ALLGRP_STAT) + sizeof(MOX_GRP_STAT) * names.size());
        rc != 0)
        return rc;
    auto* recs = reinterpret_cast<MOX_GRP_STAT*>(r.payload() + sizeof(MOX_ALLGRP_STAT));
    bool failed = false, fine = false;
    for (size_t i = 0; i < names.size(); ++i) {
        Reply g;
        if (int rc = inner(MOXAPI_GRPSTAT_SRV_GET, names[i].name, 0, 256, g); rc != 0) return rc;
        const auto* s = reinterpret_cast<const MOX_GRPSRV_STAT*>(g.payload());
        fill_names_string(reinterpret_cast<uint8_t*>(&recs[i]), *s, sizeof(recs[i].reserve));
        recs[i].stat = s->color;
        // Only 4, 3 and 9 count as failed: a group in a failure state of its own (0x101)
        // does not colour the cluster's group summary.
        if (s->color == 4 || s->color == 3 || s->color == STATE_UNKNOWN)
            failed = true;
        else if (s->color == 0 || s->color == 1)
            fine = true;
    }
    // Without a failed group the summary is 0, with failed and fine ones it is 3, with failed ones
    // and no fine one it is 4. Colours {1, 2} give 0, {1, 4} give 3 and {2, 4} give 4, as 2 counts
    // for neither side.
    reinterpret_cast<MOX_ALLGRP_STAT*>(r.payload())->color = !failed ? 0 : fine ? 3 : 4;
    return finish(r, convert, reply, replysize);
}

int group_resources(void* req, void** reply, int* replysize, int convert) {
    std::string group = request_name(req);
    // The group name travels in the enumeration's own group field, inside its payload.
    Reply en;
    // inner() counts the name's place from the start of the payload, while offsetof counts from
    // the start of the request, so the header's size is taken off.
    if (int rc = inner(MOXAPI_RSC_ENUM, group.c_str(),
                       offsetof(APIREQ_RSC_ENUM, grpname) - MOXAPI_HDR_SIZE,
                       sizeof(APIREQ_RSC_ENUM) - MOXAPI_HDR_SIZE, en);
        rc != 0)
        return rc;
    std::vector<MOX_NAME> names = names_of(en);
    Reply r;
    if (int rc = alloc_reply(r, moxapi_reply_code(MOXAPI_GRPSTAT_RSC_GET), 0,
                             sizeof(MOX_GRPRSC_STAT) + sizeof(MOX_RSC_STAT) * names.size());
        rc != 0)
        return rc;
    auto* recs = reinterpret_cast<MOX_RSC_STAT*>(r.payload() + sizeof(MOX_GRPRSC_STAT));
    for (size_t i = 0; i < names.size(); ++i) {
        Reply s;
        if (int rc = inner(MOXAPI_RSCSTAT_SRV_GET, names[i].name, 0, 256, s); rc != 0) return rc;
        const auto* st = reinterpret_cast<const MOX_RSCSRV_STAT*>(s.payload());
        fill_names_string(reinterpret_cast<uint8_t*>(&recs[i]), *st, sizeof(recs[i].reserve));
        recs[i].stat = st->color;
    }
    // The group's own state fills the head record in front of the resources. It has to be fetched
    // even when the group has no resources.
    Reply g;
    if (int rc = inner(MOXAPI_GRPSTAT_SRV_GET, group.c_str(), 0, 256, g); rc != 0) return rc;
    const auto* gs = reinterpret_cast<const MOX_GRPSRV_STAT*>(g.payload());
    auto* head = reinterpret_cast<MOX_GRPRSC_STAT*>(r.payload());
    fill_names_string(r.payload(), *gs, sizeof(head->reserve));
    head->grpstat = gs->color;
    return finish(r, convert, reply, replysize);
}

// Runs the per-server worker for each monitor and classifies the colours it returned, not the
// server states behind them. This is why the tests differ from classify_state: 4 means failed
// here.
int all_monitors(bool extended, void** reply, int* replysize, int convert) {
    int32_t code = extended ? MOXAPI_MONSTAT_ALL_GET_EX : MOXAPI_MONSTAT_ALL_GET;
    Reply en;
    if (int rc = inner(MOXAPI_MON_ENUM, nullptr, 0, 0, en); rc != 0) return rc;
    std::vector<MOX_NAME> names = names_of(en);
    Reply r;
    if (int rc = alloc_reply(r, moxapi_reply_code(code), 0,
                             sizeof(MOX_ALLMON_STAT) + sizeof(MOX_MON_STAT) * names.size());
        rc != 0)
        return rc;
    auto* recs = reinterpret_cast<MOX_MON_STAT*>(r.payload() + sizeof(MOX_ALLMON_STAT));
    MonClass c;
    bool simulated = false, norecovery = false;
    for (size_t i = 0; i < names.size(); ++i) {
        Reply m;
        if (int rc = inner(extended ? MOXAPI_MONSTAT_SRV_GET_EX : MOXAPI_MONSTAT_SRV_GET,
                           names[i].name, 0, 256, m);
            rc != 0)
            return rc;
        const auto* s = reinterpret_cast<const MOX_MONSRV_STAT*>(m.payload());
        fill_names_string(reinterpret_cast<uint8_t*>(&recs[i]), *s, sizeof(recs[i].reserve));
        uint32_t col = s->color;
        recs[i].stat = col;
        if (!extended) {
            if (col == 4 || col == STATE_UNKNOWN)
                c.failed = true;
            else if (col == 3)
                c.caution = true;
            else if (col == 0)
                c.fine = true;
        } else {
            // Tested as bits because the colour may carry 0x100000: 0x100003 still counts as
            // caution and 0x100004 as failed.
            if ((col & 0x4) || ((col & 0x1) && (col & 0x8)))
                c.failed = true;
            else if ((col & 0x1) && (col & 0x2))
                c.caution = true;
            else
                c.fine = true;
            if (col & 0x100000) simulated = true;
            if (s->norecovery != 0) norecovery = true;
        }
    }
    // The flags are added after the colour is settled, so they cannot change it. Extended colours
    // 0x100003 and 0, with norecovery set on one of the monitors, give 0x1100003. In the plain
    // form both flags stay false.
    uint32_t color = monitor_color(c);
    if (simulated) color |= 0x100000;
    if (norecovery) color |= 0x1000000;
    reinterpret_cast<MOX_ALLMON_STAT*>(r.payload())->color = color;
    return finish(r, convert, reply, replysize);
}

// ---------------------------------------------------------------- cluster

int cluster(void** reply, int* replysize, int convert) {
    // One inner enquiry of the cluster's state: the request code, the trace text for its failure
    // and the place of the colour in its payload, which depends on the reply's structure.
    struct Part {
        int32_t code;
        const char* failure;
        size_t color_at;
    } parts[] = {
        {MOXAPI_SRVSTAT_ALL_GET_EX, "asv_srvstat_all_get_ex() failed.",
         offsetof(MOX_ALLSRV_STAT_EX, color)},
        {MOXAPI_GRPSTAT_ALL_GET, "asv_grpstat_all_get() failed.", offsetof(MOX_ALLGRP_STAT, color)},
        {MOXAPI_MONSTAT_ALL_GET, "asv_monstat_all_get() failed.", offsetof(MOX_ALLMON_STAT, color)},
    };
    // In the order of parts: servers, groups, monitors. The monitors are asked in the plain form,
    // whose colour carries no flag bits, so it can be compared with 3 and 4 below.
    uint32_t colors[3] = {};
    for (int i = 0; i < 3; ++i) {
        Reply p;
        if (int rc = inner(parts[i].code, nullptr, 0, 0, p); rc != 0) return rc;
        if (p.hdr()->status != 0) {
            ASV_TR4(4, "%s", parts[i].failure);
            return AS_ERROR_OTHER;
        }
        colors[i] =
            p.hdr()->size >= parts[i].color_at + 4 ? load32(p.payload() + parts[i].color_at) : 0;
    }
    Reply r;
    if (int rc = alloc_reply(r, moxapi_reply_code(MOXAPI_CLSSTAT_GET), 0, sizeof(MOX_CLS_STAT));
        rc != 0)
        return rc;
    // The servers decide first. With servers at 0, trouble in groups or monitors gives 3 and never
    // 4: colours {0, 4, 0} give 3. Servers at 3 or 4 give that colour whatever the others say, and
    // any other server colour gives 9.
    uint32_t color = 9;
    if (colors[0] == 0) {
        color = 0;
        if (colors[1] == 3 || colors[1] == 4 || colors[2] == 3 || colors[2] == 4) color = 3;
    } else if (colors[0] == 3 || colors[0] == 4) {
        color = colors[0];
    }
    reinterpret_cast<MOX_CLS_STAT*>(r.payload())->color = color;
    return finish(r, convert, reply, replysize);
}

}  // namespace

// The outputs are cleared before the dispatch and set again only in finish(), so a worker that
// returns an error leaves a null reply, which the callers can pass to std::free as it is. A code
// outside the family ends the same way, with AS_ERROR_PARAM.
int asv_status_worker(int32_t code, void* req, void** reply, int* replysize, int convert) {
    *reply = nullptr;
    *replysize = 0;
    switch (code) {
        case MOXAPI_SRVSTAT_GET:
        case MOXAPI_SRVSTAT_ALL_GET:
            return srvstat(code, req, reply, replysize, convert);
        case MOXAPI_SRVSTAT_GET_EX:
        case MOXAPI_SRVSTAT_ALL_GET_EX:
            return srvstat_ex(code, req, reply, replysize, convert);
        case MOXAPI_GRPSTAT_GRP_GET:
        case MOXAPI_RSCSTAT_RSC_GET:
        case MOXAPI_MONSTAT_MON_GET:
        case MOXAPI_MONSTAT_MON_GET_EX:
            return object_local(code, req, reply, replysize, convert);
        case MOXAPI_GRPSTAT_SRV_GET:
        case MOXAPI_RSCSTAT_SRV_GET:
        case MOXAPI_MONSTAT_SRV_GET:
        case MOXAPI_MONSTAT_SRV_GET_EX:
        case MOXAPI_ICSTAT_GET:
        case MOXAPI_ICSTAT_GET_OLD:
        case MOXAPI_NPSTAT_GET:
        case MOXAPI_NPSTAT_GET_OLD:
            return object_servers(code, req, reply, replysize, convert);
        case MOXAPI_GRPSTAT_ALL_GET:
            return all_groups(reply, replysize, convert);
        case MOXAPI_GRPSTAT_RSC_GET:
            return group_resources(req, reply, replysize, convert);
        case MOXAPI_MONSTAT_ALL_GET:
        case MOXAPI_MONSTAT_ALL_GET_EX:
            return all_monitors(code == MOXAPI_MONSTAT_ALL_GET_EX, reply, replysize, convert);
        case MOXAPI_CLSSTAT_GET:
            return cluster(reply, replysize, convert);
        default:
            return AS_ERROR_PARAM;
    }
}
