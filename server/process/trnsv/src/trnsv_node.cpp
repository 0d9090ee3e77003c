// Requests 0, 2, 4 and 6: the opening of an exchange (with the connection limit) and the
// cluster's servers with their interconnect addresses, read from the configuration file at
// every request and sent in chunks of the send packet size.
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "cs_enum.h"
#include "moxxml.h"
#include "trnsv.h"

namespace {

// Opens the library and the configuration for one request; closes both when it goes.
class ConfigUse {
  public:
    ConfigUse() {
        init_ = trnsv_xml_init() == 0;
        loaded_ = init_ && trnsv_xml_loadconfig() == 0;
    }
    ~ConfigUse() {
        if (loaded_) trnsv_xml_unloadconfig();
        if (init_) trnsv_xml_term();
    }
    bool ok() const { return loaded_; }

  private:
    bool init_ = false;
    bool loaded_ = false;
};

bool config_exists(TRNSV_CONNECT_INFO& cn) {
    std::string path = std::string(trnsv_settings()->allpol.instpath) + "etc/mox.conf";
    if (access(path.c_str(), F_OK) == 0) return true;
    TRNSVLOG(1, "access() failed. (host=%s sock=%d path=%s errno=%d)", cn.szhost, cn.sock,
             path.c_str(), errno);
    cn.nstatus = TRANS_RES_STAT_FAIL_NOTEXISTFILE;
    return false;
}

int device_class(int dev) {
    if (dev >= 0 && dev <= 99) return 0;
    return dev >= 100 && dev <= 199 ? 0x1000000 : 0x2000000;
}

int trnsv_xml_getippriority(int dev, int* priority) {
    *priority = INT_MAX;
    std::vector<std::string> hbs;
    int rc = trnsv_enum_names("/root/heartbeat/lanhb", &hbs);
    if (rc != 0 && rc != MOX_XMLERR_NOTEXIST_PATH)
        TRNSVLOG(1, "xmllib_enum_value() failed. (ret=%#x key=%s)", rc, "/root/heartbeat/lanhb");
    char key[600];
    for (const std::string& hb : hbs) {
        int hbdev = -1;
        std::snprintf(key, sizeof key, "/root/heartbeat/lanhb@%s/device", hb.c_str());
        if (trnsv_get_int(key, &hbdev) != 0) continue;
        if (hbdev != dev) continue;
        std::snprintf(key, sizeof key, "/root/heartbeat/lanhb@%s/priority", hb.c_str());
        if (trnsv_get_int(key, priority) != 0) {
            *priority = INT_MAX;
            continue;
        }
        *priority |= device_class(dev);
    }
    if (*priority == INT_MAX) *priority = dev | device_class(dev);
    return 0;
}

}  // namespace

int trnsv_xml_getenumnode(std::vector<std::string>* names) {
    int rc = trnsv_enum_names("/root/server", names);
    if (rc == MOX_XMLERR_NOTEXIST_PATH) return 0;
    if (rc != 0) {
        TRNSVLOG(1, "xmllib_enum_value() failed. (ret=%#x key=%s)", rc, "/root/server");
        return TRNSV_SYSTEM;
    }
    return 0;
}

int trnsv_enum_names(const char* path, std::vector<std::string>* names) {
    names->clear();
    int size = 0;
    int rc = xmllib_enum_value(path, nullptr, &size);
    if (rc != 0 && rc != MOX_XMLERR_NOTENOUGH_SIZE) return rc;
    if (size / MOXXML_ENUM_ENTRY_LEN <= 0) return 0;
    std::vector<char> buf;
    rc = cs::read_enumeration(path, &buf, &size);
    if (rc != 0) return rc;
    for (int i = 0; i < size / MOXXML_ENUM_ENTRY_LEN; ++i) {
        const char* e = buf.data() + i * MOXXML_ENUM_ENTRY_LEN;
        names->emplace_back(e, strnlen(e, MOXXML_ENUM_ENTRY_LEN));
    }
    return 0;
}

