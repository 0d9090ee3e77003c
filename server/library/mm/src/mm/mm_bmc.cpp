// The BMC's part in the SNMP monitors: at set-up it is told that the cluster runs, given
// the cluster's trap receivers as its trap destinations and, by support level, its failover
// timer and watchdog or the IO-fencing slots; around one trap's recoveries its failover
// watchdog is put into its failover state and refreshed by a thread of its own.
//
// `gbmcinitflag` counts the steps of the level's set-up that were done (six at every
// level), so that a tear-down undoes exactly those; -1 says that this server is going
// down and the BMC is to be left in its failover state.
#include <arpa/inet.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "mm.h"
#include "moxbmc.h"
#include "moxxml.h"

// Predicate for gbmcwdtcond, written under gbmcwdtmut once the refresher runs. A condition
// variable does not remember a signal, so this flag records that it was sent.
bool gbmcwdtsignalled = false;

namespace {

constexpr int kFullSetup = 6;
constexpr int kMaxAddresses = 32;
// Stop request for the refresher: cleared before the thread is created, set by mm_bmc_stop_waitfo
// and polled by waitfo_tick.
std::atomic<bool> gwaitfostop{false};

bool rusa() {
    return gmmpol.machinemodel == 3;
}

// Two outcomes come back: the return value tells whether the exchange worked, *code is the BMC's
// own answer. *code is zeroed first so that a failed exchange cannot show the code of an earlier
// command.
int set_status(uint8_t stat, uint8_t* code) {
    *code = 0;
    const int ret = bmc_SetKestraVionStatus(BMC_SEL_SET_STATUS, stat, code);
    if (rusa()) {
        MMLOG_AS("mm_bmc_init", 4,
                 "bmc_SetKestraVionStatus(stat=0x%02x,code=0x%02x) executed.(ret=%d)", stat, *code,
                 ret);
    } else {
        MMLOG_AS("mm_bmc_init", 4, "bmc_SetKestraVionStatus(stat=%#x,code=%#x) executed.(ret=%d)",
                 stat, *code, ret);
    }
    return ret;
}

// `order` selects the action: 1 at set-up (and with zero times at tear-down), 3 when recoveries
// begin, 4 when they end.
int set_wdt(uint8_t order, uint16_t wdt, uint16_t wait, uint8_t* code) {
    *code = 0;
    const int ret = bmc_SetFailOverWdt(BMC_SEL_SET_FAILOVER_WDT, order, wdt, wait, code);
    MMLOG_AS("mm_bmc", 4, "bmc_SetFailOverWdt(stat=%#x,wdt=%d,wait=%d,code=%#x) executed.(ret=%d)",
             order, wdt, wait, *code, ret);
    return ret;
}

int set_timer(uint16_t wait, uint8_t* code) {
    *code = 0;
    const int ret = bmc_SetFailOverTimer(BMC_SEL_SET_FAILOVER_TIMER, wait, code);
    MMLOG_AS("mm_bmc", 4, "bmc_SetFailOverTimer(wait=%d,code=%#x) executed.(ret=%d)", wait, *code,
             ret);
    return ret;
}

// Takes the address in network byte order, as inet_pton stored it. The preset buffer is the result
// should inet_ntop fail.
std::string ip_text(uint32_t a) {
    char b[INET_ADDRSTRLEN] = "0.0.0.0";
    in_addr in{};
    in.s_addr = a;
    inet_ntop(AF_INET, &in, b, sizeof b);
    return b;
}

// Sleeps one tick; false when the refresher is to end.
bool waitfo_tick(long us) {
    // The steady clock keeps the tick's length unaffected when the system time is set.
    const auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(us);
    for (;;) {
        // Tested before the deadline, so an end request wins even when the tick has just run out.
        // Any gchldendflag other than -1 ends the refresher too.
        if (gwaitfostop.load() || gchldendflag.load() != -1) return false;
        const auto now = std::chrono::steady_clock::now();
        if (now >= end) return true;
        const auto left = end - now;
        // Sleeping in slices of at most 10 ms bounds the delay in noticing a stop: a 200000 us
        // tick takes about 20 slices, the last cut to the time left.
        std::this_thread::sleep_for(
            left < std::chrono::milliseconds(10)
                ? left
                : std::chrono::steady_clock::duration(std::chrono::milliseconds(10)));
    }
}

void* waitfo_thread(void*) {
    mm_bmc_waitfo();
    return nullptr;
}

}  // namespace

