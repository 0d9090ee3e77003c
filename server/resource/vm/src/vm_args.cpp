// The agent's command line: one action, the resource and group, and for a migration the
// destination. Names are set into the parameters as soon as they are read, so that a line
// rejected later still has its message written for the resource.
#include <strings.h>

#include <cstring>

#include "vm.h"

namespace {

bool is(const char* word, const char* option) {
    return strcasecmp(word, option) == 0;
}

// The word after an option, when there is one that is not itself an option.
const char* value_after(int argc, char** argv, int& i) {
    if (i + 1 >= argc || argv[i + 1][0] == '-') return nullptr;
    return argv[++i];
}

int action_words(int action) {
    return action == VM_ACT_MIGRATE ? 8 : 6;
}

}  // namespace

int CheckParam(int argc, char** argv, ST_PARAM& p) {
    p.vmtype = -1;
    p.action = -1;
    for (int i = 0; i < argc; ++i) VMTRACE(4, "argv[%d]=%s", i, argv[i]);
    if (argc != 6 && argc != 8) {
        VMTRACE(1, "invalid argument count(%d).", argc);
        return VM_ERR_PARAM;
    }
    for (int i = 1; i < argc; ++i) {
        const char* w = argv[i];
        int action = -1;
        if (is(w, "--active"))
            action = VM_ACT_START;
        else if (is(w, "--deactive"))
            action = VM_ACT_STOP;
        else if (is(w, "--migrate"))
            action = VM_ACT_MIGRATE;
        if (action != -1) {
            if (p.action != -1) {
                VMTRACE(1, "more than one action(%s).", w);
                return VM_ERR_PARAM;
            }
            p.action = action;
            continue;
        }
        const bool rsc = is(w, "-r"), grp = is(w, "-g"), dst = is(w, "-d");
        if (!rsc && !grp && !dst) {
            VMTRACE(1, "unknown option(%s).", w);
            return VM_ERR_PARAM;
        }
        if (dst && p.action != VM_ACT_MIGRATE) {
            VMTRACE(1, "-d is valid only after --migrate.");
            return VM_ERR_PARAM;
        }
        const char* v = value_after(argc, argv, i);
        if (v == nullptr) {
            VMTRACE(1, "option %s needs a value.", w);
            return VM_ERR_PARAM;
        }
        const size_t max = dst ? VM_HOSTNAME_MAX : VM_GRPNAME_MAX;
        if (std::strlen(v) > max) {
            VMTRACE(1, "value of %s is too long(%zu).", w, std::strlen(v));
            return VM_ERR_PARAM;
        }
        const char*& slot = rsc ? p.prscname : grp ? p.pgrpname : p.targethost;
        if (slot != nullptr) {
            VMTRACE(1, "option %s given twice.", w);
            return VM_ERR_PARAM;
        }
        slot = v;
    }
    if (p.action == -1 || p.pgrpname == nullptr || p.prscname == nullptr ||
        (p.action == VM_ACT_MIGRATE && p.targethost == nullptr) || argc != action_words(p.action)) {
        VMTRACE(1, "action, group, resource or destination missing.");
        return VM_ERR_PARAM;
    }
    return VM_OK;
}
