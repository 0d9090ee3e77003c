// The command line: a mode, "-n" and the monitor name; "--collect" also takes "-d" and "-p".
#include <cstdio>
#include <cstring>
#include <string_view>

#include "cs_text.h"
#include "moxcommon.h"

namespace {

bool name_char(char c, bool inner) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')
        return true;
    return inner && (c == ' ' || c == '-');
}

struct Mode {
    const char* word;
    int flag;
};

constexpr Mode kModes[] = {
    {"--monitor", CMDFLAG_MON},           {"--createtable", CMDFLAG_CRTTBL},
    {"--deletetable", CMDFLAG_DELTBL},    {"--collect", CMDFLAG_COLLECT},
#ifdef MOXCOMMON_DB
    {"--checkpoint", CMDFLAG_CHECKPOINT},
#endif
};

int refuse(const char* why) {
    MONTRACE(1, "%s", why);
    std::snprintf(gshmbuf, sizeof gshmbuf, MSG_PARAM);
    return PARAM_ERR;
}

}  // namespace

extern "C" int IsvalidRscname(const char* name) {
    if (name == nullptr) return 1;
    const std::size_t len = std::strlen(name);
    if (len == 0 || len > MOXCOMMON_NAME_LEN - 1) return 1;
    if (!name_char(name[0], false) || !name_char(name[len - 1], false)) return 1;
    for (std::size_t i = 1; i + 1 < len; ++i)
        if (!name_char(name[i], true)) return 1;
    return 0;
}

extern "C" int CheckArg(int argc, char** argv) {
    MONTRACE(8, "CheckArg(%d)", argc);
    for (int i = 0; i < argc; ++i) MONTRACE(8, "argv[%d]=%s", i, argv[i]);
    if (argc - 1 < 3) {
        MONTRACE(1, "parameter number(%d) invalid", argc);
        std::snprintf(gshmbuf, sizeof gshmbuf, MSG_PARAM);
        return PARAM_ERR;
    }
    if (std::strcmp(argv[2], "-n") != 0 || IsvalidRscname(argv[3]) != 0)
        return refuse("parameter content invalid");
    const Mode* mode = nullptr;
    for (const Mode& m : kModes)
        if (std::strcmp(argv[1], m.word) == 0) mode = &m;
    if (mode == nullptr) return refuse("parameter content invalid");
    if (mode->flag == CMDFLAG_COLLECT) {
        for (int i = 1; i + 1 < argc; ++i) {
            // A directory or process id cut to its field would be another one.
            const std::string_view value(argv[i + 1]);
            bool whole = true;
            if (std::strcmp(argv[i], "-d") == 0)
                whole = cs::copy_field(glogdir, value);
            else if (std::strcmp(argv[i], "-p") == 0)
                whole = cs::copy_field(gmonpid, value);
            if (!whole) {
                glogdir[0] = gmonpid[0] = '\0';
                return refuse("parameter content invalid");
            }
        }
    }
    gcommandflag = mode->flag;
    MONTRACE(8, "parameter ok");
    cs::copy_field(gmonname, std::string_view(argv[3]));
    return SUCCESS;
}