// Merges the receivers into the BMC's own 32-entry table: read it, edit the copy, write it back.
// Flag 0xFF registers, any other value removes. Returns 0, 15 when there are too many addresses,
// or -1 for a port conflict, a bad port or a failed write.
int mm_bmc_setallip(MM_MRWCONF_INFO* table, int count, int flag) {
    const bool reg = flag == 0xFF;
    const bool r3 = rusa();
    std::vector<uint32_t> addrs;
    std::string port;
    for (int i = 0; i < count; ++i) {
        MM_MRWCONF_INFO& m = table[i];
        const std::string_view t(m.target);
        const auto colon = t.rfind(':');
        const std::string_view ap = colon == std::string_view::npos ? t : t.substr(0, colon);
        if (colon != std::string_view::npos && colon + 1 < t.size()) {
            const std::string p(t.substr(colon + 1));
            // One port is sent for all destinations, so two explicit ports must agree. A target
            // without a port conflicts with none.
            if (!port.empty() && p != port) {
                MMLOG(1, "%s: not same recv port.", m.name);
                return -1;
            }
            port = p;
            MMLOG(8, "%s: target port is %s.", m.name, p.c_str());
        } else {
            MMLOG(8, "%s: target port is default.", m.name);
        }
        std::vector<std::string> pieces;
        if (r3) {
            std::size_t at = 0;
            for (;;) {
                const auto semi = ap.find(';', at);
                // A count of npos takes the rest of the text. "a;b" yields two pieces, and "a;"
                // yields "a" and an empty piece, which then counts as an invalid address.
                pieces.emplace_back(
                    ap.substr(at, semi == std::string_view::npos ? semi : semi - at));
                if (semi == std::string_view::npos) break;
                at = semi + 1;
            }
        } else {
            pieces.emplace_back(ap);
        }
        for (const std::string& piece : pieces) {
            in_addr a{};
            uint32_t v = 0;
            if (inet_pton(AF_INET, piece.c_str(), &a) == 1) v = a.s_addr;
            // Reported only when registering, so that removing the same table does not raise the
            // event again.
            if (v == 0 && reg) {
                MMLOG(1, "%s: target ip is invalid.(c=%s,k=%s)", m.name, m.object, m.target);
                MMEVENT(mm_ev::monitor_setting_error, static_cast<const char*>(m.name), 0,
                        "Keyword is invalid format.");
                m.invalidflag.store(1);
            }
            // Model 3 keeps a bad address as a zero placeholder, which still counts towards the
            // limit; other models drop it.
            if (v == 0 && !r3) continue;
            bool dup = false;
            // For targets A, B, A, model 3 blanks the earlier entry and ends with 0, B, A, while
            // other models keep the first and end with A, B.
            for (uint32_t& e : addrs) {
                if (v == 0 || e != v) continue;
                dup = true;
                if (r3) {
                    MMLOG(1, "%s: target ip is duplicated.(c=%s,k=%s)", m.name, m.object, m.target);
                    e = 0;
                } else {
                    MMLOG(8, "%s: target ip is duplicated.(c=%s,k=%s)", m.name, m.object, m.target);
                }
            }
            if (dup && !r3) continue;
            if (static_cast<int>(addrs.size()) >= kMaxAddresses) {
                MMLOG(1, "too many ip.(max=%d)", kMaxAddresses);
                return 15;
            }
            addrs.push_back(v);
            if (r3) {
                MMLOG(8, "%s: set target ip.(%d : %s(0x%02x))", m.name,
                      static_cast<int>(addrs.size()) - 1, piece.c_str(), v);
            } else {
                MMLOG(8, "%s: set target ip.(%d : %s(%#x))", m.name,
                      static_cast<int>(addrs.size()) - 1, piece.c_str(), v);
            }
        }
    }
    // Both blocks lie end to end: the BMC numbers them from 1, and block b+1 fills tbl[16*b]
    // onwards, so index 20 is entry 4 of block 2.
    SNMP_INFO tbl[2 * 16] = {};
    for (int b = 0; b < 2; ++b) {
        uint8_t code = 0, blk = 0;
        const int ret = bmc_GetSnmpStatusAll(BMC_SEL_GET_SNMP_STATUS, static_cast<uint8_t>(b + 1),
                                             &code, &blk, &tbl[16 * b]);
        MMLOG(8, "bmc_GetSnmpStatusAll(blk=%#x,code=%#x,info=%#p) executed.(ret=%d)", b + 1, code,
              static_cast<void*>(&tbl[16 * b]), ret);
    }
    bool any_valid = false;
    for (uint32_t a : addrs) any_valid = any_valid || a != 0;
    // On model 3 the cluster owns the table: entries that match none of its addresses are cleared,
    // unless it has no valid address at all. Other models keep foreign entries.
    if (r3 && any_valid) {
        for (SNMP_INFO& e : tbl) {
            bool known = false;
            for (uint32_t a : addrs) known = known || (a != 0 && a == e.ipaddr);
            if (!known) e = SNMP_INFO{0, 0};
        }
    }
    // Marks the addresses that need no new entry, being either blank or already in the table.
    std::vector<bool> done(addrs.size(), false);
    for (std::size_t k = 0; k < addrs.size(); ++k) {
        if (addrs[k] == 0) {
            done[k] = true;
            continue;
        }
        // The scan does not stop at the first match, so an address held twice by the BMC is
        // updated or erased in both places.
        for (int i = 0; i < 32; ++i) {
            if (tbl[i].ipaddr != addrs[k]) continue;
            if (reg) {
                tbl[i].flag = 0xFF;
                MMLOG(4, "set registered ip.(%d : %s(%#x))", i, ip_text(addrs[k]).c_str(),
                      addrs[k]);
            } else {
                tbl[i] = SNMP_INFO{0, 0};
                MMLOG(4, "remove registered ip.(%d : %s(%#x))", i, ip_text(addrs[k]).c_str(),
                      addrs[k]);
            }
            done[k] = true;
        }
    }
    uint16_t pnum = 0;
    if (reg) {
        for (std::size_t k = 0; k < addrs.size(); ++k) {
            if (done[k]) continue;
            int free_at = -1;
            // New addresses are placed after the known ones were matched, each in the lowest free
            // entry. Foreign entries take up room too: with 30 of them kept, a third new address
            // fails. Nothing has been written to the BMC yet at that point.
            for (int i = 0; i < 32 && free_at < 0; ++i)
                if (tbl[i].ipaddr == 0) free_at = i;
            if (free_at < 0) {
                MMLOG(1, "too many ip.(max=%d)", kMaxAddresses);
                return 15;
            }
            tbl[free_at] = SNMP_INFO{addrs[k], 0xFF};
            MMLOG(4, "add new ip.(%d : %s(%#x))", free_at, ip_text(addrs[k]).c_str(), addrs[k]);
        }
        // 162 is the standard SNMP trap port.
        const std::string ptext = port.empty() ? "162" : port;
        if (!mm_parse_port(ptext, &pnum)) {
            MMLOG(1, "invalid port setting.(port=%s)", ptext.c_str());
            return -1;
        }
        MMLOG(4, "trap dest port is %s(%#x).", ptext.c_str(), pnum);
    }
    for (int b = 0; b < 2; ++b) {
        bool used = false;
        for (int i = 0; i < 16; ++i) used = used || tbl[16 * b + i].ipaddr != 0;
        // Removal does write empty blocks, because writing the emptied block is what erases its
        // entries.
        if (reg && !used) {
            MMLOG(8, "do not set block.(blk=%#x)", b + 1);
            continue;
        }
        uint8_t code = 0, blk = 0;
        const int ret = bmc_SetSnmpIpAddressAll(BMC_SEL_SET_SNMP_IP, static_cast<uint8_t>(b + 1),
                                                &tbl[16 * b], &code, &blk);
        MMLOG(4, "bmc_SetSnmpIpAddressAll(code=%#x,blk=%#x,info=%#p) executed.(ret=%d)", code,
              b + 1, static_cast<void*>(&tbl[16 * b]), ret);
        // Stops here on failure, so the port is sent only after the block writes have succeeded.
        if (ret != 0 || code != 0) return -1;
    }
    uint8_t code = 0;
    const int ret = bmc_SetSnmpPortAddress(BMC_SEL_SET_SNMP_PORT, reg ? pnum : 0, &code);
    MMLOG(4, "bmc_SetSnmpPortAddress(code=%#x,port=%#x) executed.(ret=%d)", code, reg ? pnum : 0,
          ret);
    return ret != 0 || code != 0 ? -1 : 0;
}

