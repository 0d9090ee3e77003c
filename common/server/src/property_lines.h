// The property machinery of the resource and monitor answers. The cluster's servers are
// listed in API index order (every per-server array of the API records follows it), each
// with its marks; a parameter-value chain of the API is walked into numbered property
// lines of four forms; count lines whose count is known only after their list keep a
// fixed-width filler behind the number. Lines are built into strings so that a failure
// part-way leaves nothing of the answer behind.
#pragma once

#include <algorithm>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pages.h"

struct SERVER_AND_INDEX {
    char server_name[256];
    int index;
    int serseq;    // 1: values of its own there; 2: a monitor that does not run there
    int group_on;  // 1-based place in the group's failover order, 0 outside it
};

// The servers of the cluster (`names` in enumeration order, `servers` sorted by index);
// with a group, `group_count` is the number of the group's servers and `group_on` is set.
int get_srvname_and_sortedindex(void* handle, const char* group, std::vector<MOX_NAME>& names,
                                std::vector<SERVER_AND_INDEX>& servers, int* group_count);
void sort_server_index(SERVER_AND_INDEX* list, int count);

// Fillers of the count lines that are written before their count is known.
inline constexpr std::string_view kFillProperties = "                   ";
inline constexpr std::string_view kFillRscDiff = "        \t\t\t";
inline constexpr std::string_view kFillMonDiff = "\t\t\t\t";
inline constexpr std::string_view kFillPing = "                        ";

// "KEY=" with the count written over the start of the filler, one blank, the rest of it.
std::string count_line(std::string_view key, int count, std::string_view filler);

enum { kCommonPass = 0, kServerPass = 1 };
enum { kIntValue = 0, kTextValue = 1 };

void output_js_for_rsc(std::string& out, const char* server, int number, const char* name,
                       const char* text, int value, int display, int plugin_type, int sep,
                       int jstype, int value_type);

// A fixed row of a common record (`plugin_type` 1, `sep` 0); integer rows have `display` 2.
void fixed_text(std::string& out, int number, const char* name, const std::string& value,
                int display);
void fixed_int(std::string& out, int number, const char* name, int value);

// The walk over one values reply; the next free number, or -1 when a record, its name or
// its values do not lie inside the reply or the chain does not move forward.
int make_rsc_proprty_js(std::span<const char> reply, const char* server, int jstype,
                        std::string& out, int first);

// A values read: 0 with the reply (empty when the API gives size 0), or the failing code.
template <typename Read>
int read_values(std::vector<char>& buf, Read read) {
    buf.clear();
    int size = 0;
    int rc = read(nullptr, &size);
    if (rc != 0 && rc != 0x1000006) return rc;
    if (size < 0) return -1;
    if (size == 0) return 0;
    buf.assign(static_cast<size_t>(size), 0);
    rc = read(buf.data(), &size);
    if (rc != 0) return rc;
    buf.resize(std::min(buf.size(), static_cast<size_t>(std::max(size, 0))));
    return 0;
}

// The server pass over the servers with values of their own (mark 1) that `wanted` keeps:
// per server its count line with `filler` and its lines from the values `read` gives for
// it (a read of size 0 fails); a server whose list is empty loses its mark. Then the
// "SvrDiffList" of the servers still marked. The last list's count, or -1.
int server_pass(std::vector<SERVER_AND_INDEX>& servers, std::string_view filler,
                const std::function<bool(const SERVER_AND_INDEX&)>& wanted,
                const std::function<int(const char* server, void* buf, int* size)>& read,
                std::string& out);

// The whole answer `text` through the bounded writer, traced with the handler's exit.
int finish_text_answer(request* r, char* out, int room, const std::string& text,
                       const char* handler);

// A connection to the API server of `host`; a failure is logged and leaves no handle.
int connect_api(ApiConnection& c, const char* host);
