// The sandbox install tree the library's tests read: the source tree's policies, a
// configuration written per case, and a sink standing in for the event daemon.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "mdfunc_segments.h"
#include "testfile.h"
#include "testtree.h"

namespace mdworld {

inline const std::string kInst = "/opt/vek/kestravion";
inline const std::string kPolicy = kInst + "/etc/policy";

// A configuration of two servers and the mirror disk "md1" and hybrid disk "hd1"; `extra`
// goes inside <root>, `md1` inside md1's <parameters>, `cluster` inside <cluster>.
inline std::string conf(const std::string& extra = "", const std::string& md1 = "",
                        const std::string& cluster = "") {
    return "<?xml version=\"1.0\" encoding=\"ASCII\"?>\n<root>"
           "<cluster><name>c1</name><event><method>0</method></event>" +
           cluster +
           "</cluster>"
           "<server name=\"node1\"><priority>0</priority></server>"
           "<server name=\"node2\"><priority>1</priority></server>"
           "<resource><md name=\"md1\"><parameters>" +
           md1 + "</parameters></md><hd name=\"hd1\"><parameters></parameters></hd></resource>" +
           extra + "</root>\n";
}

inline void use_conf(const std::string& text) {
    testfile::write_file(kInst + "/etc/mox.conf", text);
}

// The installed policies again, then `cut` removed from the named policy file (a key the
// case wants to be missing everywhere).
inline void reset_policies() {
    std::filesystem::remove_all(kPolicy);
    testtree::install_policies(kInst);
}

inline void cut_from_policy(const std::string& file, const std::string& cut) {
    const std::string path = kPolicy + "/" + file;
    std::string text = testfile::read_file(path);
    const size_t at = text.find(cut);
    if (at != std::string::npos) text.erase(at, cut.size());
    testfile::write_file(path, text);
}

inline void make_world() {
    reset_policies();
    std::filesystem::create_directories(kInst + "/work/reg");
    std::filesystem::create_directories(kInst + "/messages");
    std::filesystem::create_directories(kInst + "/tmp");
    sethostname("node1", 5);
    use_conf(conf());
    mdsegments::publish_mirrors({{"md1", MD_TYPE, "/dev/NMP1"}, {"hd1", HD_TYPE, "/dev/NMP2"}});
}

}  // namespace mdworld
