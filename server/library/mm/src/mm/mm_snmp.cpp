// The child's SNMP thread: the trap listener feeds the trap queue (mm_snmp_callback, in the
// listener's callback threads); the thread takes one datagram at a time off it, decodes it
// (mm_trap.cpp), applies it to every SNMP monitor and waits for their recoveries, holding
// the BMC in its failover state around them when the message type asks for it
// (mm_bmc.cpp).
#include <arpa/inet.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "apicl.h"
#include "mm.h"
#include "moxsnmpmgr.h"
#include "shmrm.h"

namespace {

// How far mm_snmp_init got: 0 nothing, 1 the trap queue exists, 2 the listener runs too, 3 the BMC
// is set up as well. mm_snmp_term enters its switch at this stage, so a stage may be recorded only
// after its step succeeded.
int gsnmpinitflag = 0;
pthread_t gwaitfotid{};
// True while gwaitfotid names a thread that still has to be joined. The thread id alone cannot
// tell, since pthread_t has no portable "none" value.
bool gwaitfo = false;

// The port text of a target, after its last ":"; empty when there is none.
std::string_view port_text(const char* target) {
    // The result points into the target's own text and copies nothing, so it is usable only while
    // that text stays unchanged. "host:5000" gives "5000"; "host:" gives an empty text, just like
    // a target without a colon.
    const std::string_view t(target);
    const auto at = t.rfind(':');
    return at == std::string_view::npos ? std::string_view() : t.substr(at + 1);
}

}  // namespace

// Takes the whole text as a decimal number from 1 to 65535; `*port` is left untouched on failure.
// "162" gives 162; "162x" fails because from_chars stops before the end, "70000" because of the
// range, and "-1" because from_chars takes no sign for an unsigned value.
bool mm_parse_port(std::string_view text, uint16_t* port) {
    unsigned v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || v < 1 || v > 65535)
        return false;
    *port = static_cast<uint16_t>(v);
    return true;
}

// Runs in the listener's threads. mm_queueing copies the bytes, so the queue never refers to `buf`
// after the return. A full queue is passed back without a log line here, since mm_queueing itself
// logs the first drop.
int mm_snmp_callback(char* buf, int size) {
    const int ret = mm_queueing(&gtrapqueue, buf, size);
    if (ret == 0) {
        MMLOG(8, "queueing() succeed(pdu=%#x,size=%d)",
              static_cast<unsigned>(reinterpret_cast<uintptr_t>(buf)), size);
    } else if (ret != MM_QUEUE_FULL) {
        MMLOG(1, "queueing() failed(ret=%d,errno=%d)", ret, errno);
    }
    return ret;
}

int mm_snmp_term(MM_MRWCONF_INFO* table, int count) {
    int ret = 0;
    // Each case falls into the next, so the stages are undone in the reverse order of
    // mm_snmp_init. The listener has to stop before the queue goes, as its callback still writes
    // to it. A step that fails is logged and the rest still runs.
    switch (gsnmpinitflag) {
        case 3:
            if ((ret = mm_bmc_term(table, count)) != 0)
                MMLOG(1, "mm_bmc_term() failed.(ret=%d)", ret);
            [[fallthrough]];
        case 2:
            if ((ret = snmpmgr_stop()) != 0) MMLOG(1, "snmpmgr_stop() failed.(ret=%d)", ret);
            [[fallthrough]];
        case 1:
            if ((ret = mm_queue_destroy(&gtrapqueue)) != 0)
                MMLOG(1, "mm_queue_destroy() failed.(ret=%d)", ret);
            gsnmpinitflag = 0;
            return 0;
        // Also reached after a failed mm_snmp_init, which has already undone its stages and set
        // the flag back to 0. The monitors are then left with status 3 in the segment.
        case 0:
            MMLOG(1, "not initialized snmp.(init=%d)", gsnmpinitflag);
            for (int i = 0; i < count; ++i) shmrm_setmonstat("mrw", table[i].name, 3);
            return -1;
        default:
            MMLOG(1, "invalid initflag.(init=%d)", gsnmpinitflag);
            return -1;
    }
}

