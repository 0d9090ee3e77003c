// The BMC watchdog driven directly through the BMC access library: a timer found running
// (another process's) is left alone; otherwise it is set with the effective time-out and
// the action, started, and reset once a cycle; a ratio change sets it again; the stop sets
// timer use 4, which stops the countdown.
#include <cstdint>
#include <cstring>

#include "moxbmc.h"
#include "userw.h"

namespace {

// The BMC counts in 100-ms units in 16 bits: 6553 s is the most it can hold.
constexpr int kLargestCount = 6553;

// The watchdog request (0-5) and what Get Watchdog Timer returned (6-13).
struct MYIPMI_INFO {
    uint8_t TimerUse;
    uint8_t TimerActions;
    uint8_t PreTimeoutInterval;
    uint8_t TimerUseExpriactionFlagClear;
    uint8_t InitialCountdownValueLSbyte;
    uint8_t InitialCountdownValueMSbyte;
    uint8_t RetTimerUse;
    uint8_t RetTimerActions;
    uint8_t RetPreTimeoutInterval;
    uint8_t RetTimerUseExpriactionFlags;
    uint8_t RetInitialCountdownValueLSbyte;
    uint8_t RetInitialCountdownValueMSbyte;
    uint8_t RetPresentCountdownValueLSbyte;
    uint8_t RetPresentCountdownValueMSbyte;
};
static_assert(sizeof(MYIPMI_INFO) == 14);

uint8_t action_byte(const char* action) {
    if (std::strcmp(action, "POWERDOWN") == 0) return 0x02;
    if (std::strcmp(action, "POWERCYCLE") == 0) return 0x03;
    if (std::strcmp(action, "PANIC") == 0 || std::strcmp(action, "IOFENCING") == 0) return 0x20;
    return 0x01;  // "RESET" and any other word
}

struct Iofencing : UserwMethod {
    const USERW_INFO* p;
    MYIPMI_INFO info{};
    uint8_t code = 0;  // completion code of the last successful call
    bool libinit = false;
    bool opened = false;
    bool set = false;

    explicit Iofencing(const USERW_INFO* i) : p(i) {
        word = "ipmi(Tallmast Option)";
        log_times = true;
    }

    void cap(int bound) {
        if (te > bound) {
            UTR(4, "timeout %dsec over. set timeout=%dsec", te, bound);
            te = bound;
        }
    }
    void count_bytes() {
        const int count = te * 10;
        info.InitialCountdownValueLSbyte = static_cast<uint8_t>(count & 0xff);
        info.InitialCountdownValueMSbyte = static_cast<uint8_t>((count >> 8) & 0xff);
    }

    bool get(int level) {
        uint8_t cc = 0;
        const int r = bmc_GetWatchdogTimer(
            &cc, &info.RetTimerUse, &info.RetTimerActions, &info.RetPreTimeoutInterval,
            &info.RetTimerUseExpriactionFlags, &info.RetInitialCountdownValueLSbyte,
            &info.RetInitialCountdownValueMSbyte, &info.RetPresentCountdownValueLSbyte,
            &info.RetPresentCountdownValueMSbyte);
        if (r != 0) {
            UTR(1, "bmc_GetWatchdogTimer() failed. (nret=%d)", r);
            return false;
        }
        code = cc;
        const int wdtset =
            (info.RetInitialCountdownValueMSbyte << 8 | info.RetInitialCountdownValueLSbyte) / 10;
        const int wdtcur =
            (info.RetPresentCountdownValueMSbyte << 8 | info.RetPresentCountdownValueLSbyte) / 10;
        UTR(level,
            "bmc_GetWatchdogTimer(code=%#x,timeuse=%#x,act=%#x,preintvl=%#x,exflag=%#x,"
            "wdtset=%d,wdtcur=%d) succeed. (nret=%d)",
            cc, info.RetTimerUse, info.RetTimerActions, info.RetPreTimeoutInterval,
            info.RetTimerUseExpriactionFlags, wdtset, wdtcur, r);
        return true;
    }
    bool set_timer(uint8_t use) {
        uint8_t cc = 0;
        const int r = bmc_SetWatchdogTimer(
            use, info.TimerActions, info.PreTimeoutInterval, info.TimerUseExpriactionFlagClear,
            info.InitialCountdownValueLSbyte, info.InitialCountdownValueMSbyte, &cc);
        if (r != 0) {
            UTR(1, "bmc_SetWatchdogTimer() failed. (ret=%d)", r);
            return false;
        }
        code = cc;
        UTR(8,
            "bmc_SetWatchdogTimer(select=%#x,act=%#x,preintvl=%#x,exflag=%#x,code=%#x) succeed. "
            "(nret=%d)",
            use, info.TimerActions, info.PreTimeoutInterval, info.TimerUseExpriactionFlagClear, cc,
            r);
        return true;
    }
    bool reset() {
        uint8_t cc = 0;
        const int r = bmc_ResetWatchdogTimer(&cc);
        if (r != 0) {
            UTR(1, "bmc_ResetWatchdogTimer() failed. (ret=%d)", r);
            return false;
        }
        code = cc;
        UTR(8, "bmc_ResetWatchdogTimer(code=%#x) succeed. (nret=%d)", cc, r);
        return true;
    }
    // A completion code with bit 7 set: the BMC refused to start the timer.
    bool refused() const {
        if ((code & 0x80) == 0) return false;
        UTR(1, "Attempt to start un-initialized watchdog.");
        return true;
    }

