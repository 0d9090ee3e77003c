// Node lists built locally: from a configuration (every server with its addresses in
// LAN-heartbeat priority order) or from a list of addresses. Both lay the nodes into
// the caller's zero-filled buffer, each node record directly followed by its addresses.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cs_text.h"
#include "trncl_int.h"

namespace {

// Places a node at offset `offset` of the buffer at pnd and links it behind prev.
PTRNCL_NODE_INFO place_node(PTRNCL_NODE_INFO pnd, int offset, PTRNCL_NODE_INFO prev,
                            const char* host, int priority, const TRNCL_NODE_LAN_INFO* plan,
                            int nipnum) {
    // There is no bounds check: the caller must provide node_size(nipnum) bytes from offset on.
    // The addresses are copied in, so plan may be freed afterwards.
    auto* node = reinterpret_cast<PTRNCL_NODE_INFO>(reinterpret_cast<char*>(pnd) + offset);
    cs::copy_field(node->szhost, host);
    node->npriority = priority;
    node->nipnum = nipnum;
    node->plan = reinterpret_cast<PTRNCL_NODE_LAN_INFO>(node + 1);
    std::memcpy(node->plan, plan, sizeof(TRNCL_NODE_LAN_INFO) * static_cast<size_t>(nipnum));
    node->next = nullptr;
    if (prev != nullptr) prev->next = node;
    return node;
}

// Gives the distance from one node to the next. A first node with two addresses puts the second
// node at node_size(2), behind one node record and two address records.
int node_size(int nipnum) {
    return static_cast<int>(sizeof(TRNCL_NODE_INFO) +
                            sizeof(TRNCL_NODE_LAN_INFO) * static_cast<size_t>(nipnum));
}

// Frees a malloc'ed block when its scope ends, also on break and continue. A null pointer is fine,
// but a copy of the object would free the block twice.
struct FreeOnExit {
    void* p;
    ~FreeOnExit() { std::free(p); }
};

}  // namespace