int trnsv_xml_getipaddr(std::vector<std::string>* addrs, const char* server) {
    struct Entry {
        int priority;
        std::string ip;
    };
    std::vector<Entry> list;
    char key[600];
    for (int dev = 0, bound = 99; dev <= bound; ++dev) {
        char ip[46] = {};
        std::snprintf(key, sizeof key, "/root/server@%s/device@%d/info", server, dev);
        if (trnsv_get_str(key, ip, sizeof ip) != 0) {
            if (dev < 100) {
                dev = 99;  // the scan goes on at 100
                bound = 198;
                continue;
            }
            break;
        }
        if (char* slash = std::strchr(ip, '/'); slash != nullptr && slash != ip) *slash = '\0';
        int priority = 0;
        trnsv_xml_getippriority(dev, &priority);
        list.push_back({priority, ip});
    }
    std::stable_sort(list.begin(), list.end(),
                     [](const Entry& a, const Entry& b) { return a.priority < b.priority; });
    addrs->clear();
    for (const Entry& e : list) addrs->push_back(e.ip);
    return 0;
}

int trnsv_req_init(TRNSV_CONNECT_INFO& cn) {
    cn.nstatus = 0;
    return 0;
}

int trnsv_res_init(TRNSV_CONNECT_INFO& cn) {
    return trnsv_reply_initialize(cn, TRANS_RES_INITIALIZE);
}

int trnsv_reply_initialize(TRNSV_CONNECT_INFO& cn, int code) {
    int status = 0;
    int ret = 0;
    const int cur = trnsv_count_connections();
    if (const int most = trnsv_settings()->maxclt; cur > most) {
        TRNSVLOG(2, "connection busy. (sock=%d host=%s maxconn=%d curconn=%d)", cn.sock, cn.szhost,
                 most, cur);
        status = TRANS_RES_STAT_FAIL_BUSY;
        ret = TRNSV_BUSY;
    }
    if (trnsv_reply(cn, code, 1, status, nullptr, 0) != 0) return TRNSV_SYSTEM;
    return ret;
}

int trnsv_req_getnodenum(TRNSV_CONNECT_INFO& cn) {
    cn.nstatus = 0;
    if (!config_exists(cn)) return TRNSV_NOFILE;
    ConfigUse use;
    if (!use.ok()) {
        cn.nstatus = TRANS_RES_STAT_FAIL_INVALIDCONF;
        return TRNSV_BADCONF;
    }
    int dummy = 0;
    if (trnsv_get_int("/root/dummyconf", &dummy) == 0 && dummy == 1) {
        TRNSVLOG(2, "config file is dummy.");
        cn.nstatus = TRANS_RES_STAT_FAIL_INVALIDCONF;
        return TRNSV_BADCONF;
    }
    return 0;
}

int trnsv_res_getnodenum(TRNSV_CONNECT_INFO& cn) {
    int status = 0;
    int ret = 0;
    TRANS_RES_NODENUM_INFO num{};
    {
        ConfigUse use;
        std::vector<std::string> names;
        if (!use.ok() || trnsv_xml_getenumnode(&names) != 0) {
            status = TRANS_RES_STAT_FAIL_INVALIDCONF;
            ret = TRNSV_BADCONF;
        } else {
            if (names.empty())
                TRNSVLOG(2, "node is unregistered. (host=%s sock=%d num=%d)", cn.szhost, cn.sock,
                         0);
            int ips = 0;
            for (const std::string& n : names) {
                std::vector<std::string> addrs;
                trnsv_xml_getipaddr(&addrs, n.c_str());
                ips += static_cast<int>(addrs.size());
            }
            num.nnodenum = static_cast<int32_t>(names.size());
            num.nipnum = ips;
            trnsv_conv_byteorder(&num, TRANS_RES_GET_NODENUM);
        }
    }
    const uint32_t size = status == 0 ? sizeof num : 0;
    if (trnsv_reply(cn, TRANS_RES_GET_NODENUM, 1, status, &num, size) != 0) {
        TRNSVLOG(1, "trnsv_response() failed. (host=%s sock=%d)", cn.szhost, cn.sock);
        return TRNSV_SYSTEM;
    }
    return ret;
}

int trnsv_req_getnodelist(TRNSV_CONNECT_INFO& cn) {
    cn.nstatus = 0;
    return config_exists(cn) ? 0 : TRNSV_NOFILE;
}

namespace {

// Sends the next chunk of the pending list with reply code; drops the list when all of it
// is sent or the send failed.
int send_chunk(TRNSV_CONNECT_INFO& cn, int code, int status, int ret) {
    TRNSV_NODEINFO_RESCTL& nd = cn.node;
    const uint32_t room =
        static_cast<uint32_t>(trnsv_settings()->pol.send_packet_size - TRANS_HEADER_SIZE);
    const uint32_t chunk = std::min(room, nd.nsize - nd.ncurptr);
    const int seq = ++nd.nseq;
    int rc = trnsv_reply(cn, code, seq, status, nd.pnodeinfo.data() + nd.ncurptr, chunk);
    nd.ncurptr += chunk;
    if (rc != 0) {
        TRNSVLOG(1, "trnsv_response() failed. (host=%s sock=%d ret=%d)", cn.szhost, cn.sock, rc);
        ret = TRNSV_SYSTEM;
    }
    if (nd.ncurptr >= nd.nsize || ret != 0) nd = TRNSV_NODEINFO_RESCTL{};
    return ret;
}

}  // namespace