// One listener serves all SNMP monitors, so the ports named in their targets must agree. Targets
// without a port are passed over: "a:5000", "b", "c:5000" give 5000, and 162 is used when no
// target names one. The first bad or differing port ends the loop.
int mm_snmp_init(MM_MRWCONF_INFO* table, int count) {
    const char* failure = nullptr;
    int ret = 0;
    std::string ptext;
    for (int i = 0; i < count && failure == nullptr; ++i) {
        const std::string_view p = port_text(table[i].target);
        if (p.empty()) continue;
        uint16_t v = 0;
        if (!mm_parse_port(p, &v)) {
            MMLOG(1, "invalid port setting.(name=%s,tg=%s)", table[i].name, table[i].target);
            failure = "Invalid setting. a port number is not identified.";
        } else if (!ptext.empty() && ptext != p) {
            MMLOG(1, "recv port is not same in all snmp mrw.");
            failure = "Invalid setting. a port number is not identified.";
        } else {
            ptext = std::string(p);
        }
    }
    uint16_t port = 162;
    if (failure == nullptr) {
        if (ptext.empty()) ptext = "162";
        // The result needs no check: the text is either "162" or one that passed mm_parse_port in
        // the loop above.
        mm_parse_port(ptext, &port);
        MMLOG(4, "trap recv port is %s(%#x).", ptext.c_str(), htons(port));
        if ((ret = mm_queue_create(&gtrapqueue)) != 0) {
            MMLOG(1, "mm_queue_create() failed.(ret=%d)", ret);
            failure = "Internal Error.";
        } else {
            gsnmpinitflag = 1;
        }
    }
    if (failure == nullptr) {
        // The queue has to exist before this call, because the callback can run as soon as the
        // listener does. The port goes over in network byte order: 162 is 0x00a2, which a
        // little-endian host passes as 0xa200.
        if ((ret = snmpmgr_start(htons(port), mm_snmp_callback)) != 0) {
            MMLOG(1, "snmpmgr_start(port=%#x) failed.(ret=%d)", htons(port), ret);
            failure = "Failed to initialize a port to recive SNMP Trap.";
        } else {
            gsnmpinitflag = 2;
        }
    }
    if (failure == nullptr) {
        if ((ret = mm_bmc_init(table, count)) != 0) {
            MMLOG(1, "mm_bmc_init() failed.(ret=%d)", ret);
            failure = "Failed to initialize IPMI driver or BMC firmware.";
        } else {
            gsnmpinitflag = 3;
            return 0;
        }
    }
    MMEVENT(mm_ev::snmp_setup_failed, -1, failure);
    // Undoes only the stages that were reached. At stage 0 the call is left out, since
    // mm_snmp_term would treat it as an error and set the monitors' status.
    if (gsnmpinitflag > 0) mm_snmp_term(table, count);
    return -1;
}