    // The start sequence: 0, or the status the method ends with.
    int start() {
        if (watchflag == 1) {
            te = p->timeout;
            cap(kLargestCount);
        } else {
            int r = 0;
            int period = 0;
            userw_shmcm_getratio(&r, &period);
            ratio = r;
            te = p->timeout * r;
            UTR(4, "ratio: %d, timout: %d", r, te);
            cap(p->ipmimaxtime);
        }
        if (int r = libmoxbmc_init(); r != 0) {
            UTR(4, "libmoxbmc_init() failed.(%d)", r);
        } else {
            UTR(4, "libmoxbmc_init() succeed.(%d)", r);
            libinit = true;
        }
        const int r = bmc_init();
        UTR(4, "bmc_init() executed.(ret=%d)", r);
        if (r != 0) return 1;
        opened = true;
        if (!get(4)) return 99;
        if ((info.RetTimerUse & 0xC0) != 0) {
            UTR(1, "already wdt used by other process.");
            return 99;
        }
        info.TimerUse = 0x44;
        info.TimerActions = action_byte(p->action);
        info.PreTimeoutInterval = 0;
        info.TimerUseExpriactionFlagClear = 0x3E;
        count_bytes();
        if (!set_timer(info.TimerUse)) return 99;
        set = true;
        if (!reset()) return 99;
        if (refused()) return 99;
        return 0;
    }

    int keepalive() override {
        const bool got = get(8);
        const bool was_reset = reset();
        if (refused()) {
            ended = true;
            end_status = 99;
            return 99;
        }
        return got && was_reset ? 0 : -1;
    }

    void ratio_step(int r) override {
        te = p->timeout * r;
        UTR(4, "ratio   : %d", r);
        UTR(4, "timeout : %dsec", te);
        cap(p->ipmimaxtime);
        count_bytes();
        if (set_timer(0x44)) ratio = r;
    }

    void stop() {
        if (set) set_timer(0x04);
        if (opened) {
            const int r = bmc_term();
            UTR(4, "bmc_term() executed.(ret=%d)", r);
            UTR(4, "return(%d)", r);
        }
        if (libinit) {
            if (int r = libmoxbmc_term(); r != 0)
                UTR(4, "libmoxbmc_term() failed.(%d)", r);
            else
                UTR(4, "libmoxbmc_term() succeed.(%d)", r);
        }
    }
};

}  // namespace

int userw_iofencing(USERW_INFO* p) {
    Iofencing m(p);
    int result = m.start();
    if (result == 0) {
        if (watchflag == 1)
            userw_halt_wait(p);
        else
            result = userw_cycle(p, m);
    }
    m.stop();
    return result;
}