// Builds a bitmap of 16 slots from this server's configuration and sends it with `flag`, 1 at
// set-up and 0 at tear-down. Returns MM_ERR_XML when the configuration cannot be loaded, in which
// case nothing is sent, and -1 when the BMC command fails.
int mm_bmc_setiofencslot(int flag) {
    int result = 0;
    const int lret = xmllib_load_config();
    BMC_IOFENCING_SLOT slot{};
    uint8_t code = 0;
    if (lret != 0) {
        MMLOG_AS("bmc_setiofence", 1, "xmllib_load_config() failed.(ret=%d)", lret);
        result = MM_ERR_XML;
    } else {
        for (int n = 1; n <= 16; ++n) {
            char key[512];
            std::snprintf(key, sizeof key, "/root/server@%s/iofencing/slot%d", ghostname, n);
            int v = 0, size = sizeof v;
            const int ret = xmllib_get_value(key, MOXXML_VALUE_INT, &v, &size);
            if (ret != 0) {
                MMLOG_AS("bmc_setiofence", 4, "xmllib_get_value() failed.(ret=%d key=%s size=%d)",
                         ret, key, size);
                // A slot that is not configured is simply off and does not fail the call.
                v = 0;
            } else if (v != 0 && v != 1) {
                MMLOG_AS("bmc_setiofence", 2,
                         "invalid param and reset(slot%d:%d -> 0). check conf.", n, v);
                v = 0;
            }
            // Slots count from 1, bits from 0: slot 10 gives (10-1)/8 = byte 1 and (10-1)%8 = bit
            // 1, so PCIeSlot[1] gets 0x02.
            if (v == 1) slot.PCIeSlot[(n - 1) / 8] |= static_cast<uint8_t>(1u << ((n - 1) % 8));
        }
        const int ret = bmc_SetIOFencingConfig(BMC_SEL_SET_IOFENCING, static_cast<uint8_t>(flag),
                                               slot, 0, &code);
        MMLOG_AS(
            "bmc_setiofence", 4,
            "bmc_SetIOFencingConfig(flag=0x%02x,slot=0x%02x,0x%02x,code=0x%02x) executed.(ret=%d)",
            flag, slot.PCIeSlot[0], slot.PCIeSlot[1], code, ret);
        if (ret != 0 || code != 0) result = -1;
    }
    uint8_t gflag = 0, reserved = 0;
    BMC_IOFENCING_SLOT got{};
    code = 0;
    // Read back for the log only; its outcome does not change the result. It runs even when the
    // configuration could not be loaded.
    const int gret = bmc_GetIOFencingConfig(BMC_SEL_GET_IOFENCING, &code, &gflag, &got, &reserved);
    MMLOG_AS("bmc_setiofence", 4,
             "bmc_GetIOFencingConfig(flag=0x%02x,slot=0x%02x,0x%02x,code=0x%02x) executed.(ret=%d)",
             gflag, got.PCIeSlot[0], got.PCIeSlot[1], code, gret);
    // Unload is paired with a successful load only.
    if (lret == 0) {
        const int ret = xmllib_unload_config();
        if (ret != 0) MMLOG_AS("bmc_setiofence", 1, "xmllib_unload_config() failed.(ret=%d)", ret);
    }
    return result;
}