// Waits up to `seconds` for a trap that concerns the monitors. The return value is 0 in every
// case; the caller learns of a trap only from `*out`, which stays as it was on a timeout, at the
// child's end and for a datagram that asks for no recovery.
int mm_snmp_monqueue(MM_MRWERR_INFO* out, int seconds) {
    // The tick is in microseconds, 200000 when none is configured, which makes 5 ticks a second.
    // The division drops the remainder: a tick of 300000 gives 3 ticks, or 0.9 seconds, for each
    // second asked for.
    const int tick = gmmpol.interval > 0 ? gmmpol.interval : 200000;
    const long ticks = static_cast<long>(seconds) * (1000000 / tick);
    for (long i = 0; i < ticks; ++i) {
        if (gchldendflag.load() != -1) {
            MMLOG(8, "child process end.(flag=%d)", gchldendflag.load());
            return 0;
        }
        if (!mm_tick(tick)) continue;
        // Without a successful init there is no queue and no usable mutex. The ticks still pass,
        // so mm_snmp_main keeps its rhythm for the monitors marked invalid.
        if (gsnmpinitflag <= 0) continue;
        void* data = nullptr;
        int size = 0;
        int ret = mm_dequeueing(&gtrapqueue, &data, &size);
        if (ret != 0) MMLOG(8, "dequeueing() failed.(ret=%d)", ret);
        // An empty queue is reported as null data with return value 0. From here on this function
        // owns the buffer and has to free it on each path.
        if (data == nullptr) continue;
        auto* pdu = static_cast<uint8_t*>(data);
        const auto addr = static_cast<unsigned>(reinterpret_cast<uintptr_t>(pdu));
        const MM_MSGTYPE_INFO* first =
            gsnmptypeinfo.typenum > 0 ? &gsnmptypeinfo.ptype[0] : nullptr;
        if (gmmpol.machinemodel == 3) {
            // Ten bytes to a log line: each takes five characters ("0x30,"), so 50 and the final
            // NUL fit in the 64 of `line`.
            for (int at = 0; at < size; at += 10) {
                char line[64] = {};
                int w = 0;
                for (int k = at; k < size && k < at + 10; ++k)
                    w += std::snprintf(line + w, sizeof line - static_cast<std::size_t>(w),
                                       "0x%02x,", pdu[k]);
                MMLOG(4, "%s", line);
            }
            const int kind = mm_bmc_chktrap(pdu, size);
            switch (kind) {
                case 16:
                case 17:
                case 18:
                    *out = MM_MRWERR_INFO{first, 257, kind};
                    MMLOG(4,
                          kind == 16   ? "recv snmp recoverble trap(performdeg)(pdu=0x%02x,size=%d)"
                          : kind == 17 ? "recv snmp recoverble trap(predict)(pdu=0x%02x,size=%d)"
                                       : "recv snmp recoverble trap(performdeg&predict)(pdu=0x%02x,"
                                         "size=%d)",
                          addr, size);
                    break;
                // The decoder has just stored the sender's name in excludesvr, and it is used here
                // before the next datagram can replace it. `*out` stays empty, so no monitor
                // recovers because of this trap.
                case 19:
                    MMLOG(4, "recv snmp fatal trap(nodata)(pdu=0x%02x,size=%d)", addr, size);
                    ret = apiclw_fast_timeout(ghostname, excludesvr);
                    if (ret != 0) {
                        MMLOG(1, "apiclw_fast_timeout() failed.(ret=%d)", ret);
                    } else {
                        MMLOG(4, "apiclw_fast_timeout(host=%s,exclude=%s) execute.(ret=%d)",
                              ghostname, excludesvr, ret);
                    }
                    break;
                case 20:
                    MMLOG(4, "recv snmp fatal trap(data)(pdu=0x%02x,size=%d)", addr, size);
                    break;
                default:
                    MMLOG(4, "recv snmp unknown trap()(pdu=0x%02x,size=%d)", addr, size);
                    break;
            }
            // On this model any datagram ends the wait, even an unknown one. On the others an
            // unknown datagram is freed and the remaining ticks go on.
            std::free(data);
            return 0;
        }
        if (mm_bmc_chktrap(pdu, size) == 0) {
            *out = MM_MRWERR_INFO{first, 257, 0};
            MMLOG(4, "recv snmp trap(pdu=%#x,size=%d)", addr, size);
            std::free(data);
            return 0;
        }
        MMLOG(4, "recv unknown snmp trap(pdu=%#x,size=%d)", addr, size);
        std::free(data);
    }
    return 0;
}

