// The exec lock: a file "<directory>/.<identity>_lock" whose presence means held, and the
// library's shared work buffer.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "tamsel.h"
#include "tamsel_internal.h"

namespace {
char work[tamsel::work_buffer_size];
std::string lock_identity;
std::string lock_directory;
bool have_identity = false;

std::string lock_path() {
    return lock_directory + "/." + lock_identity + "_lock";
}
bool lock_exists() {
    return ::access(lock_path().c_str(), F_OK) == 0;
}
}  // namespace

namespace tamsel {
char* work_buffer() {
    return work;
}
void clear_work_buffer() {
    std::memset(work, 0, sizeof work);
}

void execlock_init(const char* identity, const char* directory) {
    have_identity = identity != nullptr;
    lock_identity = identity ? std::string(identity).substr(0, 255) : std::string{};
    lock_directory = directory ? std::string(directory).substr(0, 255) : std::string{};
    tamsel_exec_unlock();
}
}  // namespace tamsel

extern "C" {

int tamsel_exec_lockcheck(void) {
    if (!have_identity) return 0;
    return lock_exists() ? 1 : 0;
}

int tamsel_exec_lock(void) {
    if (!have_identity || lock_exists()) return -1;
    for (int i = 0; i < 10; ++i) {
        int fd = ::open(lock_path().c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0) ::close(fd);
        if (lock_exists()) return 0;
    }
    return -1;
}

int tamsel_exec_unlock(void) {
    if (!have_identity) return -1;
    for (int i = 0; i < 10 && lock_exists(); ++i) ::unlink(lock_path().c_str());
    return lock_exists() ? -1 : 0;
}
}
