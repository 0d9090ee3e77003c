// Lamp-control plug-in: an operator switches the identify lamp of failed servers off, or
// allows it to be lit again. It only marks the identify-alert table; the action thread
// sends the commands on its next pass.
#include <arpa/inet.h>

#include <cstring>
#include <string>

#include "trnsv.h"
#include "trnsv_cialert.h"
#include "trnsv_rexec.h"

namespace {

enum { kDone = 0, kBadInput = 1, kNotRunning = 5, kNoServer = 11 };

// Requests carry the flag in network order.
void trnexecledctrl_conv_byteorder(MOXEXECLEDCTRL_IN_PARAM* p) {
    p->allsrvflag = static_cast<int32_t>(ntohl(static_cast<uint32_t>(p->allsrvflag)));
}

}  // namespace

int moxexecledctrl(void* in, int insize, void**, int*) {
    if (in == nullptr || insize < static_cast<int>(sizeof(MOXEXECLEDCTRL_IN_PARAM))) {
        TRNSVLOG(1, "invalid idata. (%p %d)", in, insize);
        return kBadInput;
    }
    auto* p = static_cast<MOXEXECLEDCTRL_IN_PARAM*>(in);
    trnexecledctrl_conv_byteorder(p);
    const std::string code = trnsv_field(p->cmdcode, sizeof p->cmdcode);
    const std::string srv = trnsv_field(p->srvname, sizeof p->srvname);
    const bool all = p->allsrvflag != 0;
    const bool on = code == "ledon";
    if (!on && code != "ledoff") {
        TRNSVLOG(1, "Invalid code(%s)", code.c_str());
        return kBadInput;
    }
    std::lock_guard lock(gcialertmtx);
    if (pcialert == nullptr || pcialert->createflag == 0) {
        TRNSVLOG(1, "Not cialert initialize or setting.");
        return kNotRunning;
    }
    int matched = 0;
    for (TRNSV_CIALERT_SVINFO& e : pcialert->svinfo) {
        if (e.szhost[0] == '\0' || (!all && srv != e.szhost)) continue;
        ++matched;
        if (on && all) {
            e.cmdctrl = 0;
        } else if (on) {
            if (e.cmdctrl != 0) {
                e.cmdctrl = 0;
                TRNSVLOG(4, "srv:%s cmdctrl clear.", e.szhost);
            } else {
                TRNSVLOG(4, "srv:%s already cleared.", e.szhost);
            }
            break;  // a name held twice: only its first entry
        } else if (e.action == 1) {
            e.action = 2;
            e.cmdctrl = 1;
            TRNSVLOG(4, "srv:%s set delete.", e.szhost);
        } else {
            TRNSVLOG(4, "srv:%s not ident.", e.szhost);
        }
    }
    if (matched == 0) {
        if (all)
            TRNSVLOG(1, "servers are not exist.");
        else
            TRNSVLOG(1, "srv:%s not found.", srv.c_str());
        return kNoServer;
    }
    return kDone;
}
