/*
 * Loads an SDK library and libcurl at run time and carries the SDK's requests over HTTPS. load_sdk
 * fills the function pointers, sdk_start initializes the libraries, and call_func then posts each
 * request to the current service URL, handing the answer piece by piece to the SDK's result
 * function. sdk_end undoes this and closes the libraries. The handles and pointers are shared by
 * the whole process without a lock; only the URL has one.
 */
#include "xen_transport.h"

#include <dlfcn.h>

#include <cstring>
#include <mutex>

namespace xencmn {
namespace {

// The few libcurl numbers used here, from its stable interface (the library is loaded by
// name and its headers are not needed).
constexpr int kOptWriteData = 10001;
constexpr int kOptUrl = 10002;
constexpr int kOptPostFields = 10015;
// In libcurl's numbering, options below 10000 take a long, the 10000s an object pointer and the
// 20000s a function pointer. The setopt call is variadic and converts nothing, so call_func has to
// pass exactly that type, as in 1L.
constexpr int kOptNoProgress = 43;
constexpr int kOptPost = 47;
constexpr int kOptPostFieldSize = 60;
constexpr int kOptSslVerifyPeer = 64;
constexpr int kOptSslVerifyHost = 81;
constexpr int kOptNoSignal = 99;
constexpr int kOptWriteFunction = 20011;
constexpr long kGlobalAll = 3;
constexpr size_t kUrlMax = 259;

using EasyInitFn = void* (*)();
using EasySetoptFn = int (*)(void*, int, ...);
using EasyPerformFn = int (*)(void*);
using EasyCleanupFn = void (*)(void*);
using GlobalInitFn = int (*)(long);
using GlobalCleanupFn = void (*)();

EasyInitFn pcurl_easy_init;
EasySetoptFn pcurl_easy_setopt;
EasyPerformFn pcurl_easy_perform;
EasyCleanupFn pcurl_easy_cleanup;
GlobalInitFn pcurl_global_init;
GlobalCleanupFn pcurl_global_cleanup;

// The empty name ends the table. pcurl_global_cleanup must stay the last row, because curl_loaded
// takes it as the sign that the rows before it were resolved.
const SymbolRow CurlFunc[] = {
    {&pcurl_easy_init, "curl_easy_init"},
    {&pcurl_easy_setopt, "curl_easy_setopt"},
    {&pcurl_easy_perform, "curl_easy_perform"},
    {&pcurl_easy_cleanup, "curl_easy_cleanup"},
    {&pcurl_global_init, "curl_global_init"},
    {&pcurl_global_cleanup, "curl_global_cleanup"},
    {nullptr, ""},
};

void* gpcurllib = nullptr;
bool g_started = false;  // parser, SDK and libcurl set up
void* gpxmllib = nullptr;

std::mutex g_url_mutex;  // logins change the URL while a left-behind request may read it
std::string gurl = "https://127.0.0.1";

struct XEN_COMMS {
    xen::ResultFn func;
    void* handle;
};

size_t write_func(char* ptr, size_t size, size_t nmemb, void* data) {
    const size_t n = size * nmemb;
    auto* comms = static_cast<XEN_COMMS*>(data);
    // A piece the SDK refuses stops the transfer.
    return comms->func(ptr, n, comms->handle) == 0 ? n : 0;
}

// Stops at the first missing symbol with its name in what; rows before it stay filled.
bool fetch_symbols(void* lib, const SymbolRow* rows, std::string& what) {
    for (const SymbolRow* row = rows; row->name[0] != '\0'; ++row) {
        void* sym = dlsym(lib, row->name);
        if (sym == nullptr) {
            what = std::string("dlsym(") + row->name + ") error: " + dlerror();
            return false;
        }
        // Copies the address as bytes, since the table holds pointers to function pointers of
        // different types.
        std::memcpy(row->func, &sym, sizeof sym);
    }
    return true;
}

bool load_curl(std::string& what) {
    for (const char* name : {"libcurl.so.4", "libcurl.so.3"}) {
        gpcurllib = dlopen(name, RTLD_LAZY);
        if (gpcurllib != nullptr) break;
        // This text remains when the second name loads, so what means something only after a false
        // result.
        what = std::string("dlopen(") + name + ") error: " + dlerror();
    }
    return gpcurllib != nullptr && fetch_symbols(gpcurllib, CurlFunc, what);
}

void xml_parser_start() {
    // The SDK parses its answers with libxml2; a process that has it not loaded yet gets
    // it set up here, as the SDK expects.
    gpxmllib = dlopen("libxml2.so.2", RTLD_LAZY);
    if (gpxmllib == nullptr) return;
    if (auto keep = reinterpret_cast<int (*)(int)>(dlsym(gpxmllib, "xmlKeepBlanksDefault")))
        keep(0);
    if (auto init = reinterpret_cast<void (*)()>(dlsym(gpxmllib, "xmlInitParser"))) init();
}

void xml_parser_end() {
    if (gpxmllib == nullptr) return;
    if (auto clean = reinterpret_cast<void (*)()>(dlsym(gpxmllib, "xmlCleanupParser"))) clean();
    dlclose(gpxmllib);
    gpxmllib = nullptr;
}

}  // namespace

// A failure can leave the SDK or libcurl handle open; sdk_end closes both even if sdk_start never
// ran.
bool load_sdk(const char* path, const SymbolRow* rows, void** lib, std::string& what) {
    *lib = dlopen(path, RTLD_LAZY);
    if (*lib == nullptr) {
        what = std::string("dlopen(") + path + ") error: " + dlerror();
        return false;
    }
    return fetch_symbols(*lib, rows, what) && load_curl(what);
}

bool curl_loaded() {
    // Both tests are needed: sdk_end clears the handle but leaves the function pointers as they
    // were.
    return gpcurllib != nullptr && pcurl_global_cleanup != nullptr;
}

// Needs a successful load_sdk first, as pcurl_global_init is called without a check.
void sdk_start(xen::InitFn init) {
    xml_parser_start();
    init();
    pcurl_global_init(kGlobalAll);
    g_started = true;
}

void sdk_end(void** lib, xen::FiniFn fini, bool keep_loaded) {
    // A thread still inside one of the libraries would run unmapped code after dlclose, so
    // everything stays loaded and started.
    if (keep_loaded) return;
    if (g_started) {
        // The clean-up functions live in the libraries, so they run before any dlclose. Cleared
        // handles and flag make a second call do nothing.
        pcurl_global_cleanup();
        fini();
        xml_parser_end();
    }
    g_started = false;
    if (gpcurllib != nullptr) dlclose(gpcurllib);
    gpcurllib = nullptr;
    if (*lib != nullptr) dlclose(*lib);
    *lib = nullptr;
}

bool set_service_host(const char* host) {
    std::string url = std::string("https://") + (host ? host : "");
    if (url.size() > kUrlMax) return false;
    std::lock_guard lock(g_url_mutex);
    gurl = std::move(url);
    return true;
}

std::string service_url() {
    std::lock_guard lock(g_url_mutex);
    return gurl;
}

// Returns libcurl's result, 0 for success, or -1 if libcurl is not loaded or gives no handle.
int call_func(const void* data, size_t len, void*, void* result_handle, xen::ResultFn result_func) {
    if (!curl_loaded()) return -1;
    void* curl = pcurl_easy_init();
    if (curl == nullptr) return -1;
    // A copy of its own, so that the lock is not held during the transfer and a login cannot
    // change the text under it.
    const std::string url = service_url();
    XEN_COMMS comms{result_func, result_handle};
    pcurl_easy_setopt(curl, kOptUrl, url.c_str());
    pcurl_easy_setopt(curl, kOptNoProgress, 1L);
    // Requests run on worker threads: no signals for name look-up time-outs.
    pcurl_easy_setopt(curl, kOptNoSignal, 1L);
    pcurl_easy_setopt(curl, kOptWriteFunction, &write_func);
    pcurl_easy_setopt(curl, kOptWriteData, &comms);
    pcurl_easy_setopt(curl, kOptPost, 1L);
    // libcurl does not copy the body: data must stay valid until the transfer ends. The explicit
    // size lets it contain zero bytes.
    pcurl_easy_setopt(curl, kOptPostFields, data);
    pcurl_easy_setopt(curl, kOptPostFieldSize, static_cast<long>(len));
    pcurl_easy_setopt(curl, kOptSslVerifyPeer, 1L);
    // With 2 the certificate must also match the host in the URL, otherwise the transfer fails and
    // r is not 0.
    pcurl_easy_setopt(curl, kOptSslVerifyHost, 2L);
    const int r = pcurl_easy_perform(curl);
    pcurl_easy_cleanup(curl);
    return r;
}

const char* first_error(const xen::Session* s) {
    return error_text(s, 0);
}

// A null session, an index out of range or a null entry gives "", so the result can be printed
// without a check.
const char* error_text(const xen::Session* s, int n) {
    if (s == nullptr || s->error_description == nullptr || n < 0 ||
        n >= s->error_description_count || s->error_description[n] == nullptr)
        return "";
    return s->error_description[n];
}

}  // namespace xencmn
