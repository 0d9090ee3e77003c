// An install tree for the log client, and a receiver that takes records off any transport
// the way the event daemon does.
#pragma once

#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/msg.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "event_transport.h"
#include "moxlog.h"
#include "moxxml.h"
#include "testfile.h"

namespace moxtest {

inline const std::string kInstPath = MOXXML_DEFAULT_INSTPATH;

inline void write_file(const std::string& rel, const std::string& text) {
    testfile::write_file(kInstPath + "/" + rel, text);
}

// method: 0 UNIX, 1 UDP, 2 queue. cluster_extra goes inside <cluster> of mox.conf.
inline void write_tree(int method, const std::string& cluster_extra = "",
                       const std::string& root_extra = "", int xml_trace = 0) {
    std::filesystem::create_directories(kInstPath + "/tmp");
    std::filesystem::create_directories(kInstPath + "/work");
    write_file("etc/policy/all.pol",
               "<root><all><charset>ASCII</charset><path>" + kInstPath + "</path></all></root>\n");
    write_file("etc/policy/log.pol",
               "<root><log><log><level>4</level><size>1000000</size></log></log></root>\n");
    write_file("etc/policy/cluster.pol",
               "<root><cluster><log><xml><init>0</init></xml><message><locale>us</locale>"
               "</message></log><event><method>0</method><port>0</port></event>"
               "<syslog><format><level>1</level></format></syslog></cluster></root>\n");
    write_file("etc/policy/event.pol",
               "<root><event><nolog>0</nolog><path>bin/moxevent</path><syslog><eme>0</eme>"
               "<ale>1</ale><cri>2</cri><err>3</err><war>4</war><not>5</not><inf>6</inf>"
               "<deb>7</deb></syslog><uptime><level>4</level><size>500000</size></uptime>"
               "</event></root>\n");
    write_file("etc/mox.conf", "<root><cluster><event><method>" + std::to_string(method) +
                                   "</method><port>29201</port><msq><opt>1</opt></msq></event>"
                                   "<log><xml><init>" +
                                   std::to_string(xml_trace) + "</init></xml></log>" +
                                   cluster_extra + "</cluster>" + root_extra + "</root>\n");
}

inline void term_xml() {
    while (xmllib_term() == MOX_XMLERR_SUCCESS) {
    }
}

// The daemon's end of the configured transport.
class Receiver {
  public:
    explicit Receiver(int method) : method_(method) {
        EVENT_CONFIG_INFO conf{29201, method, 1, 0600, IPC_NOWAIT, 0};
        event_set_config(&conf, kInstPath.c_str());
        if (method == EVENTC_METHOD_MQ) {
            // Raising a queue above the namespace's limit needs a capability tests may lack.
            std::ofstream("/proc/sys/kernel/msgmnb") << (2 << 20);
            EXPECT_EQ(event_cre_msqkey("work/ipc", "msgq.key", 0755, 0644), 0);
        }
        EXPECT_EQ(event_createsocket(&fd_, 29201), 0);
    }
    ~Receiver() { event_closesocket(fd_); }

    // The next accepted record: raw as it travelled, and converted to host order.
    bool next(EVENTC_LOG_INFO& raw, EVENTC_LOG_INFO& rec, int seconds = 5) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < deadline) {
            std::memset(&raw, 0, sizeof raw);
            if (event_request(fd_, &raw, sizeof raw) != 0) continue;
            rec = raw;
            if (event_conv_byteorder(&rec, 0) != 0 || event_chkrequest(&rec) != 0 ||
                event_conv_byteorder(&rec, 1) != 0)
                continue;
            return true;
        }
        return false;
    }
    bool next(EVENTC_LOG_INFO& rec, int seconds = 5) {
        EVENTC_LOG_INFO raw;
        return next(raw, rec, seconds);
    }
    // Nothing more arrives within a short wait.
    bool quiet() {
        EVENTC_LOG_INFO rec;
        return !next(rec, 1);
    }
    int fd() const { return fd_; }

  private:
    int method_;
    int fd_ = -1;
};

}  // namespace moxtest
