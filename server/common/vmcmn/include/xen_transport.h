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

// Loads libcurl ("libcurl.so.4", else "libcurl.so.3") and fetches its functions. On a
// failure `what` holds the trace text ("dlopen(%s) error: %s" or "dlsym(%s) error: %s").
bool load_curl(std::string& what);
bool curl_loaded();
// curl_global_init with every feature; the end's cleanup, and the library unloaded unless
// `keep_loaded` (a worker left running may still be inside it).
void curl_start();
void curl_end(bool keep_loaded);

// The XML parser the SDK parses with, set up without blank text nodes, and cleaned up.
void xml_parser_start();
void xml_parser_end();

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
