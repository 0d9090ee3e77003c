// The address agents' run: brings the address up ("--active", "--dactive", "--add") or
// takes it down again ("--deactive", "--ddeactive", "--del"); "--test" checks a resource
// of a new configuration. The exit status and the resource's description tell the caller
// the outcome.
#include <strings.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "addragent.h"
#include "cs_text.h"
#include "moxipc.h"
#include "moxxml_read.h"
#include "shmrm.h"
#include "tracersc.h"

const AddrAgentKind* addr_kind = nullptr;
int actflag = -1;
int addflag = 0;
int dynamicflag = 0;
int ipv6flag = 0;
int fullnotation = 0;
int srcipaddrflag = 0;
int IsIfconfig = 0;
char inspath[1024] = "";
char shmbuf[128] = "";
MOXXML_XMLDOC* chkconf_doc = nullptr;
bool sem_attached = false;

namespace {

bool shm_attached = false;

__attribute__((format(printf, 1, 0))) void addr_text_v(const char* fmt, va_list ap) {
    std::vsnprintf(shmbuf, sizeof shmbuf, fmt, ap);
}

bool is(const char* arg, const char* word) {
    return strcasecmp(arg, word) == 0;
}

// An option's value: present and not beginning with "-".
const char* value_of(int argc, char** argv, int& i) {
    if (i + 1 >= argc || argv[i + 1][0] == '-' || argv[i + 1][0] == '\0') return nullptr;
    return argv[++i];
}

int shmrm_setdescript_of(const ADDR_INFO* p) {
    if (!shm_attached) return 0;
    const char* text = shmbuf[0] != '\0' ? shmbuf : "Success.";
    const int ret = shmrm_setdescript(p->grpname, addr_kind->type, p->rscname, text,
                                      static_cast<int>(std::strlen(text) + 1));
    traceshmrm(ret, __FILE__, __LINE__, __func__, "shmrm_setdescript()");
    if (ret != 0) TR(2, "shmrm_setdescript() failed. (ret=%d)", ret);
    return ret;
}

// Options of the modes other than "--test"; 0 or the exit status.
int parse_options(int argc, char** argv, ADDR_INFO* p) {
    const char* mode = argv[1];
    if (is(mode, "--active"))
        actflag = 0;
    else if (is(mode, "--deactive"))
        actflag = 1;
    else if (is(mode, "--dactive"))
        actflag = 0, dynamicflag = 1;
    else if (is(mode, "--ddeactive"))
        actflag = 1, dynamicflag = 1;
    else if (is(mode, "--add"))
        actflag = 0, addflag = 1;
    else if (is(mode, "--del"))
        actflag = 1, addflag = 1;
    else {
        TR(1, "Invalid option.");
        addr_text("Option was invalid.");
        return 4;
    }
    const char* addr = nullptr;
    const char* iface = nullptr;
    for (int i = 2; i < argc; ++i) {
        const char* opt = argv[i];
        char(*field)[32] = nullptr;
        const char** text = nullptr;
        if (is(opt, "-r"))
            field = &p->rscname;
        else if (is(opt, "-g"))
            field = &p->grpname;
        else if (is(opt, "-a"))
            text = &addr;
        else if (is(opt, "-i"))
            text = &iface;
        else {
            TR(2, "Invalid option. (argv[i] : %s)", opt);
            continue;
        }
        const char* v = value_of(argc, argv, i);
        if (v == nullptr) {
            TR(1, "Invalid option. (%s ?)", opt);
            addr_text("Option was invalid.");
            return 4;
        }
        if (field != nullptr) {
            // A cut name would act on another resource or group.
            if (!cs::copy_field(*field, v)) {
                TR(1, "Invalid option. (%s %s)", opt, v);
                addr_text("Option was invalid.");
                return 4;
            }
        } else {
            *text = v;
        }
    }
    if (addflag) {
        if (addr == nullptr) {
            TR(1, "Invalid option. (-a ?)");
            return 4;
        }
        if (iface != nullptr && !cs::copy_field(p->ifname, iface)) {
            TR(1, "Invalid option. (-i %s)", iface);
            addr_text("Option was invalid.");
            return 4;
        }
        if (int r = addr_kind->take_address(addr, p); r != 0) {
            TR(1, "%s_div_ipmask failed. (ret=%d)", addr_kind->type, r);
            return r;
        }
        if (p->rscname[0] != '\0') tracetell(p->rscname);
        return 0;
    }
    if (p->rscname[0] == '\0' || p->grpname[0] == '\0') {
        TR(1, "Invalid option.");
        addr_text("Option was invalid.");
        return 4;
    }
    TR(4, actflag == 0 ? "active   rsc:%s, grp:%s" : "deactive rsc:%s, grp:%s", p->rscname,
       p->grpname);
    tracetell(p->rscname);
    return 0;
}

int run(int argc, char** argv, ADDR_INFO* p) {
    if (argc < 4) {
        TR(1, "Invalid option. (argc=%d)", argc);
        addr_text("Option was invalid.");
        return 4;
    }
    if (int r = parse_options(argc, argv, p); r != 0) return r;
    if (dynamicflag) {
        TR(4, "Run with dynamic update mode.");
        if (int r = addr_load_chkconf(); r != 0) {
            TR(1, "%s_load_chkconf() failed. (ret=%d)", addr_kind->type, r);
            return r;
        }
    }
    if (int r = addr_xml_get_config(p); r != 0) {
        TR(1, "%s_xml_get_config(%p) failed. (ret=%d)", addr_kind->type, static_cast<void*>(p), r);
        return r;
    }
    const std::string keep = std::string(inspath) + "/work/nic";
    if (int r = nic_chk_isifconfig(&IsIfconfig, p->ifconfuse, p->ifconftout,
                                   inspath[0] != '\0' ? keep.c_str() : nullptr);
        r != 0)
        TR(4, "nic_chk_isifconfig() failed. (ret=%d)", r);
    TR(8, "IsIfconfig=%d", IsIfconfig);
    if (actflag == 0) return addr_start_act(p);
    if (actflag == 1) return addr_start_deact(p);
    addr_text_status(99);
    return 99;
}

}  // namespace

