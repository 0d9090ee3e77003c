/*
 * Binds a Unix datagram socket and collects, in a thread, the texts of the local event records
 * sent to it. run() appends to lines_ under mutex_, and the queries work on a copy taken under the
 * same lock, so tests can ask while events arrive. The destructor sets stop_ and joins the thread
 * before it closes the socket being polled.
 */
#include "event_sink.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "eventc.h"

EventSink::EventSink(const std::string& instpath) : path_(instpath + EVENTC_SOCKPATH) {
    mkdir((instpath + "/tmp").c_str(), 0755);
    // A socket file left by an earlier run would make bind() fail.
    unlink(path_.c_str());
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        throw std::runtime_error("event sink: cannot bind " + path_);
    }
    thread_ = std::thread([this] { run(); });
}

EventSink::~EventSink() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    thread_.join();
    close(fd_);
    unlink(path_.c_str());
}

void EventSink::run() {
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (stop_) return;
        }
        pollfd pfd{fd_, POLLIN, 0};
        // The timeout bounds how long the destructor waits for stop_ to be noticed.
        if (poll(&pfd, 1, 50) <= 0) continue;
        EVENTC_LOG_INFO rec{};
        if (recv(fd_, &rec, sizeof rec, 0) <= 0) continue;
        if (static_cast<int>(ntohl(static_cast<uint32_t>(rec.dest))) != EVENTC_REQ_LOCAL) continue;
        // A message that fills the field has no terminator, hence the bounded length.
        std::string text(rec.destinfo.local.msg, strnlen(rec.destinfo.local.msg, EVENTC_MSG_LEN));
        std::lock_guard lock(mutex_);
        lines_.push_back(std::move(text));
    }
}

std::vector<std::string> EventSink::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

size_t EventSink::count(const std::string& needle) const {
    size_t n = 0;
    // Counts matching lines, not occurrences within a line.
    for (const auto& l : lines()) n += l.find(needle) != std::string::npos;
    return n;
}

// Polls every 10 ms; a zero deadline returns false without looking.
bool EventSink::wait_for(const std::string& needle, std::chrono::milliseconds deadline) const {
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < until) {
        if (count(needle) > 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}