int trnsv_res_getnodelist(TRNSV_CONNECT_INFO& cn) {
    cn.node = TRNSV_NODEINFO_RESCTL{};
    TRNSV_NODEINFO_RESCTL& nd = cn.node;
    int status = 0;
    int ret = 0;
    std::vector<unsigned char>& list = nd.pnodeinfo;
    list.assign(sizeof(TRANS_RES_NODE_INFO), 0);
    {
        ConfigUse use;
        std::vector<std::string> names;
        if (!use.ok() || trnsv_xml_getenumnode(&names) != 0) {
            status = TRANS_RES_STAT_FAIL_INVALIDCONF;
            ret = TRNSV_BADCONF;
            list.clear();
        } else if (names.empty()) {
            TRNSVLOG(2, "node is unregistered. (host=%s sock=%d num=%d)", cn.szhost, cn.sock, 0);
            status = TRANS_RES_STAT_SUCCESS_NOTDATA;
            ret = TRNSV_NODATA;
        } else {
            nd.ninfonum = static_cast<int>(names.size());
            for (const std::string& name : names) {
                TRANS_NODE_INFO node{};
                std::memcpy(node.szhost, name.data(), std::min(name.size(), sizeof node.szhost));
                char key[600];
                std::snprintf(key, sizeof key, "/root/server@%s/priority", name.c_str());
                if (int rc = trnsv_get_int(key, &node.npriority); rc != 0) {
                    TRNSVLOG(2, "xmllib_get_value() failed. (host=%s sock=%d ret=%#x key=%s)",
                             cn.szhost, cn.sock, rc, key);
                    status = TRANS_RES_STAT_FAIL_INVALIDCONF;
                    ret = TRNSV_BADCONF;
                    break;
                }
                std::vector<std::string> addrs;
                trnsv_xml_getipaddr(&addrs, name.c_str());
                if (addrs.empty())
                    TRNSVLOG(2, "no ipaddr. (host=%s sock=%d num=%d)", cn.szhost, cn.sock, 0);
                node.nsize = static_cast<int32_t>(addrs.size() * sizeof(TRANS_NODE_LAN_INFO));
                trnsv_conv_byteorder(&node, TRANS_RES_NODEINFO);
                auto* p = reinterpret_cast<unsigned char*>(&node);
                list.insert(list.end(), p, p + sizeof node);
                for (const std::string& a : addrs) {
                    TRANS_NODE_LAN_INFO lan{};
                    std::memcpy(lan.szip, a.data(), std::min<size_t>(a.size(), 45));
                    auto* q = reinterpret_cast<unsigned char*>(&lan);
                    list.insert(list.end(), q, q + sizeof lan);
                }
            }
            if (ret != 0) {
                list.assign(sizeof(TRANS_RES_NODE_INFO), 0);
            } else {
                // nsize travels in the sender's order; receivers do not use it.
                TRANS_RES_NODE_INFO head{static_cast<int32_t>(names.size()),
                                         static_cast<int32_t>(list.size() - sizeof head)};
                trnsv_conv_byteorder(&head, TRANS_RES_INFO_NODE);
                std::memcpy(list.data(), &head, sizeof head);
            }
        }
    }
    nd.nsize = static_cast<uint32_t>(list.size());
    return send_chunk(cn, TRANS_RES_GET_NODELIST, status, ret);
}

int trnsv_req_getnodelist_next(TRNSV_CONNECT_INFO& cn) {
    cn.nstatus = 0;
    if (cn.node.pnodeinfo.empty()) {
        TRNSVLOG(8, "no data more than this. (host=%s sock=%d)", cn.szhost, cn.sock);
        cn.nstatus = TRANS_RES_STAT_SUCCESS_NOTDATA;
        return TRNSV_NODATA;
    }
    return 0;
}

int trnsv_res_getnodelist_next(TRNSV_CONNECT_INFO& cn) {
    return send_chunk(cn, TRANS_RES_GET_NODELIST_NEXT, 0, 0);
}
