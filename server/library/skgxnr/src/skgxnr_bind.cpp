// Binding of the cluster libraries by name at the first call: the library is loaded by a
// clusterware that knows nothing of them, so it carries no link to them and binds all 33
// functions at once, or none (a failed attempt is repeated by the next call).
#include <dlfcn.h>

#include <cstring>

#include "skgxnr_internal.h"

namespace skgxnr {

Bound fn;

namespace {

bool dl_open_flag = false;
void* g_handle_libmoxxml = nullptr;
void* g_handle_libmoxlog = nullptr;
void* g_handle_libmoxipc = nullptr;
void* g_handle_libmoxapicl = nullptr;

struct Entry {
    const char* name;
    void** slot;
};

#define SKGXNR_ENTRY(name) {#name, reinterpret_cast<void**>(&fn.name)},
const Entry kEntries[] = {SKGXNR_FUNCTIONS(SKGXNR_ENTRY)};
#undef SKGXNR_ENTRY

struct Library {
    const char* soname;
    void** handle;
    int first;  // index of its first function in kEntries
    int count;
};

const Library kLibraries[] = {
    {"libmoxxml.so.1.0", &g_handle_libmoxxml, 0, 7},
    {"libmoxlog.so.1.0", &g_handle_libmoxlog, 7, 3},
    {"libmoxipc.so.1.0", &g_handle_libmoxipc, 10, 20},
    {"libmoxapicl.so.1.0", &g_handle_libmoxapicl, 30, 3},
};
static_assert(sizeof kEntries / sizeof kEntries[0] == 33);

int dl_moxlib_unload_api() {
    for (const Library& lib : kLibraries) {
        for (int i = lib.first; i < lib.first + lib.count; ++i) *kEntries[i].slot = nullptr;
        if (*lib.handle != nullptr) dlclose(*lib.handle);
        *lib.handle = nullptr;
    }
    return 0;
}

// The cluster libraries lie beside this one. Its run path says so too, but a loader
// wrapper (the sanitizers' dlopen) makes itself the caller whose run path is searched, so
// the directory is asked for first and the plain name is the fallback.
void* open_beside(const char* soname) {
    Dl_info self{};
    if (dladdr(reinterpret_cast<void*>(&open_beside), &self) != 0 && self.dli_fname != nullptr) {
        const char* slash = strrchr(self.dli_fname, '/');
        char path[4096];
        const size_t dir = slash != nullptr ? size_t(slash - self.dli_fname) : 0;
        if (slash != nullptr && dir + 1 + strlen(soname) < sizeof path) {
            memcpy(path, self.dli_fname, dir);
            path[dir] = '/';
            strcpy(path + dir + 1, soname);
            if (void* h = dlopen(path, RTLD_NOW)) return h;
        }
    }
    return dlopen(soname, RTLD_NOW);
}

int dl_moxlib_load_api() {
    for (const Library& lib : kLibraries) {
        *lib.handle = open_beside(lib.soname);
        if (*lib.handle == nullptr) {
            dl_moxlib_unload_api();
            return 2;
        }
        for (int i = lib.first; i < lib.first + lib.count; ++i) {
            dlerror();
            void* sym = dlsym(*lib.handle, kEntries[i].name);
            if (dlerror() != nullptr) {
                dl_moxlib_unload_api();
                return 4;
            }
            *kEntries[i].slot = sym;
        }
    }
    return 0;
}

}  // namespace

bool is_bound() {
    return dl_open_flag;
}

bool bind() {
    if (dl_open_flag) return true;
    if (dl_moxlib_load_api() != 0) return false;
    dl_open_flag = true;
    return true;
}

}  // namespace skgxnr
