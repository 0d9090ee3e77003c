/*
 * Vets one request header and then carries the request out against the driver's user layer. The
 * caller reads the raw header, passes it through parse_header, sizes its payload buffer by the
 * accepted len and only then calls serve, which leans on those checks and does not repeat them.
 * Fault requests take one more step, through apply_fault, which checks the ranges of each kind.
 * Refusals travel back as negative errno numbers in the result word. No state is kept here between
 * requests: it all lives behind the mkuser calls.
 */
#include "sim_proto.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>

#include "cs_fd.h"
#include "cs_io.h"

#include "mirkern_ksvc.h"

namespace mksim {

std::optional<Header> parse_header(std::span<const uint8_t> bytes) {
    if (bytes.size() != sizeof(Header)) return std::nullopt;
    Header h;
    std::memcpy(&h, bytes.data(), sizeof h);
    // These bounds hold for every op and come first because the caller allocates and reads by nfds
    // and len: a len of 1048576 passes, 1048577 does not.
    if (h.magic != kMagic || h.nfds > kMaxFds || h.len > kMaxPayload) return std::nullopt;
    switch (static_cast<Op>(h.op)) {
        case Op::control:
        case Op::proc:
            break;
        case Op::read:
            // A read carries its byte count in cmd and has no payload, so cmd gets the limits a
            // write's len has: 4096 asks for eight sectors, 1000 is refused. A negative arg must
            // stop here, since serve casts it to an unsigned sector number.
            if (h.len != 0 || h.cmd == 0 || h.cmd > kMaxPayload || h.cmd % 512 || h.arg < 0)
                return std::nullopt;
            break;
        case Op::write:
            if (h.len == 0 || h.len % 512 || h.arg < 0) return std::nullopt;
            break;
        case Op::fault:
            // serve copies a whole Fault out of the payload without looking at its size, so a
            // shorter one must not get past this line.
            if (h.len != sizeof(Fault)) return std::nullopt;
            break;
        case Op::clock:
        case Op::unload:
        case Op::ratio:
            if (h.len != 0) return std::nullopt;
            break;
        default:
            return std::nullopt;
    }
    return h;
}

namespace {

// Ranges are tested on the 64-bit fields before any cast to int, so an oversized number is refused
// with -22 (EINVAL) and not cut down to a valid-looking one.
int32_t apply_fault(const Fault& f) {
    switch (static_cast<FaultKind>(f.kind)) {
        case FaultKind::alloc:
            if (f.a < 0 || f.a >= MK_MEM_KINDS || f.b < 0 || f.b > 1'000'000) return -22;
            mkuser::fail_alloc(static_cast<mk_mem_kind>(f.a), static_cast<int>(f.b));
            return 0;
        case FaultKind::io:
            // The error must be 0 or a negative errno: -5 passes, 5 is refused. Sectors b..c may
            // be a single one (b equal to c) but not run backwards.
            if (f.b < 0 || f.c < f.b || f.d > 0 || f.d < -4095 || f.f < -1 || f.f > 1'000'000)
                return -22;
            mkuser::fail_io(static_cast<uint64_t>(f.a), static_cast<uint64_t>(f.b),
                            static_cast<uint64_t>(f.c), static_cast<int>(f.d), f.e != 0,
                            static_cast<int>(f.f));
            return 0;
        case FaultKind::delay:
            if (f.a < 0 || f.a > 600'000 || f.b < 0 || f.b > 1'000'000) return -22;
            mkuser::delay_completions(static_cast<int>(f.a), static_cast<int>(f.b));
            return 0;
        case FaultKind::answer:
            if (f.a < 0 || f.a > 0xFFFF) return -22;
            mkuser::answer_control(static_cast<unsigned>(f.a), static_cast<int32_t>(f.b));
            return 0;
        case FaultKind::clear:
            mkuser::clear_faults();
            return 0;
        case FaultKind::dirty:
            if (f.b < 0 || f.c < f.b || f.a < 0 || f.a > 0xFFFFF) return -22;
            // A false return becomes -19 (ENODEV), which tells the caller the request was well
            // formed, unlike the -22 above.
            return mkuser::set_dirty(static_cast<int>(f.a), static_cast<uint64_t>(f.b),
                                     static_cast<uint64_t>(f.c))
                       ? 0
                       : -19;
        case FaultKind::hold:
            // The count is -1 or 1 to 1000000; zero is refused.
            if (f.b < 0 || f.c < f.b || f.d < 1 || f.d > 600'000 || f.e < -1 || f.e == 0 ||
                f.e > 1'000'000)
                return -22;
            mkuser::hold_writes(static_cast<uint64_t>(f.a), static_cast<uint64_t>(f.b),
                                static_cast<uint64_t>(f.c), static_cast<int>(f.d),
                                static_cast<int>(f.e));
            return 0;
        case FaultKind::writer_sem:
            if (f.a < 1 || f.a > 600'000 || f.b < 1 || f.b > 1'000'000) return -22;
            mkuser::delay_writer_sem(static_cast<int>(f.a), static_cast<int>(f.b));
            return 0;
        case FaultKind::echo:
            if (f.a != 0 && f.a != 1) return -22;
            mkuser::drop_echo(f.a == 1);
            return 0;
    }
    return -22;
}

}  // namespace

Reply serve(const Header& h, std::span<uint8_t> payload, const mkuser::Caller& caller) {
    Reply reply;
    switch (static_cast<Op>(h.op)) {
        case Op::control:
            reply.result = mkuser::control(h.minor, h.cmd, payload, caller);
            // The record is handed to the driver in place and sent back whole, whatever the
            // result, so the answer is as long as the request's payload.
            reply.data.assign(payload.begin(), payload.end());
            break;
        case Op::read:
            if (!caller.admin) {
                reply.result = -MK_EPERM;
                break;
            }
            reply.data.resize(h.cmd);
            reply.result = mkuser::io(h.minor, false, static_cast<uint64_t>(h.arg),
                                      {std::span<uint8_t>(reply.data)});
            // A failed read answers with the error alone, so the buffer's contents are never taken
            // for sector data.
            if (reply.result != 0) reply.data.clear();
            break;
        case Op::write:
            reply.result = caller.admin
                               ? mkuser::io(h.minor, true, static_cast<uint64_t>(h.arg), {payload})
                               : -MK_EPERM;
            break;
        case Op::proc: {
            bool exists = false;
            const std::string name(payload.begin(), payload.end());
            const std::string text = mkuser::proc_text(name, &exists);
            reply.result = exists ? 0 : -2;
            reply.data.assign(text.begin(), text.end());
            break;
        }
        case Op::fault: {
            Fault f;
            std::memcpy(&f, payload.data(), sizeof f);
            reply.result = caller.admin ? apply_fault(f) : -MK_EPERM;
            break;
        }
        case Op::clock:
            if (!caller.admin || h.arg < -(1ll << 32) || h.arg > (1ll << 32)) {
                reply.result = -22;
                break;
            }
            mkuser::advance_clock(h.arg);
            break;
        case Op::ratio: {
            const int ratio = mkuser::ratio(h.minor);
            reply.result = ratio < 0 ? -19 : ratio;
            break;
        }
        case Op::unload:
            // Nothing is unloaded here. stop lets the connection's thread send this answer first;
            // main then leaves its loop, joins the connections and unloads the driver.
            reply.result = caller.admin ? 0 : -MK_EPERM;
            reply.stop = caller.admin;
            break;
    }
    return reply;
}

}  // namespace mksim
