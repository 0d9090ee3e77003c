// The primary private address of an ENI, as the helper writes it into a work file of the
// resource's own, and the local interface that carries it: the proof that the ENI belongs
// to this server. The work file never outlives the call.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "awscmn.h"
#include "rsccmn.h"
#include "tracersc.h"

namespace {

struct WorkFile {
    std::string path;
    ~WorkFile() {
        if (unlink(path.c_str()) != 0 && errno != ENOENT) {
            const int e = errno;
            TR(2, "unlink(%s)  failed. (%d:%s). ignore...", path.c_str(), e, std::strerror(e));
        }
    }
};

}  // namespace

extern "C" int aws_get_private_ip(const char* type, const char* rscname, AWS_CMD_PARAM* param,
                                  INTERFACE* out, char* cause, int causesize) {
    const char* inst = rsccmn_get_installpath();
    if (type == nullptr || param == nullptr || out == nullptr || rscname == nullptr ||
        inst == nullptr) {
        TR(1, "Invalid arguments.");
        return AWS_EXEC_INTERNAL;
    }
    const std::string dir = std::string(inst) + "/work/" + type;
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
        const int e = errno;
        TR(1, "mkdir(%s) failed. (%d:%s)", dir.c_str(), e, std::strerror(e));
        return AWS_EXEC_INTERNAL;
    }
    WorkFile work{dir + "/" + rscname};
    TR(4, "workfile : %s", work.path.c_str());
    unlink(work.path.c_str());
    param->mode = AWS_MODE_ENI_PRIVATE_IP;
    param->workfile = work.path.c_str();
    const int r = aws_exec_moxaws(type, param, cause, causesize);
    param->workfile = nullptr;
    if (r != AWS_EXEC_SUCCESS) return r;
    std::FILE* f = std::fopen(work.path.c_str(), "re");
    if (f == nullptr) {
        const int e = errno;
        TR(1, "fopen(%s)  failed. (%d:%s)", work.path.c_str(), e, std::strerror(e));
        return AWS_EXEC_INTERNAL;
    }
    char buf[46] = "";
    const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    const std::string addr = awscmn::workfile_address(std::string_view(buf, n));
    TR(4, "Primary private IP address : %s", addr.c_str());
    INTERFACE rec{};
    if (set_ip(addr.c_str(), AWS_HOST_MASK, &rec) != 0) return AWS_EXEC_INTERNAL;
    switch (get_if_from_ip(&rec)) {
        case 0:
            *out = rec;
            return 0;
        case AWS_IF_NOTFOUND:
            TR(1, "Primary private IP address %s does not exist.", addr.c_str());
            return AWS_EXEC_NOTFOUND;
        default:
            return AWS_EXEC_INTERNAL;
    }
}
