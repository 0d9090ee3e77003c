// Marker file of the mirror agent: tells outside scripts that the agent has been started
// at least once since its keeper began.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "monp.h"

namespace {

bool is_mdagent() {
    return std::strcmp(g_monp.kept.type, "mdagent") == 0;
}

std::string marker_dir() {
    return std::string(g_monp.all.instpath) + g_monp.my.mddirpath;
}

std::string marker_file() {
    return marker_dir() + "/" + g_monp.my.mdfilename;
}

}  // namespace

void monp_md_delete() {
    if (!is_mdagent()) return;
    std::string file = marker_file();
    if (access(file.c_str(), F_OK) != 0) {
        MONPLOG(1, "Not exist file. (file=%s errno=%d)", file.c_str(), errno);
        return;
    }
    if (unlink(file.c_str()) != 0) {
        MONPLOG(1, "unlink failed. (file=%s errno=%d)", file.c_str(), errno);
    }
}

void monp_md_create() {
    if (!is_mdagent() || gmdfilemaked) return;
    std::string dir = marker_dir();
    struct stat st {};
    if (stat(dir.c_str(), &st) != 0 && mkdir(dir.c_str(), 0744) != 0) {
        MONPLOG(1, "mkdir failed. (dir=%s errno=%d)", dir.c_str(), errno);
        return;
    }
    std::string file = marker_file();
    FILE* stream = std::fopen(file.c_str(), "a");
    if (stream == nullptr) {
        MONPLOG(1, "fopen failed. (file=%s errno=%d)", file.c_str(), errno);
        return;
    }
    std::fclose(stream);
    gmdfilemaked = true;
}
