// A stand-in firmware behind the ACPI call device for tests: a pseudo-terminal in raw mode
// mounted over the device path (inside the test's private mount namespace only), whose
// master side records each call string and answers it from a script.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace bmc_standin {

class AcpiFirmware {
  public:
    AcpiFirmware();   // mounts the device and starts answering; ok() tells whether it did
    ~AcpiFirmware();  // stops answering and removes the mounts
    AcpiFirmware(const AcpiFirmware&) = delete;
    AcpiFirmware& operator=(const AcpiFirmware&) = delete;

    bool ok() const { return ok_; }
    // Answers of the next calls, in order; without one the firmware answers "{0x0}".
    void script(std::string answer);
    std::vector<std::string> calls();
    // Waits up to `seconds` until n calls have arrived.
    bool wait_calls(size_t n, int seconds = 20);
    void clear();

  private:
    void run();
    bool ok_ = false;
    bool mounted_dir_ = false;
    bool mounted_dev_ = false;
    int master_ = -1;
    int slave_ = -1;
    int stop_pipe_[2] = {-1, -1};
    std::mutex mtx_;
    std::condition_variable cond_;
    std::deque<std::string> answers_;
    std::vector<std::string> calls_;
    std::thread thread_;
};

}  // namespace bmc_standin
