// Stands in for the event daemon during a test: receives the log client's records on the
// UNIX datagram socket below the install path and keeps the text of every line.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class EventSink {
  public:
    explicit EventSink(const std::string& instpath = "/opt/vek/kestravion");
    ~EventSink();
    EventSink(const EventSink&) = delete;
    EventSink& operator=(const EventSink&) = delete;

    std::vector<std::string> lines() const;
    // Waits until a line containing `needle` arrived.
    bool wait_for(const std::string& needle,
                  std::chrono::milliseconds deadline = std::chrono::seconds(10)) const;
    size_t count(const std::string& needle) const;

  private:
    void run();
    int fd_ = -1;
    std::string path_;
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    bool stop_ = false;
    std::thread thread_;
};
