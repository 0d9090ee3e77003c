// A stand-in for the event daemon's receiving end in unit tests: takes the records that
// log handles send over the UNIX transport and keeps their trace and event texts and the event ids,
// so a test can check what a module logged. Link moxeventtp.
#pragma once

#include <sys/ipc.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "event_transport.h"
#include "testwait.h"

namespace testlogsink {

class LogSink {
  public:
    // The install tree must name transport 0 ("/root/cluster/event/method") for the
    // handles to reach this sink.
    explicit LogSink(const std::string& install) {
        EVENT_CONFIG_INFO conf{29201, EVENTC_METHOD_UNIX, 1, 0600, IPC_NOWAIT, 0};
        event_set_config(&conf, install.c_str());
        ok_ = event_createsocket(&fd_, 29201) == 0;
        if (ok_) reader_ = std::thread([this] { run(); });
    }
    ~LogSink() {
        stop_ = true;
        if (reader_.joinable()) reader_.join();
        if (ok_) event_closesocket(fd_);
    }
    LogSink(const LogSink&) = delete;
    LogSink& operator=(const LogSink&) = delete;

    bool ok() const { return ok_; }
    std::vector<std::string> lines() {
        std::lock_guard lock(mtx_);
        return lines_;
    }
    std::vector<int> events() {
        std::lock_guard lock(mtx_);
        return events_;
    }
    void clear() {
        std::lock_guard lock(mtx_);
        lines_.clear();
        types_.clear();
        events_.clear();
    }
    // Lines holding `text`.
    int count(const std::string& text) {
        int n = 0;
        for (const std::string& l : lines()) n += l.find(text) != std::string::npos ? 1 : 0;
        return n;
    }
    // Lines holding `text` written by handles of the log type `type` (a module's own log).
    int count_in(const std::string& type, const std::string& text) {
        std::lock_guard lock(mtx_);
        int n = 0;
        for (size_t i = 0; i < lines_.size(); ++i)
            n += types_[i] == type && lines_[i].find(text) != std::string::npos ? 1 : 0;
        return n;
    }
    bool wait_line(const std::string& text,
                   std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        return testwait::eventually([&] { return count(text) > 0; }, limit);
    }
    bool wait_event(int id, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        return testwait::eventually(
            [&] {
                for (int e : events())
                    if (e == id) return true;
                return false;
            },
            limit);
    }

  private:
    void run() {
        while (!stop_) {
            EVENTC_LOG_INFO rec;
            std::memset(&rec, 0, sizeof rec);
            if (event_request(fd_, &rec, sizeof rec) != 0) continue;
            if (event_conv_byteorder(&rec, 0) != 0 || event_chkrequest(&rec) != 0 ||
                event_conv_byteorder(&rec, 1) != 0)
                continue;
            std::lock_guard lock(mtx_);
            const std::string type(rec.type, strnlen(rec.type, sizeof rec.type));
            if (rec.dest == EVENTC_REQ_LOCAL) {
                types_.push_back(type);
                lines_.emplace_back(rec.destinfo.local.msg,
                                    strnlen(rec.destinfo.local.msg, sizeof rec.destinfo.local.msg));
            } else if (rec.dest == EVENTC_REQ_SYSLOG || rec.dest == EVENTC_REQ_ALERT) {
                // An event travels once per destination of its catalogue entry.
                events_.push_back(rec.destinfo.alert.eventid);
                types_.push_back(type);
                lines_.emplace_back(rec.destinfo.alert.msg,
                                    strnlen(rec.destinfo.alert.msg, sizeof rec.destinfo.alert.msg));
            }
        }
    }

    int fd_ = -1;
    bool ok_ = false;
    std::atomic<bool> stop_{false};
    std::mutex mtx_;
    std::vector<std::string> lines_;
    std::vector<std::string> types_;  // the log type of each line
    std::vector<int> events_;
    std::thread reader_;
};

}  // namespace testlogsink