// Undoes the counted steps in reverse order, each test admitting one step and those before it. A
// failed undo is logged and the rest still run, so the result is 0 unless nothing was initialized.
int mm_bmc_term(MM_MRWCONF_INFO* table, int count) {
    const int p = gbmcinitflag;
    if (p == 0) {
        MMLOG(1, "not initialized bmc.(init=%d)", p);
        return -1;
    }
    uint8_t code = 0;
    int ret = 0;
    // A count of -1 passes both branches, so only the library is closed and the BMC's state stays
    // as it is. On model 3 a count of 4 removes the addresses, sends status 0x81, resets the
    // capability to 1 and then closes.
    if (p > 0 && rusa()) {
        if (p >= 6 && (ret = mm_bmc_setiofencslot(0)) != 0)
            MMLOG(1, "bmc_setiofencslot(flag=0x%02x) failed(ret=%d)", 0, ret);
        if (p >= 5) set_status(0x84, &code);
        if (p >= 4 && (ret = mm_bmc_setallip(table, count, 0)) != 0)
            MMLOG(1, "bmc_setip(flag=0x%02x) failed(ret=%d)", 0, ret);
        if (p >= 3) set_status(0x81, &code);
        if (p >= 2) {
            ret = bmc_SetKestraVionCapability(BMC_SEL_SET_CAPABILITY, 1, &code);
            MMLOG(4, "bmc_SetKestraVionCapability(SupprtLevel=0x%02x) executed.(ret=%d)", 1, ret);
        }
    } else if (p > 0) {
        // The numbers mean other steps than on model 3: here the addresses are step 3, followed by
        // the timer and the watchdog.
        if (p >= 6) set_status(0x84, &code);
        if (p >= 5) set_wdt(1, 0, 0, &code);
        if (p >= 4) set_timer(0, &code);
        if (p >= 3 && (ret = mm_bmc_setallip(table, count, 0)) != 0)
            MMLOG(1, "bmc_setip(flag=%#x) failed(ret=%d)", 0, ret);
        if (p >= 2) set_status(0x81, &code);
    }
    MMLOG(4, "bmc_term() executed.(ret=%d)", bmc_term());
    // Zero makes a second call return -1 and ends a refresher that is still ticking.
    gbmcinitflag = 0;
    return 0;
}

