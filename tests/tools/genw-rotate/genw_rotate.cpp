// mox-genw-rotate: the log rotation command of the custom script monitor, as far as the
// monitor relies on it, for tests:
//   mox-genw-rotate --mon TYPE NAME SCRIPT
// runs SCRIPT (the script text, through /bin/sh -c), writes the script's process id into
// the monitor's target process id in the resource-management segment, or -1 when the
// script has already ended, and exits with the script's exit status. With
// MOX_ROTATE_LATE=1 in its environment it lets the script end before it writes, so the
// monitor sees -1.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cs_child.h"
#include "shmrm.h"

int main(int argc, char** argv) {
    if (argc != 5 || std::strcmp(argv[1], "--mon") != 0) {
        std::fprintf(stderr, "usage: mox-genw-rotate --mon TYPE NAME SCRIPT\n");
        return 2;
    }
    if (shmrm_attach() != 0) return 3;
    cs::ChildSpec spec;
    spec.path = "/bin/sh";
    spec.argv = {"/bin/sh", "-c", argv[4]};
    int err = 0;
    auto child = cs::Child::start(spec, &err);
    if (!child) return 4;
    const char* late = std::getenv("MOX_ROTATE_LATE");
    cs::ChildResult result;
    if (late != nullptr && std::strcmp(late, "1") == 0) {
        result = child->wait();
        shmrm_settargetpid(argv[2], argv[3], -1);
    } else {
        shmrm_settargetpid(argv[2], argv[3], child->pid());
        result = child->wait();
    }
    shmrm_detach();
    if (result.end == cs::ChildEnd::exited) return result.value;
    return 128 + result.value;
}
