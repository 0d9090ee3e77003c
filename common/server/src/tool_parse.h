// Readers of what the management client and the configuration tool send beside plain
// parameters: the collection request's server and type pairs, the upload's header lines,
// the API data request's two lines and one entry of an action list. Pure functions over
// the client's bytes, so the handlers and the fuzz target share them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// "Len" and the pairs "svr<K>"/"pat<K>" of a collection request, read in place from the
// argument text (getparameter cuts the values there). -2 when one is missing or Len < 1.
int logc_request_pairs(char* args, int len,
                       std::vector<std::pair<std::string, std::string>>* pairs);

struct UploadHead {
    std::string filename;
    std::string type;
    long overwrite = 0;
    size_t content_offset = 0;  // first byte of the file's content in the body
};

// The four header lines at the start of an upload body; `prefix` holds the body's first
// bytes (at least four lines' worth when the body has them). 0, or -1 with *why set.
int upload_head(std::string_view prefix, UploadHead* head, const char** why);
// Room enough in `prefix` for four header lines of the longest accepted length.
inline constexpr size_t kUploadHeadMax = 4 * 1025;

// A client path that may name an upload target: non-empty, no "..", below work/selvane/.
int path_check(const char* path);

struct ApiDataRequest {
    std::string server;
    std::string type;
    std::string input;  // the rest of the body, its trailing line end zeroed
};

// The API data request's body. 0, or -1 with *why set.
int apidata_request(std::string_view body, ApiDataRequest* req, const char** why);

struct ServiceActionItem {
    int type = 0;
    std::string group, resource, monitor;
};

// One "Action{N}" value ("ActionType=10&GroupName=g1"). 0; -1 when it cannot be parsed,
// has no usable ActionType or lacks the name its type needs (*why set).
int service_action_item(const char* value, ServiceActionItem* item, const char** why);