int mm_bmc_init(MM_MRWCONF_INFO* table, int count) {
    gbmcinitflag = 0;
    int ret = bmc_init();
    MMLOG(4, "bmc_init() executed.(ret=%d)", ret);
    if (ret != 0) {
        // Asks the other loops that poll this flag to end, the refresher among them. The count is
        // still 0, so there is nothing to undo.
        gchldendflag.store(1);
        return -1;
    }
    gbmcinitflag = 1;
    uint8_t code = 0;
    int result = 0;
    const MM_BMC_POLICY_INFO& b = gmmpol.bmcinfo;
    // A step's command that could not be exchanged fails before it counts; one the BMC
    // refused counts (its undo is due) and then fails.
    auto fail = [&](int r) {
        result = r;
        mm_bmc_term(table, count);
        return result;
    };
    if (rusa()) {
        // Only a probe: the driver is opened and closed again. Its absence raises an event but
        // does not stop the set-up.
        ret = bmc_acpi_init();
        if (ret != 0) {
            MMEVENT(mm_ev::start_failed, ret,
                    "Failed to initialize ACPI driver. When cluster runs I/O Fencing, then cluster "
                    "Shutdown OS.");
            MMLOG(4, "ACPI driver not found.(ret=%d)", ret);
        } else {
            MMLOG(4, "bmc_acpi_init() executed.(ret=%d)", ret);
            MMLOG(4, "bmc_acpi_term() executed.(ret=%d)", bmc_acpi_term());
        }
        ret = bmc_SetKestraVionCapability(BMC_SEL_SET_CAPABILITY, 0x0B, &code);
        MMLOG(4, "bmc_SetKestraVionCapability(SupprtLevel=0x%02x,code=0x%02x) executed.(ret=%d)",
              0x0B, code, ret);
        if (ret != 0) return fail(-1);
        gbmcinitflag = 2;
        if ((ret = set_status(1, &code)) != 0) return fail(-1);
        gbmcinitflag = 3;
        if (code != 0) return fail(-1);
        // 0x84 is what tear-down sends to undo status 4. Sent here ahead of the addresses, with
        // its outcome ignored; status 4 follows only once they are registered.
        set_status(0x84, &code);
        if ((ret = mm_bmc_setallip(table, count, 0xFF)) != 0) {
            MMLOG(1, "bmc_setip(flag=0x%02x) failed(ret=%d)", 0xFF, ret);
            return fail(ret);
        }
        gbmcinitflag = 4;
        if ((ret = set_status(4, &code)) != 0) return fail(-1);
        gbmcinitflag = 5;
        if (code != 0) return fail(-1);
        ret = mm_bmc_setiofencslot(1);
        MMLOG(4, "mm_bmc_setiofencslot() executed.(ret=%d)", ret);
        if (ret != 0) {
            MMLOG(1, "bmc_setslot(flag=0x%02x) failed(ret=%d)", 1, ret);
            return fail(ret);
        }
        gbmcinitflag = 6;
        return 0;
    }
    if ((ret = set_status(1, &code)) != 0) return fail(-1);
    gbmcinitflag = 2;
    if (code != 0) return fail(-1);
    // Same order as on model 3: status 4 is withdrawn first and set as the last step, after
    // addresses, timer and watchdog.
    set_status(0x84, &code);
    if ((ret = mm_bmc_setallip(table, count, 0xFF)) != 0) {
        MMLOG(1, "bmc_setip(flag=%#x) failed(ret=%d)", 0xFF, ret);
        return fail(ret);
    }
    gbmcinitflag = 3;
    // The policy's times are narrowed to 16 bits here and in the watchdog calls, so they must not
    // exceed 65535.
    if ((ret = set_timer(static_cast<uint16_t>(b.tmo_beginact), &code)) != 0) return fail(-1);
    gbmcinitflag = 4;
    if (code != 0) return fail(-1);
    if ((ret = set_wdt(1, static_cast<uint16_t>(b.tmo_wdtact), static_cast<uint16_t>(b.tmo_endact),
                       &code)) != 0)
        return fail(-1);
    gbmcinitflag = 5;
    if (code != 0) return fail(-1);
    if ((ret = set_status(4, &code)) != 0) return fail(-1);
    // Six is also what mm_bmc_waitfo demands before it refreshes the watchdog.
    gbmcinitflag = 6;
    return 0;
}

