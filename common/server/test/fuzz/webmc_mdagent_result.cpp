// What the mirror agent can make the web manager read: a result of one of the twelve
// requests of the mirror and hybrid-disk pages, received through the client's receive over
// a socket pair and read by that request's reader. The first byte selects the request.
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "mirror_queries.h"

namespace {

struct Asked {
    int id;
    int size;
};
constexpr Asked kRequests[] = {
    {AGT_WEB_RECOVERY, 624},      {AGT_WEB_NMP_LIST, 8332},
    {AGT_WEB_NMP_DETAIL, 3624},   {AGT_WEB_DIFF_PERCENT, 540},
    {AGT_WEB_MIRROR_STATUS, 592}, {AGT_WEB_SYNCMODE, 532},
    {AGT_WEB_ISOLATE, 92},        {AGT_WEB_ACTIVE, 8},
    {AGT_WEB_HD_LIST, 396},       {AGT_WEB_HD_GROUPS, 592 + 260 * 4},
    {AGT_WEB_HD_CURRENT, 3224},   {AGT_WEB_HD_RECOVERY, 624},
};

void read_result(int id, const char* b, int len) {
    std::vector<std::string> names;
    std::string message;
    MdState st[2];
    DiffPer per[2];
    DiskSize size[2];
    SyncEx ex;
    RecoveryOut ro;
    HdInfo hd;
    int mdc = 0, status = 0;
    switch (id) {
        case AGT_WEB_RECOVERY:
        case AGT_WEB_HD_RECOVERY:
            get_mirror_recovery_info_from_message(b, len, ro);
            break;
        case AGT_WEB_NMP_LIST:
            get_NMP_list_info_from_message(b, len, names);
            break;
        case AGT_WEB_NMP_DETAIL:
            get_mirror_disk_size_from_message(b, len, size);
            break;
        case AGT_WEB_DIFF_PERCENT:
            get_mirror_diff_percent_from_message(b, len, per);
            break;
        case AGT_WEB_MIRROR_STATUS:
            get_mirror_status_from_message(b, len, st, &mdc, &status);
            break;
        case AGT_WEB_SYNCMODE:
            get_mirror_syncmode_diffcopy_syncswitch_status_from_message(b, len, ex);
            break;
        case AGT_WEB_ISOLATE:
        case AGT_WEB_ACTIVE:
            get_mirror_status_only_from_message(b, len, message);
            break;
        case AGT_WEB_HD_LIST:
            get_hdr_list_info_from_message(b, len, names, message);
            break;
        case AGT_WEB_HD_GROUPS:
            get_hd_srv_list_info_from_message(b, len, hd);
            break;
        case AGT_WEB_HD_CURRENT:
            get_hd_hdr_info_from_message(b, len, hd);
            break;
    }
    // Every name read stays within its field.
    for (const std::string& n : names)
        if (n.size() > AGT_ALIAS_SIZE || n.find('\0') != std::string::npos) __builtin_trap();
    for (const HdGroup& g : hd.g)
        for (const HdServer& s : g.servers)
            if (s.name.size() > AGT_WEB_SRV_NAME) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::span<const uint8_t> in(data, size);
    const Asked& asked = kRequests[fuzz::take_byte(in) % std::size(kRequests)];
    fuzz::SocketFeed feed(in);
    if (!feed.ok()) return 0;
    static std::vector<char> buf(WM_BUF_SIZE);
    std::memset(buf.data(), 0, buf.size());
    start_page_budget();
    int len = asked.size;
    int rv = recv_response(feed.sock(), buf.data(), &len);
    if (rv >= 0) {
        // The receive never claims more than the buffer holds.
        if (len < 8 || len > WM_BUF_SIZE || rv != len) __builtin_trap();
        read_result(asked.id, buf.data(), len);
    }
    return 0;
}
