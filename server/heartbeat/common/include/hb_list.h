// The list each heartbeat daemon builds at start from the node-manager segment and the
// configuration: a head, a record per heartbeat resource and, per resource, a record per
// server (the i-th server record of every resource describes the same server). Also the
// configuration reads and the load-mode rule both daemons apply to it.
#pragma once

#include <cstddef>
#include <memory>
#include <new>

namespace hb {

template <class Head, class Rsc, class Node>
struct List {
    Head head{};
    std::unique_ptr<Rsc[]> rsc;
    std::unique_ptr<Node[]> node;  // currsc x curnode, resource-major

    Node* nodes(int r) { return node.get() + static_cast<size_t>(r) * head.curnode; }

    // Both arrays, zeroed; false when memory ran out.
    bool allocate(int currsc, int curnode) {
        rsc.reset(new (std::nothrow) Rsc[currsc]());
        node.reset(new (std::nothrow) Node[static_cast<size_t>(currsc) * curnode]());
        return rsc && node;
    }

    // The size of the list laid out in one block, as the start-up line reports it.
    static int bytes(int currsc, int curnode) {
        return static_cast<int>(sizeof(Head) + sizeof(Rsc) * currsc +
                                sizeof(Node) * static_cast<size_t>(curnode) * currsc);
    }
};

// The device number of a heartbeat resource ("/root/heartbeat/TYPE@NAME/device"), -1
// when the configuration has none.
int rsc_device_id(const char* type, const char* rsc);

// A server's information for a device ("/root/server@NAME/device@ID/info") into buf,
// which is zero-filled first; the configuration library's result.
int server_device_info(const char* server, int devid, char* buf, int size);

// A daemon's log level and size from its loaded policy ("/root/TYPE/log/..."), read before
// its log is open: a value unread keeps its default unsaid.
struct LogSettings {
    int level = 4;
    int size = 1000000;
};
LogSettings log_settings(const char* type);

// Whether the list takes the statuses over from the segment: after a resume of the
// cluster or a restart of the daemon by the node manager.
inline bool resume_load(int act, int brestart) {
    return act == 0x1000005 || act == 0x2000005 || brestart != 0;
}

}  // namespace hb
