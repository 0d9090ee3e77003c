// What the configuration tool and the management client send moxwebmc in their bodies
// and arguments: an upload's four header lines with the target's path check, the API
// data request's two lines and its data, one action of an action list, and a collection
// request's server and type pairs. The first byte selects the reader; every accepted
// result is checked against the rules the handlers rely on.
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "tool_parse.h"
#include "webmc.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

void upload(std::string_view in) {
    UploadHead head;
    const char* why = nullptr;
    if (upload_head(in.substr(0, kUploadHeadMax), &head, &why) != 0) {
        check(why != nullptr);
        return;
    }
    check(head.filename.rfind("work/selvane/", 0) == 0);
    check(head.filename.find("..") == std::string::npos);
    check(head.filename.find('\0') == std::string::npos);
    check(head.type == "bin" || head.type == "asc");
    check(head.content_offset <= in.size() && head.content_offset <= kUploadHeadMax);
    check(in[head.content_offset - 1] == '\n');
}

void apidata(std::string_view in) {
    ApiDataRequest req;
    const char* why = nullptr;
    if (apidata_request(in, &req, &why) != 0) {
        check(why != nullptr);
        return;
    }
    check(!req.server.empty() && req.server.size() <= 255);
    check(!req.type.empty() && req.type.size() <= 31);
    check(!req.input.empty() && req.input.size() < in.size());
}

void action(const std::string& text) {
    ServiceActionItem item;
    const char* why = nullptr;
    if (service_action_item(text.c_str(), &item, &why) != 0) {
        check(why != nullptr);
        return;
    }
    check(item.type >= 1 && item.type <= 12);
    check(item.type != 10 || !item.group.empty());
    check(item.type != 11 || !item.resource.empty());
    check(item.type != 12 || !item.monitor.empty());
}

void pairs(std::string text) {
    // The arguments as the dispatcher hands them on.
    int len = split_arguments(text.data(), static_cast<int>(text.size()));
    if (len < 0) return;
    std::vector<std::pair<std::string, std::string>> got;
    if (logc_request_pairs(text.data(), len, &got) == 0) check(!got.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::span<const uint8_t> in(data, size);
    uint8_t sel = fuzz::take_byte(in);
    std::string text(reinterpret_cast<const char*>(in.data()), in.size());
    switch (sel % 5) {
        case 0:
            upload(text);
            break;
        case 1:
            path_check(text.c_str());
            break;
        case 2:
            apidata(text);
            break;
        case 3:
            action(text);
            break;
        default:
            pairs(text);
            break;
    }
    return 0;
}
