// The common layer (see rsccmn.h). The counts let a program call every detach on its way
// out whatever it attached; the message is only formatted while the resource-management
// segment is attached, since nowhere else could it end up.
#include "rsccmn.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "monframe.h"
#include "moxipc.h"
#include "moxxml.h"
#include "shmrm.h"
#include "tracersc.h"

#include "cs_text.h"
namespace {

struct State {
    RSCCMN_OPT options{};
    char type[32] = "";
    char installpath[1024] = "";
    char shmbuf[RSCCMN_SHMBUF_LEN] = "";
    int rsccmninitflag = 0;
    int xmliniflag = 0;
    int xmlconflag = 0;
    int loginiflag = 0;
    int shmrmflag = 0;
    int semflag = 0;
    int shmcmflag = 0;
};

State st;

void internal_error() {
    rsccmn_shmrm_sprintf("Internal error. (status=%d)", RSCCMN_ERR_INTERNAL);
}

bool not_initialised() {
    if (st.rsccmninitflag) return false;
    TR(1, "Not rsccmn initialized.");
    return true;
}

int read_int(const char* path, int fallback) {
    if (path == nullptr) return fallback;
    int32_t v = 0;
    int size = sizeof v;
    return xmllib_get_value(path, MOXXML_VALUE_INT, &v, &size) == 0 ? v : fallback;
}

}  // namespace

extern "C" {

int rsccmn_init(const RSCCMN_OPT* opt) {
    if (st.rsccmninitflag) return 0;
    st.shmbuf[0] = '\0';
    if (opt == nullptr || opt->type == nullptr) return RSCCMN_ERR_INTERNAL;
    st.options = *opt;
    cs::copy_field(st.type, opt->type);
    st.options.type = st.type;
    if (geteuid() != 0) {
        TR(1, "Not root. (uid=%d)", static_cast<int>(geteuid()));
        rsccmn_shmrm_sprintf("User was not superuser.");
        return RSCCMN_ERR_NOTROOT;
    }
    if (int r = xmllib_init(st.type); r != 0) {
        TR(1, "xmllib_init(%s) failed. (ret=%d)", st.type, r);
        internal_error();
        return RSCCMN_ERR_INTERNAL;
    }
    ++st.xmliniflag;
    if (int r = xmllib_load_config(); r != 0) {
        TR(1, "xmllib_load_config() failed. (ret=%d)", r);
        if (xmllib_term() == 0) --st.xmliniflag;
        internal_error();
        return RSCCMN_ERR_INTERNAL;
    }
    ++st.xmlconflag;
    if (int r = xmllib_load_policy(st.type); r != 0) {
        TR(1, "xmllib_load_policy(%s) failed. (ret=%d)", st.type, r);
        internal_error();
        return RSCCMN_ERR_INTERNAL;
    }
    const int level = read_int(opt->xmlpath_loglevel, 4);
    const int size = read_int(opt->xmlpath_logsize, 1000000);
    xmllib_unload_policy(st.type);
    traceopen(st.type, level, size, "");
    ++st.loginiflag;
    if (int r = xmllib_get_installpath(st.installpath, sizeof st.installpath); r != 0) {
        TR(1, "Get install path error(ret=%d)", r);
        internal_error();
        return RSCCMN_ERR_INTERNAL;
    }
    st.rsccmninitflag = 1;
    return 0;
}

int rsccmn_term(void) {
    if (st.xmlconflag > 0) {
        if (int r = xmllib_unload_config(); r == 0)
            --st.xmlconflag;
        else
            TR(2, "xmllib_unload_config() failed. (ret=%d)", r);
    } else {
        TR(2, "Not executed xmllib_load_config()");
    }
    if (st.xmliniflag > 0) {
        if (int r = xmllib_term(); r == 0)
            --st.xmliniflag;
        else
            TR(2, "xmllib_term() failed. (ret=%d)", r);
    } else {
        TR(2, "Not executed xmllib_init()");
    }
    while (st.loginiflag > 0) {
        traceclose();
        --st.loginiflag;
    }
    st.rsccmninitflag = 0;
    return 0;
}

int rsccmn_xml_get_config(const char* type, const RSCCMN_GETCONFIG_PARAM* params, int count) {
    if (not_initialised() || type == nullptr || params == nullptr) {
        if (st.rsccmninitflag && type == nullptr) TR(1, "type == null.");
        if (st.rsccmninitflag && type != nullptr) TR(1, "params == null.");
        internal_error();
        return RSCCMN_ERR_INTERNAL;
    }
    if (int r = xmllib_load_policy(type); r != 0) {
        TR(1, "xmllib_load_policy(%s) failed. (ret=%d)", type, r);
        internal_error();
        return RSCCMN_ERR_INTERNAL;
    }
    int ret = 0;
    for (int i = 0; i < count; ++i) {
        const RSCCMN_GETCONFIG_PARAM& p = params[i];
        char path[RSCCMN_PATH_LEN];
        if (p.rscname != nullptr) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
            std::snprintf(path, sizeof path, p.xmlpath, p.rscname);
#pragma GCC diagnostic pop
        } else {
            cs::copy_field(path, p.xmlpath);
        }
        int size = p.destlen;
        const int r = p.srvname != nullptr
                          ? xmllib_get_srvsep_value(p.srvname, path, p.moxtype, p.dest, &size)
                          : xmllib_get_value(path, p.moxtype, p.dest, &size);
        if (r != 0) {
            if (p.dflt == nullptr) {
                if (p.srvname != nullptr)
                    TR(1, "xmllib_get_srvsep_value(%s, %d) failed. (ret=%d)", path, p.moxtype, r);
                else
                    TR(1, "xmllib_get_value(%s, %d) failed. (ret=%d)", path, p.moxtype, r);
                internal_error();
                ret = RSCCMN_ERR_INTERNAL;
                break;
            }
            if (p.moxtype == RSCCMN_MOXTYPE_STRING) {
                if (p.destlen > 0)
                    cs::copy_field(static_cast<char*>(p.dest), static_cast<size_t>(p.destlen),
                                   static_cast<const char*>(p.dflt));
            } else if (p.moxtype == RSCCMN_MOXTYPE_INT) {
                std::memcpy(p.dest, p.dflt, sizeof(int32_t));
            } else {
                TR(1, "Invalid moxtype.");
                internal_error();
                ret = RSCCMN_ERR_INTERNAL;
                break;
            }
        }
        if (p.moxtype == RSCCMN_MOXTYPE_STRING) {
            TR(8, "  %s : %s", path, static_cast<const char*>(p.dest));
        } else if (p.moxtype == RSCCMN_MOXTYPE_INT) {
            int32_t v;
            std::memcpy(&v, p.dest, sizeof v);
            TR(8, "  %s : %d", path, v);
        } else {
            TR(2, "Unknown moxtype. (%d)", p.moxtype);
        }
    }
    if (int r = xmllib_unload_policy(type); r != 0)
        TR(2, "xmllib_unload_policy(%s) failed. (ret=%d)", type, r);
    return ret;
}

