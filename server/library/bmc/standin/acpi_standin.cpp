#include "acpi_standin.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>

#include "moxbmc.h"

namespace bmc_standin {

AcpiFirmware::AcpiFirmware() {
    // The directory is the kernel's on a real host: a tmpfs of the test's namespace hides it.
    if (mount("mox-acpi", "/proc/acpi", "tmpfs", 0, "mode=0755") != 0) return;
    mounted_dir_ = true;
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
    const char* slave = ptsname(master_);
    if (slave == nullptr) return;
    slave_ = open(slave, O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios t{};
    if (slave_ < 0 || tcgetattr(slave_, &t) != 0) return;
    cfmakeraw(&t);
    if (tcsetattr(slave_, TCSANOW, &t) != 0) return;
    const int fd = open(BMC_ACPI_DEVICE, O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) return;
    close(fd);
    if (mount(slave, BMC_ACPI_DEVICE, nullptr, MS_BIND, nullptr) != 0) return;
    mounted_dev_ = true;
    if (pipe2(stop_pipe_, O_CLOEXEC) != 0) return;
    thread_ = std::thread([this] { run(); });
    ok_ = true;
}

AcpiFirmware::~AcpiFirmware() {
    if (thread_.joinable()) {
        (void)!write(stop_pipe_[1], "x", 1);
        thread_.join();
    }
    for (int fd : {stop_pipe_[0], stop_pipe_[1]}) {
        if (fd >= 0) close(fd);
    }
    if (mounted_dev_) umount2(BMC_ACPI_DEVICE, MNT_DETACH);
    if (mounted_dir_) umount2("/proc/acpi", MNT_DETACH);
    if (slave_ >= 0) close(slave_);
    if (master_ >= 0) close(master_);
}

void AcpiFirmware::script(std::string answer) {
    std::lock_guard lock(mtx_);
    answers_.push_back(std::move(answer));
}

std::vector<std::string> AcpiFirmware::calls() {
    std::lock_guard lock(mtx_);
    return calls_;
}

bool AcpiFirmware::wait_calls(size_t n, int seconds) {
    std::unique_lock lock(mtx_);
    return cond_.wait_for(lock, std::chrono::seconds(seconds), [&] { return calls_.size() >= n; });
}

void AcpiFirmware::clear() {
    std::lock_guard lock(mtx_);
    calls_.clear();
    answers_.clear();
}

// One write of the library is one call: it arrives in one read of the raw terminal.
void AcpiFirmware::run() {
    for (;;) {
        pollfd pfd[2] = {{master_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
        if (poll(pfd, 2, -1) < 0) continue;
        if (pfd[1].revents != 0) return;
        if ((pfd[0].revents & POLLIN) == 0) continue;
        char buf[BMC_ACPI_DATA_LEN + 1];
        const ssize_t n = read(master_, buf, sizeof buf);
        if (n <= 0) continue;
        std::string answer = "{0x0}";
        {
            std::lock_guard lock(mtx_);
            calls_.emplace_back(buf, static_cast<size_t>(n));
            if (!answers_.empty()) {
                answer = std::move(answers_.front());
                answers_.pop_front();
            }
        }
        cond_.notify_all();
        (void)!write(master_, answer.data(), answer.size());
    }
}

}  // namespace bmc_standin
