// Forced stop of a virtual server through the VM control library, loaded at run time by
// the path its policy names and called by entry-point name.
#include <dlfcn.h>

#include <mutex>
#include <string>

#include "actctrl_local.h"
#include "moxxml.h"

namespace {

using vm_init_fn = int (*)(const char*);
using vm_term_fn = int (*)(const char*);
using vm_forcestop_fn = int (*)(const char*);

std::mutex g_vmmtx;
void* g_lhdl = nullptr;
vm_init_fn gvmctrl_init = nullptr;
vm_term_fn gvmctrl_term = nullptr;
vm_forcestop_fn gvmctrl_forcestop = nullptr;
bool g_vminit = false;

std::string read_text(const char* path, int* code) {
    char buf[1024] = "";
    int size = sizeof buf;
    *code = xmllib_get_value(path, MOXXML_VALUE_STRING, buf, &size);
    return *code == 0 ? std::string(buf) : std::string();
}

// The loader's error text after a fetch, or null when the fetch worked.
template <class Fn>
const char* fetch(const char* name, Fn* out) {
    dlerror();
    *out = reinterpret_cast<Fn>(dlsym(g_lhdl, name));
    return dlerror();
}

int load(const char* type) {
    if (int code = xmllib_load_policy("vmctrl"); code != 0) {
        ACTLOG(1, "xmllib_load_policy(%s) failed. (ret=%d)", "vmctrl", code);
        return 1;
    }
    int ret = 0;
    bool all = false;
    int code = 0;
    std::string inspath;
    if (int c = xmllib_load_policy("all"); c != 0) {
        ACTLOG(1, "xmllib_load_policy(%s) failed. (ret=%d)", "all", c);
        ret = 1;
    } else {
        all = true;
        inspath = read_text("/root/all/path", &code);
        if (code != 0) {
            ACTLOG(2, "xmllib_get_value(%s) failed. (ret=%d)", "/root/all/path", code);
            ret = 1;
        }
    }
    std::string rel;
    if (ret == 0) {
        rel = read_text("/root/vmctrl/path", &code);
        if (code != 0) {
            ACTLOG(1, "xmllib_get_value(%s) failed. (ret=%d)", "/root/vmctrl/path", code);
            ret = 1;
        }
    }
    if (ret == 0) {
        const std::string path = inspath + "/" + rel;
        g_lhdl = dlopen(path.c_str(), RTLD_LAZY);
        if (g_lhdl == nullptr) {
            const char* err = dlerror();
            ACTLOG(1, "dlopen(%s) failed. (err=%s)", path.c_str(), err != nullptr ? err : "");
            ret = 1;
        }
    }
    if (ret == 0) {
        if (const char* err = fetch("vmctrl_init", &gvmctrl_init)) {
            ACTLOG(1, "dlsym(vmctrl_init) failed. (err=%s)", err);
            ret = 1;
        } else if ((err = fetch("vmctrl_term", &gvmctrl_term))) {
            ACTLOG(1, "dlsym(vmctrl_term) failed. (err=%s)", err);
            ret = 1;
        } else if ((err = fetch("vmctrl_forcestop", &gvmctrl_forcestop))) {
            ACTLOG(1, "dlsym(vmctrl_forcestop) failed. (err=%s)", err);
            ret = 1;
        }
    }
    if (ret == 0) {
        if (int r = gvmctrl_init(type); r != 0) {
            ACTLOG(8, "vmctrl_init() failed. (ret=%d)", r);
            ret = 1;
        } else {
            g_vminit = true;
        }
    }
    xmllib_unload_policy("vmctrl");
    if (all) xmllib_unload_policy("all");
    if (ret != 0 && g_lhdl != nullptr) {
        dlclose(g_lhdl);
        g_lhdl = nullptr;
    }
    return ret;
}

}  // namespace

int actctrl_vm_init(const char* type) {
    std::lock_guard lock(g_vmmtx);
    ACTLOG(8, "actctrl_vm_init start.");
    if (g_vminit) {
        ACTLOG(2, "actctrl_vm_init() already exec.");
        return 0;
    }
    if (type == nullptr) {
        ACTLOG(1, "invalidoption.(type)");
        return 3;
    }
    int ret = load(type);
    ACTLOG(8, "actctrl_vm_init end.(ret=%d flag=%d)", ret, g_vminit ? 1 : 0);
    return ret;
}

int actctrl_vm_term(const char* type) {
    std::lock_guard lock(g_vmmtx);
    ACTLOG(8, "actctrl_vm_term start");
    if (g_vminit) {
        if (int r = gvmctrl_term(type != nullptr ? type : ""); r != 0)
            ACTLOG(8, "vmctrl_term() failed. (ret=%d)", r);
        dlclose(g_lhdl);
        g_lhdl = nullptr;
        g_vminit = false;
    }
    ACTLOG(8, "return");
    return 0;
}

int actctrl_vm_main(const char* srvname, int opt) {
    ACTLOG(8, "actctrl_vm start(opt:%#x srv:%s)", opt, srvname != nullptr ? srvname : "");
    vm_forcestop_fn forcestop = nullptr;
    {
        std::lock_guard lock(g_vmmtx);
        if (g_vminit) forcestop = gvmctrl_forcestop;
    }
    if (forcestop == nullptr) {
        ACTLOG(2, "not execute vmctrl_init(%d).", 0);
        // Reporting done for a stop that never ran would let a live server keep its
        // disks: the caller raises its failure event instead.
        return 1;
    }
    int ret = forcestop(srvname != nullptr ? srvname : "");
    if (ret != 0) ACTLOG(1, "vmctrl_forcestop() failed(%d).", ret);
    return ret;
}
