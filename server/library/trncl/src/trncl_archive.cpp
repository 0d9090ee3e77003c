#include "trncl_archive.h"

#include <fcntl.h>
#include <unistd.h>

#include <climits>

namespace {

std::string tool_path(const char* tool) {
    for (const char* dir : {"/usr/bin/", "/bin/"}) {
        std::string p = std::string(dir) + tool;
        if (access(p.c_str(), X_OK) == 0) return p;
    }
    return std::string("/usr/bin/") + tool;
}

class DevNull {
  public:
    DevNull() : fd_(open("/dev/null", O_RDWR | O_CLOEXEC)) {}
    ~DevNull() {
        if (fd_ >= 0) close(fd_);
    }
    DevNull(const DevNull&) = delete;
    DevNull& operator=(const DevNull&) = delete;
    int fd() const { return fd_; }

  private:
    int fd_;
};

}  // namespace

cs::ChildResult trncl_run_tool(const char* tool, const std::vector<std::string>& args, int out_fd,
                               std::string* cmdline) {
    cs::ChildSpec spec;
    spec.path = tool_path(tool);
    spec.argv.push_back(tool);
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    if (cmdline != nullptr) {
        cmdline->clear();
        for (const std::string& a : spec.argv) {
            if (!cmdline->empty()) *cmdline += ' ';
            *cmdline += a;
        }
    }
    DevNull null;
    spec.stdio[0] = null.fd();
    spec.stdio[1] = out_fd >= 0 ? out_fd : null.fd();
    spec.stdio[2] = null.fd();
    return cs::run_child(spec);
}

std::string trncl_abspath(const std::string& path) {
    if (path.empty() || path[0] == '/') return path;
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr) return path;
    std::string out = cwd;
    if (out.back() != '/') out += '/';
    return out + path;
}

std::string trncl_member_name(const std::string& name) {
    return !name.empty() && name[0] == '-' ? "./" + name : name;
}
