// The HTTPS transport the VM agent and monitor supply to the XenServer SDK: libcurl loaded
// by name, each XML-RPC request posted to the service URL with the server's certificate
// and host name verified against the system's trusted certificates, the answer handed to
// the SDK piece by piece. The URL starts at this server's own management service and is
// changed only by a login that is redirected to the pool master.
#pragma once

#include <cstddef>
#include <string>

#include "xen_api.h"

namespace xencmn {

// A row of a table of functions fetched by name: the pointer variable to fill and the
// symbol. A table ends with a row whose name is empty; every row is required.
struct SymbolRow {
    void* func;
    const char* name;
};

// Loads the SDK from `path` into *lib and fetches `rows` from it, then loads libcurl
// ("libcurl.so.4", else "libcurl.so.3") and fetches its functions. On a failure `what`
// holds the trace text ("dlopen(%s) error: %s" or "dlsym(%s) error: %s").
bool load_sdk(const char* path, const SymbolRow* rows, void** lib, std::string& what);
// After the load: the XML parser the SDK parses with (no blank text nodes), the SDK
// itself (`init`, its xen_init) and libcurl (curl_global_init with every feature).
void sdk_start(xen::InitFn init);
// The end: libcurl, the SDK (`fini`, its xen_fini) and the parser cleaned up when they
// were set up, both libraries unloaded and *lib cleared; with `keep_loaded` (a worker
// left running may still be inside them) nothing is cleaned up or unloaded.
void sdk_end(void** lib, xen::FiniFn fini, bool keep_loaded);
bool curl_loaded();

// The service URL becomes "https://" + host; false when that would be longer than the
// URL may be (259 characters).
bool set_service_host(const char* host);
std::string service_url();

// The SDK's call function.
int call_func(const void* data, size_t len, void* user_handle, void* result_handle,
              xen::ResultFn result_func);

// The session's first error text, "" when there is none.
const char* first_error(const xen::Session* s);
// Its n-th error text (from 0), "" when there are fewer.
const char* error_text(const xen::Session* s, int n);

}  // namespace xencmn
