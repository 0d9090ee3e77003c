// The method without a watchdog: the cycle is only measured and its slow cycles logged.
#include "userw.h"

namespace {

struct NoneMethod : UserwMethod {
    const USERW_INFO* p;
    explicit NoneMethod(const USERW_INFO* info) : p(info) {
        word = "none";
        raise_event = false;
        log_times = true;
    }
    void apply(int r) {
        ratio = r;
        te = p->timeout * r;
        UTR(4, "ratio: %d, timeout: %d", ratio, te);
    }
    void ratio_step(int r) override { apply(r); }
};

}  // namespace

int userw_none(USERW_INFO* p) {
    NoneMethod m(p);
    int ratio = 0;
    int period = 0;
    userw_shmcm_getratio(&ratio, &period);
    m.apply(ratio);
    int result = 0;
    if (watchflag == 1)
        userw_halt_wait(p);
    else
        result = userw_cycle(p, m);
    UTR(4, "return(%d)", result);
    return result;
}