int mm_snmp_main(MM_MRWCONF_INFO* table, int count) {
    MMLOG(8, "start - ()");
    // The first monitor's interval sets the rhythm for all. The test of `count` comes first so
    // that an empty table is not read.
    const int seconds = count > 0 && table[0].interval > 0 ? table[0].interval : 1;
    for (;;) {
        // Made anew in each round, so that a wait without a trap is not taken for the previous
        // trap again.
        MM_MRWERR_INFO trap{nullptr, 0, 0};
        mm_snmp_monqueue(&trap, seconds);
        if (gchldendflag.load() != -1) {
            MMLOG(8, "child process end.(flag=%d)", gchldendflag.load());
            break;
        }
        const bool coop = trap.type != nullptr && trap.type->execmd == 1;
        if (coop && gmmpol.machinemodel != 3) {
            mm_bmc_beginfo(nullptr);
            const int ret = mm_bmc_start_waitfo(&gwaitfotid);
            if (ret != 0) {
                // Without the refresher the recoveries still run. gwaitfo stays false, so nothing
                // is joined later.
                MMLOG(1, "pthread_create(bmc_waitfo) failed.(errno=%d)", ret);
            } else {
                gwaitfo = true;
                MMLOG(8, "pthread_create(bmc_waitfo) success.(tid=%#p)",
                      reinterpret_cast<void*>(gwaitfotid));
            }
        }
        // Called after a timeout too, because monitors marked invalid are driven to their error
        // status without any trap. It returns once the recoveries are joined, so the counts read
        // below are those the actions left.
        int ret = mm_multimon_action(&trap, table, count);
        if (ret != 0) MMLOG(1, "multimon_action() failed.(ret=%d)", ret);
        if (!coop) continue;
        bool down = false;
        for (int i = 0; i < count && !down; ++i) {
            const int fa = table[i].act.action;
            down = table[i].act.final_cur.load() > 0 && (fa == 3 || fa == 4 || fa == 5);
        }
        if (down) {
            // Has to come before the join, which waits for the refresher to notice it.
            gbmcinitflag = -1;
            MMLOG(2, "not execute pthread_join(waitfo).(%d/%d:tid=%#p)", 0, count,
                  reinterpret_cast<void*>(gwaitfotid));
            // The refresher sees the progress -1 at its next tick and ends by itself,
            // leaving the watchdog in its failover state.
            if (gwaitfo) {
                pthread_join(gwaitfotid, nullptr);
                gwaitfo = false;
            }
            continue;
        }
        MMLOG(4, "execute pthread_join(waitfo).(%d/%d:tid=%#p)", 0, count,
              reinterpret_cast<void*>(gwaitfotid));
        // The failover state was not entered on this model, so there is nothing to stop or to end.
        if (gmmpol.machinemodel == 3) continue;
        if (gwaitfo) {
            mm_bmc_stop_waitfo();
            if ((ret = pthread_join(gwaitfotid, nullptr)) != 0) {
                MMLOG(1, "pthread_join() failed.(tid=%#x,errno=%d)",
                      static_cast<unsigned>(gwaitfotid), ret);
            } else {
                MMLOG(8, "pthread_join(bmc_waitfo) success.(tid=%#p)",
                      reinterpret_cast<void*>(gwaitfotid));
            }
            gwaitfo = false;
        }
        // Comes after the join, so the refresher can no longer act on the failover state once it
        // has been ended.
        mm_bmc_endfo(nullptr);
    }
    if (gwaitfo) {
        mm_bmc_stop_waitfo();
        pthread_join(gwaitfotid, nullptr);
        gwaitfo = false;
    }
    MMLOG(8, "end - (ret=%d)", 0);
    return 0;
}

void* mm_snmp_thread(void*) {
    MMLOG(8, "start - ()");
    MM_MRWCONF_INFO* table = gsnmptypeinfo.pconf.get();
    const int count = gsnmptypeinfo.confnum;
    int result = 0;
    int ret = mm_snmp_init(table, count);
    // Sent whether the init succeeded or not, and before the endless loop, so that whoever waits
    // for this thread's start is not held up.
    mm_sendchldcondsig();
    if (ret != 0) {
        MMLOG(1, "snmp_init() failed.(ret=%d)", ret);
        // The thread goes on after a failed init. The mark makes mm_multimon_action give each
        // monitor status 257 in the coming rounds, through the usual retries, so its configured
        // recovery can still start.
        for (int i = 0; i < count; ++i) table[i].invalidflag.store(1);
    }
    if ((ret = mm_snmp_main(table, count)) != 0) {
        MMLOG(1, "snmp_main() failed.(ret=%d)", ret);
        result = 2;
    }
    if ((ret = mm_snmp_term(table, count)) != 0) MMLOG(1, "snmp_term() failed.(ret=%d)", ret);
    MMLOG(8, "end - (ret=%d)", result);
    return reinterpret_cast<void*>(static_cast<intptr_t>(result));
}