int rsccmn_shmrm_attach(void) {
    if (not_initialised()) return RSCCMN_ERR_INTERNAL;
    if (int r = shmrm_attach(); r == 0)
        ++st.shmrmflag;
    else
        TR(2, "shmrm_attach() failed. (ret=%d)", r);
    return 0;
}

int rsccmn_shmrm_detach(void) {
    if (not_initialised()) return RSCCMN_ERR_INTERNAL;
    if (st.shmrmflag > 0) {
        if (int r = shmrm_detach(); r == 0)
            --st.shmrmflag;
        else
            TR(2, "shmrm_detach() failed. (ret=%d)", r);
    }
    return 0;
}

int rsccmn_sem_attach(void) {
    if (not_initialised()) return RSCCMN_ERR_INTERNAL;
    if (int r = sem_attach(); r == 0)
        ++st.semflag;
    else
        TR(2, "sem_attach() failed. (ret=%d)", r);
    return 0;
}

int rsccmn_sem_detach(void) {
    if (not_initialised()) return RSCCMN_ERR_INTERNAL;
    if (st.semflag > 0) {
        if (int r = sem_detach(); r == 0)
            --st.semflag;
        else
            TR(2, "sem_detach() failed. (ret=%d)", r);
    }
    return 0;
}

int rsccmn_shmcm_attach(void) {
    if (int r = shmcm_attach(); r == 0)
        ++st.shmcmflag;
    else
        TR(2, "shmcm_attach() failed. (ret=%d)", r);
    return 0;
}

int rsccmn_shmcm_detach(void) {
    if (st.shmcmflag > 0) {
        if (int r = shmcm_detach(); r == 0)
            --st.shmcmflag;
        else
            TR(2, "shmcm_detach() failed. (ret=%d)", r);
    }
    return 0;
}

int rsccmn_get_semflag(void) {
    return st.semflag;
}

int rsccmn_shmcm_getratio(int* ratio, int* period) {
    if (st.shmcmflag > 0) {
        int r_ratio = 0;
        int r_period = 0;
        if (int r = shmcm_getratio(&r_ratio, &r_period); r == 0) {
            if (ratio) *ratio = r_ratio;
            if (period) *period = r_period;
        } else {
            TR(2, "shmcm_getratio() failed. (ret=%d)", r);
        }
    }
    if (ratio) {
        *ratio = monframe::effective_ratio(true, *ratio);
        TR(4, "ratio:%d", *ratio);
    }
    if (period) TR(8, "period:%d", *period);
    return 0;
}

const char* rsccmn_get_installpath(void) {
    if (not_initialised()) return nullptr;
    return st.installpath;
}

int rsccmn_shmrm_sprintf(const char* fmt, ...) {
    if (st.shmrmflag <= 0 || fmt == nullptr) return 0;
    va_list ap;
    va_start(ap, fmt);
    const int n = std::vsnprintf(st.shmbuf, sizeof st.shmbuf, fmt, ap);
    va_end(ap);
    if (n < 0) return 0;
    return n < static_cast<int>(sizeof st.shmbuf) ? n : static_cast<int>(sizeof st.shmbuf) - 1;
}

const char* rsccmn_shmrm_text(void) {
    return st.shmbuf;
}

int rsccmn_shmrm_setdescript(const char* name, const char* grpname) {
    if (name == nullptr || name[0] == '\0' || st.shmrmflag <= 0) return 0;
    if (st.shmbuf[0] == '\0') std::snprintf(st.shmbuf, sizeof st.shmbuf, "Success.");
    const std::string bytes = monframe::description_bytes(st.shmbuf, monframe::kRecordWidth);
    if (int r =
            shmrm_setdescript(grpname, st.type, name, bytes.data(), static_cast<int>(bytes.size()));
        r != 0)
        TR(2, "shmrm_setdescript() failed. (ret=%d)", r);
    return 0;
}
}