// Sends the same two times as the set-up, with order 3. A failure is only logged and the result is
// 0 regardless, so the caller cannot tell from it whether the BMC took the command.
int mm_bmc_beginfo(void*) {
    uint8_t code = 0;
    set_wdt(3, static_cast<uint16_t>(gmmpol.bmcinfo.tmo_wdtact),
            static_cast<uint16_t>(gmmpol.bmcinfo.tmo_endact), &code);
    return 0;
}

// Counterpart of mm_bmc_beginfo with order 4; failures are likewise only logged.
int mm_bmc_endfo(void*) {
    uint8_t code = 0;
    set_wdt(4, static_cast<uint16_t>(gmmpol.bmcinfo.tmo_wdtact),
            static_cast<uint16_t>(gmmpol.bmcinfo.tmo_endact), &code);
    return 0;
}

// Body of the refresher thread: announces itself, then resets the watchdog once per period until
// it is stopped or the set-up is no longer complete.
int mm_bmc_waitfo(void) {
    {
        // The flag is set under the mutex before the signal, so a waiter that tests it under the
        // same mutex cannot miss the start.
        pthread_mutex_lock(&gbmcwdtmut);
        gbmcwdtsignalled = true;
        pthread_cond_signal(&gbmcwdtcond);
        pthread_mutex_unlock(&gbmcwdtmut);
    }
    const long tick = gmmpol.interval > 0 ? gmmpol.interval : 200000;
    // Converts int_wdtact from seconds to ticks: at the default 200000 us there are 5 ticks a
    // second, so a value of 3 gives 15 ticks. Zero or less counts as 1 second.
    const long ticks =
        (1000000 / tick) * (gmmpol.bmcinfo.int_wdtact > 0 ? gmmpol.bmcinfo.int_wdtact : 1);
    for (;;) {
        for (long i = 0; i < ticks; ++i) {
            // Read anew at each tick, so a tear-down or a -1 during the wait ends the thread
            // before its next reset.
            const int p = gbmcinitflag;
            if (p < kFullSetup) {
                MMLOG(1, "not initialized bmc.(init=%d)", p);
                return 0;
            }
            if (!waitfo_tick(tick)) return 0;
        }
        uint8_t code = 0;
        // The first reset comes after one full period, not at once. A failed one is logged and
        // tried again a period later.
        const int ret = bmc_ResetFailOverWdt(BMC_SEL_RESET_FAILOVER_WDT, &code);
        MMLOG(4, "bmc_ResetFailOverWdt(code=%#x) executed.(ret=%d)", code, ret);
    }
}

int mm_bmc_start_waitfo(pthread_t* tid) {
    // Must come before the thread is created: a stop left over from the previous trap would
    // otherwise end the new refresher at its first tick.
    gwaitfostop.store(false);
    return mm_pthread_create_cond_timedwait(tid, &gmmchildattr, waitfo_thread, nullptr,
                                            &gbmcwdtcond, &gbmcwdtmut, nullptr, &gbmcwdtsignalled);
}

// Only raises the request and does not wait for the thread. The refresher sees it at its next
// poll, so a new start must not come before that, as it would clear the request.
void mm_bmc_stop_waitfo(void) {
    gwaitfostop.store(true);
}