// A null path is allowed, an empty one is not. With pnd null only the count and size are worked
// out. No buffer size is passed in, so the buffer must be sized by such a call on the same
// configuration.
int trncl_getlocalnodelist(const char* ppath, PTRNCL_NODE_INFO pnd, int* pndnum, int* psize) {
    TRNCLLOG(4, "start - (path=%s nd=%p)", ppath ? ppath : "(null)", static_cast<void*>(pnd));
    if (ppath != nullptr && *ppath == '\0') {
        TRNCLLOG(1, "invalid parameter. (path=%s)", ppath);
        return TRNCL_RET_FAIL_PARAMETER;
    }
    if (psize == nullptr) {
        TRNCLLOG(1, "invalid parameter. (size=%p)", static_cast<void*>(psize));
        return TRNCL_RET_FAIL_PARAMETER;
    }
    if (pndnum == nullptr) {
        TRNCLLOG(1, "invalid parameter. (nodenum=%p)", static_cast<void*>(pndnum));
        return TRNCL_RET_FAIL_PARAMETER;
    }
    *psize = 0;
    *pndnum = 0;
    if (int rc = trncl_xml_init("trncl"); rc != 0) {
        TRNCLLOG(1, "trncl_xml_init() failed. (ret=%d)", rc);
        return TRNCL_RET_FAIL_UNKOWN;
    }
    int ret = 0;
    MOXXML_XMLDOC* doc = nullptr;
    if (int rc = trncl_xml_loadconfig(ppath, &doc); rc != 0) {
        TRNCLLOG(1, "trncl_xml_loadconfig() failed. (ret=%d)", rc);
        trncl_xml_term();
        return TRNCL_RET_FAIL_UNKOWN;
    }
    if (doc != nullptr) {
        // The switch to doc is undone further down, before doc is unloaded, so that the XML
        // library is not left with a released document.
        if (int rc = xmllib_change_config(doc); rc != MOX_XMLERR_SUCCESS) {
            TRNCLLOG(1, "xmllib_change_config() failed. (ret=%#x)", rc);
            ret = TRNCL_RET_FAIL_UNKOWN;
        }
    }
    char* names = nullptr;
    int count = 0;
    // From here on errors are kept in ret instead of returned at once, so that the configuration
    // is always switched back and unloaded.
    if (ret == 0) {
        ret = trncl_xml_enum_node(&names, &count);
        if (ret != 0) TRNCLLOG(1, "trncl_xml_enum_node() failed. (ret=%d)", ret);
    }
    FreeOnExit names_owner{names};
    if (ret == 0) {
        *pndnum = count;
        if (count == 0) TRNCLLOG(2, "node is unregistered. (size=%d)", 0);
    }
    PTRNCL_NODE_INFO prev = nullptr;
    for (int i = 0; ret == 0 && i < count; ++i) {
        // names is one block of fixed-width entries; the third server (i = 2) starts at 2 *
        // MOXXML_ENUM_ENTRY_LEN.
        const char* server = names + static_cast<size_t>(i) * MOXXML_ENUM_ENTRY_LEN;
        PTRNCL_NODE_LAN_INFO plan = nullptr;
        int nipnum = 0;
        if (int rc = trncl_xml_get_ip(&plan, &nipnum, server); rc != 0) {
            TRNCLLOG(1, "trncl_xml_get_ip() failed. (ret=%d)", rc);
            ret = rc;
            break;
        }
        FreeOnExit plan_owner{plan};
        if (nipnum == 0) {
            TRNCLLOG(2, "ip is unregistered. (num=%d)", nipnum);
            // Neither *psize nor prev has moved, so the next server with an address takes this
            // place in the buffer and in the chain.
            continue;
        }
        // The priority is read only when nodes are placed. A server without a readable priority
        // therefore fails the filling call, though the sizing call succeeded.
        if (pnd != nullptr) {
            char key[512];
            std::snprintf(key, sizeof key, "/root/server@%s/priority", server);
            int32_t priority = 0;
            int sz = sizeof priority;
            if (int rc = xmllib_get_value(key, MOXXML_VALUE_INT, &priority, &sz);
                rc != MOX_XMLERR_SUCCESS) {
                TRNCLLOG(1, "xmllib_get_value() failed. (ret=%#x key=%s size=%d)", rc, key,
                         static_cast<int>(sizeof priority));
                ret = TRNCL_RET_FAIL_UNKOWN;
                break;
            }
            // *psize doubles as the offset of the next node, so it may grow only after the node
            // has been placed.
            prev = place_node(pnd, *psize, prev, server, priority, plan, nipnum);
        }
        *psize += node_size(nipnum);
    }
    // The order matters: switch back, unload the document, then end the XML use. Failures in these
    // steps are logged but do not change the result.
    if (doc != nullptr) {
        if (int rc = xmllib_change_config(nullptr); rc != MOX_XMLERR_SUCCESS)
            TRNCLLOG(1, "xmllib_change_config() failed. (ret=%#x)", rc);
    }
    if (int rc = trncl_xml_unloadconfig(doc); rc != 0)
        TRNCLLOG(1, "trncl_xml_unloadconfig() failed. (ret=%d)", rc);
    if (int rc = trncl_xml_term(); rc != 0) TRNCLLOG(1, "trncl_xml_term() failed. (ret=%d)", rc);
    // Only the out-of-memory code is passed on as it is; other failures become one general code.
    // The outputs are meaningful only when ret is 0.
    if (ret != 0 && ret != TRNCL_RET_FAIL_MALLOC) ret = TRNCL_RET_FAIL_UNKOWN;
    TRNCLLOG(4, "end - (ret=%d nodenum=%d size=%d)", ret, *pndnum, *psize);
    return ret;
}

// Makes one node per address, with the address text as its host name and priority 0. With pnd null
// it only computes the size: three addresses need 3 * node_size(1). A nodenum of 0 or less
// succeeds with size 0.
int trncl_createnodelist(int nodenum, PTRNCL_NODE_INFO pnd, char (*iplist)[TRNCL_IP_LEN],
                         int* psize) {
    TRNCLLOG(4, "start - (nodenum=%d nd=%p)", nodenum, static_cast<void*>(pnd));
    if (psize == nullptr) {
        TRNCLLOG(1, "invalid parameter. (size=%p)", static_cast<void*>(psize));
        return TRNCL_RET_FAIL_PARAMETER;
    }
    if (nodenum > 0 && iplist == nullptr) {
        TRNCLLOG(1, "invalid parameter. (iplist=%p)", static_cast<void*>(iplist));
        return TRNCL_RET_FAIL_PARAMETER;
    }
    *psize = 0;
    PTRNCL_NODE_INFO prev = nullptr;
    for (int i = 0; i < nodenum; ++i) {
        if (pnd != nullptr) {
            TRNCL_NODE_LAN_INFO lan{};
            // Copies the full field width whatever the length of the text, then forces a
            // terminator, since lan.szip is also passed to place_node as the host string.
            std::memcpy(lan.szip, iplist[i], sizeof lan.szip);
            lan.szip[sizeof lan.szip - 1] = '\0';
            prev = place_node(pnd, *psize, prev, lan.szip, 0, &lan, 1);
        }
        *psize += node_size(1);
    }
    TRNCLLOG(4, "end - (ret=%d size=%d)", 0, *psize);
    return 0;
}