void addr_text(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    addr_text_v(fmt, ap);
    va_end(ap);
}

void addr_text_status(int status) {
    addr_text("Internal error. (status=%d)", status);
}

int addr_init() {
    if (geteuid() != 0) {
        TR(1, "Not root. (uid=%d)", static_cast<int>(geteuid()));
        addr_text("User was not superuser.");
        return 5;
    }
    const char* type = addr_kind->type;
    if (xmllib_init(type) != 0) {
        addr_text_status(6);
        return 6;
    }
    if (xmllib_load_config() != 0) {
        addr_text_status(7);
        return 7;
    }
    if (xmllib_load_policy(type) != 0) {
        addr_text_status(8);
        return 8;
    }
    const std::string root = std::string("/root/") + type + "/log/";
    const int level = moxxml::int_or((root + "level").c_str(), 4);
    const int size = moxxml::int_or((root + "size").c_str(), 1000000);
    xmllib_unload_policy(type);
    traceopen(type, level, size, nullptr);
    return 0;
}

int addr_agent_main(int argc, char** argv, const AddrAgentKind& kind) {
    addr_kind = &kind;
    if (argc < 2) {
        TR(1, "Invalid option. (argc=%d)", argc);
        return 4;
    }
    if (is(argv[1], "--test")) return addr_test_main(argc, argv);
    if (int r = addr_init(); r != 0) {
        xmllib_term();
        return r;
    }
    TR(4, "%s rsc starting. %s %s, MAKE: %s %s", kind.type, "1.0", "-", __DATE__, __TIME__);
    int r = shmrm_attach();
    shm_attached = r == 0;
    if (r != 0) TR(2, "shmrm_attach() failed. (ret=%d)", r);
    r = sem_attach();
    sem_attached = r == 0;
    if (r != 0) TR(2, "sem_attach() failed. (ret=%d)", r);
    auto info = std::make_unique<ADDR_INFO>();
    std::memset(info.get(), 0, sizeof(ADDR_INFO));
    const int ret = run(argc, argv, info.get());
    if (!addflag || info->rscname[0] != '\0') shmrm_setdescript_of(info.get());
    addr_unload_chkconf();
    if (sem_attached) sem_detach();
    if (shm_attached) shmrm_detach();
    xmllib_term();
    TR(4, "return(ret=%d)", ret);
    traceclose();
    return ret;
}
