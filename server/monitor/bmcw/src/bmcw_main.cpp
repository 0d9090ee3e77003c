// moxbmcw on the resident monitor skeleton: the BMC library and device as counted steps,
// the capability request that decides at start whether the monitor can run here, the
// cycle's check and the report.
#include <cstdint>

#include "bmcw.h"
#include "moxbmc.h"

namespace bmcw {

namespace {

using resmon::MonRes;

class Bmcw : public resmon::Monitor {
  public:
    const char* type() const override { return "bmcw"; }
    const char* type_word() const override { return "MOX_TYPE_MON_BMCW"; }

    int own_steps() override {
        RESLOG(4, "libmoxbmc_init() starting...");
        if (int rc = libmoxbmc_init(); rc != 0) {
            RESLOG(1, "libmoxbmc_init() failed. (ret=%d)", rc);
            return rc;
        }
        RESLOG(4, "libmoxbmc_init() succeeded.");
        resmon::count_step();
        RESLOG(4, "bmc_init() starting...");
        if (int rc = bmc_init(); rc != 0) {
            RESLOG(1, "bmc_init() failed. (ret=%d)", rc);
            return rc;
        }
        RESLOG(4, "bmc_init() succeeded.");
        resmon::count_step();
        return 0;
    }
    void undo_own_step(int step) override {
        if (step == 10) {
            RESLOG(4, "bmc_term() starting...");
            if (int rc = bmc_term(); rc != 0)
                RESLOG(1, "bmc_term() failed. (ret=%d)", rc);
            else
                RESLOG(4, "bmc_term() succeeded.");
        } else if (step == 9) {
            RESLOG(4, "libmoxbmc_term() starting...");
            if (int rc = libmoxbmc_term(); rc != 0)
                RESLOG(1, "libmoxbmc_term() failed. (ret=%d)", rc);
            else
                RESLOG(4, "libmoxbmc_term() succeeded.");
        }
    }

    int after_config_read() override {
        // Joinable threads: a worker is woken and joined, never left behind.
        if (int rc = resmon::init_pthread_attr(); rc != 0) {
            RESLOG(1, "init_pthread_attr() failed. (ret=%d)", rc);
            resmon::set_start_result(1, "Internal error. (status=%d)", 6);
            return 1;
        }
        uint8_t cc = 0, level = 0;
        if (int rc = bmc_GetKestraVionCapability(BMC_SEL_GET_CAPABILITY, &cc, &level); rc != 0) {
            RESLOG(1, "bmc_GetKestraVionCapability() failed. (ret=%d)", rc);
            resmon::set_start_result(1, "BMC access denied.");
            return 1;
        }
        RESLOG(8,
               "bmc_GetKestraVionCapability() succeeded. (CompletionCode=0x%02X "
               "SupportLevel=0x%02X)",
               cc, level);
        if (cc != 0) {
            RESLOG(1, "not Rusa. (code=0x%02X)", cc);
            resmon::set_start_result(1, "Not supported platform. (code=0x%02X)", cc);
            return 1;
        }
        return 0;
    }

    void cycle(int ratio, MonRes& res) override { monitor_once(ratio, res); }

    int report(const MonRes& res) override {
        resmon::set_result_rm(res);
        return 0;
    }
};

}  // namespace

}  // namespace bmcw

int bmcw_main(int argc, char** argv) {
    bmcw::Bmcw m;
    return resmon::run(m, argc, argv);
}
