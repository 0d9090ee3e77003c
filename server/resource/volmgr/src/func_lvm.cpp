// LVM volume groups of a "volmgr" resource: the single-resource activation and
// deactivation look at the groups' attributes (vgs) first and touch only what needs it;
// the "_all" forms of the command act on every configured group in one run of each tool.
// vgs's error output, with a dated line naming the query, is collected in the tool error
// log, which is moved aside to ".pre" once it outgrows the agent's log size.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include "cs_text.h"
#include "func_reader.h"
#include "moxxml.h"
#include "volmgr_func.h"
#include "volmgr_log.h"

namespace {

// Levels as used below: 1 goes with an error return, 2 with a problem that is logged and passed
// over, 4 with progress and states, 8 with the settings as read.
#define LOG(level, ...) VM_LOG(_lvm_loghandle, level, __VA_ARGS__)

// Limit on the shown line of an "_all" run, kept below MOXFUNC_CMDLINE_LEN (24888).
constexpr size_t kAllMax = 24881;

std::string logpath(const LVM_PARAM* p, const char* suffix) {
    return std::string(p->ipath) + "/log/volmgr_ex.log" + suffix;
}

// Bits of one attribute character at its position (1-6).
unsigned int attr_bits(int pos, char c) {
    // The position counts as much as the letter: 'c' gives LVM_ST_CONTIG at 5 but LVM_ST_CLUSTERED
    // at 6. A '-' or any letter not listed for its position adds no bit.
    switch (pos) {
        case 1:
            return c == 'w' ? LVM_ST_WRITE : c == 'r' ? LVM_ST_READONLY : 0;
        case 2:
            return c == 'z' ? LVM_ST_RESIZE : 0;
        case 3:
            return c == 'x' ? LVM_ST_EXPORTED : 0;
        case 4:
            return c == 'p' ? LVM_ST_PARTIAL : 0;
        case 5:
            switch (c) {
                case 'c':
                    return LVM_ST_CONTIG;
                case 'l':
                    return LVM_ST_CLING;
                case 'n':
                    return LVM_ST_NORMAL;
                case 'a':
                    return LVM_ST_ANYWHERE;
                case 'i':
                    return LVM_ST_INHERIT;
                default:
                    return 0;
            }
        case 6:
            return c == 'c' ? LVM_ST_CLUSTERED : 0;
        default:
            return 0;
    }
}

// A tab is no edge, so names in the listing must be set off by blanks or line ends.
bool edge(char c) {
    return c == ' ' || c == '\n';
}

// Start of the whole-word match of name in text, or npos.
size_t find_word(std::string_view text, std::string_view name) {
    size_t from = 0;
    while (!name.empty()) {
        const size_t at = text.find(name, from);
        if (at == std::string_view::npos) return at;
        const size_t end = at + name.size();
        if ((at == 0 || edge(text[at - 1])) && (end == text.size() || edge(text[end]))) return at;
        // Goes on one character further after a partial hit: looking for "vg1" in "vg10 vg1"
        // rejects offset 0, because '0' follows, and returns 5.
        from = at + 1;
    }
    return std::string_view::npos;
}

// Keeps one old generation, since the rename replaces an earlier ".pre". With no ".cur" yet, stat
// fails and nothing happens; a file of exactly _lvm_logsize bytes stays.
void rotate(const LVM_PARAM* p) {
    const std::string cur = logpath(p, ".cur");
    struct stat st {};
    if (stat(cur.c_str(), &st) == 0 && st.st_size > _lvm_logsize)
        std::rename(cur.c_str(), logpath(p, ".pre").c_str());
}

// The tool's path, then the option words, then the names of the groups the filter keeps.
template <class Keep>
bool add_names(MOXFUNC_CMD* cmd, const LVM_PARAM* p, Keep keep) {
    for (const LVM_VGINFO* n = p->vginfolist; n != nullptr; n = n->next)
        if (keep(n) && !moxfunc_cmd_arg(cmd, n->name)) return false;
    return true;
}

// A failure of the runner itself always comes back as VM_ERR, while `fail` means that the tool ran
// without success. Callers rely on the two being different.
int run(LVM_PARAM* p, int timeout, int lock, int fail) {
    return moxfunc_run(_lvm_loghandle, &p->cmd, timeout, lock, VM_ERR, fail);
}

// The first record speaks for all: its cmd holds the command and its output, and its path,
// time-out and lock apply to every resource. The names come from each devname text, not from the
// parsed lists, so the status bits play no part. Callers make sure that num is at least 1.
int run_all(LVM_PARAM* list, int num, const char* path, const char* opt, int timeout, int lock,
            int fail) {
    MOXFUNC_CMD* cmd = &list[0].cmd;
    moxfunc_cmd_reset(cmd, MOXFUNC_EXEC_POPEN);
    moxfunc_cmd_arg(cmd, path);
    if (opt != nullptr) moxfunc_cmd_words(cmd, opt);
    for (int i = 0; i < num; ++i) {
        // cmdline does not have its "exec " yet, as moxfunc_cmd_show adds it after the loop, hence
        // the 5. With 20000 characters shown, a devname of 4876 still fits (24881) and one of 4877
        // ends the gathering; the command then runs with the resources taken before it.
        const size_t len = std::strlen(cmd->cmdline) + 5;  // with "exec "
        if (len + std::strlen(list[i].devname) > kAllMax) {
            LOG(2, "cmd too long([exec %s])", cmd->cmdline);
            break;
        }
        if (!moxfunc_cmd_words(cmd, list[i].devname)) break;
    }
    moxfunc_cmd_show(cmd, "exec ", " 2>&1");
    return moxfunc_run(_lvm_loghandle, cmd, timeout, lock, VM_ERR, fail);
}

}  // namespace

// Expects vginfolist to be null on entry, because the test for an empty list looks at that
// pointer. An error return may leave nodes already built on the record, so lvm_free_vginfolist is
// due after a failure too.
int lvm_getrscparam(const char* rsc, LVM_PARAM* p) {
    const FuncReader rd{_lvm_loghandle, rsc};
    if (!RD_TEXT(rd, "devname", p, devname)) return VM_ERR_PARAM;
    for (int n = 2; n <= 10; ++n) {
        char key[32];
        char value[1024] = "";
        std::snprintf(key, sizeof key, "devname%d", n);
        const int r = volmgr_get_value(rsc, key, MOXXML_VALUE_STRING, value, sizeof value);
        if (r != 0) {
            LOG(4, "xmllib_get_value(devname%d) NG(ret=0x%x)", n, r);
            // The first missing key ends the search: with devname2 and devname4 set but not
            // devname3, devname4 is never read.
            break;
        }
        const size_t used = std::strlen(p->devname);
        std::snprintf(p->devname + used, sizeof p->devname - used, " %s", value);
    }
    // The tail pointer keeps the groups in configured order. One value may hold several names, so
    // "vg1 vg2" makes two nodes.
    LVM_VGINFO** tail = &p->vginfolist;
    std::string_view names(p->devname);
    while (!names.empty()) {
        const size_t b = names.find_first_not_of(' ');
        if (b == std::string_view::npos) break;
        names.remove_prefix(b);
        const size_t e = std::min(names.find(' '), names.size());
        const std::string name(names.substr(0, e));
        names.remove_prefix(e);
        // run_all later splits the devname text into arguments without checking it again, so every
        // word has to pass here. 1023 characters is what a node's name field holds beside its NUL.
        if (!moxfunc_name_ok(name.c_str()) || name.size() > 1023) {
            LOG(1, "param NG(%s=%s)", "devname", name.c_str());
            return VM_ERR_PARAM;
        }
        // calloc leaves next null, which ends the list, and status 0, meaning not yet queried.
        auto* node = static_cast<LVM_VGINFO*>(std::calloc(1, sizeof(LVM_VGINFO)));
        if (node == nullptr) {
            LOG(1, "%s NG(ret=0x%x)", "malloc", 0);
            return VM_ERR;
        }
        cs::copy_field(node->name, name);
        *tail = node;
        tail = &node->next;
    }
    if (p->vginfolist == nullptr) {
        LOG(1, "param NG(%s=%s)", "devname", p->devname);
        return VM_ERR_PARAM;
    }
    if (!RD_NUM(rd, "import/timeout", p, import_to) ||
        !RD_NUM(rd, "import/timeout2", p, import_to2))
        return VM_ERR_PARAM;
    RD_NUM(rd, "import/vgsto", p, import_vgsto);  // unset: "lvm/vgs/to"
    if (!RD_NUM(rd, "export/timeout", p, export_to) ||
        !RD_NUM(rd, "export/timeout3", p, export_to3))
        return VM_ERR_PARAM;
    RD_NUM(rd, "export/vgsto", p, export_vgsto);
    LOG(8, "devname=%s", p->devname);
    LOG(8, "import: to1=%d, to2=%d, vgsto=%d", p->import_to, p->import_to2, p->import_vgsto);
    LOG(8, "export: to1=%d, to3=%d. vgsto=%d", p->export_to, p->export_to3, p->export_vgsto);

    if (!RD_TEXT(rd, "lvm/vgimport/path", p, lvm_vgimport_path) ||
        !RD_NUM(rd, "lvm/vgimport/lock", p, lvm_vgimport_lock) ||
        !RD_TEXT(rd, "lvm/vgexport/path", p, lvm_vgexport_path) ||
        !RD_NUM(rd, "lvm/vgexport/lock", p, lvm_vgexport_lock) ||
        !RD_TEXT(rd, "lvm/vgchange/path", p, lvm_vgchange_path) ||
        !RD_TEXT(rd, "lvm/vgchange/act", p, lvm_vgchange_act) ||
        !RD_TEXT(rd, "lvm/vgchange/deact", p, lvm_vgchange_deact) ||
        !RD_NUM(rd, "lvm/vgchange/lock", p, lvm_vgchange_lock) ||
        !RD_TEXT(rd, "lvm/vgs/path", p, lvm_vgs_path) ||
        !RD_TEXT(rd, "lvm/vgs/opt", p, lvm_vgs_opt))
        return VM_ERR_PARAM;
    // Zero counts as unset. With import/vgsto 0, export/vgsto 30 and lvm/vgs/to 60, the queries
    // get 60 and 30 seconds. When both are set, lvm/vgs/to is not read at all.
    if (p->import_vgsto == 0 || p->export_vgsto == 0) {
        if (!RD_NUM(rd, "lvm/vgs/to", p, lvm_vgs_to)) return VM_ERR_PARAM;
        if (p->import_vgsto == 0) p->import_vgsto = p->lvm_vgs_to;
        if (p->export_vgsto == 0) p->export_vgsto = p->lvm_vgs_to;
    }
    if (!RD_NUM(rd, "lvm/vgs/lock", p, lvm_vgs_lock) ||
        !RD_TEXT(rd, "lvm/vgscan/path", p, lvm_vgscan_path) ||
        !RD_NUM(rd, "lvm/vgscan/to", p, lvm_vgscan_to) ||
        !RD_NUM(rd, "lvm/vgscan/lock", p, lvm_vgscan_lock) ||
        !RD_TEXT(rd, "/root/all/path", p, ipath))
        return VM_ERR_PARAM;
    LOG(8, "vgimport: cmdpath=%s, lock=%d", p->lvm_vgimport_path, p->lvm_vgimport_lock);
    LOG(8, "vgexport: cmdpath=%s, lock=%d", p->lvm_vgexport_path, p->lvm_vgexport_lock);
    LOG(8, "vgchange: cmdpath=%s, lock=%d, act=%s, deact=%s", p->lvm_vgchange_path,
        p->lvm_vgchange_lock, p->lvm_vgchange_act, p->lvm_vgchange_deact);
    LOG(8, "vgs: cmdpath=%s, lock=%d, opt=%s, to=%d", p->lvm_vgs_path, p->lvm_vgs_lock,
        p->lvm_vgs_opt, p->lvm_vgs_to);
    LOG(8, "vgscan: cmdpath=%s, lock=%d, to=%d", p->lvm_vgscan_path, p->lvm_vgscan_lock,
        p->lvm_vgscan_to);
    LOG(8, "ipath=%s", p->ipath);
    LOG(8, "exit(ret=%d)", 0);
    return VM_OK;
}

// Expects the attribute column first on each line and the group name after it. The result is the
// OR of all groups' bits, so it tells that some group is exported, not which one; the nodes keep
// the separate values. LVM_ST_FOUND keeps a successful result from being 0.
unsigned int lvm_parse_vgs(LVM_PARAM* p, const char* out) {
    std::string_view text(out);
    // This notice takes the first line of the output and is dropped. If no line follows it, the
    // text becomes empty and the first group counts as missing.
    if (text.substr(0, 15) == "  Partial mode.") {
        const size_t nl = text.find('\n');
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    }
    unsigned int result = LVM_ST_FOUND;
    for (LVM_VGINFO* n = p->vginfolist; n != nullptr; n = n->next) {
        const size_t at = find_word(text, n->name);
        if (at == std::string_view::npos) {
            LOG(1, "VG(%s) not found", n->name);
            n->status = 0;
            // Groups further down the list keep their earlier status, so the nodes must not be
            // relied on after a 0.
            return 0;
        }
        n->status = LVM_ST_FOUND;
        // Goes back from the name to the start of its line, where the attributes stand. "  wz--n-
        // vg1" gives 0x8000 + 0x1 + 0x4 + 0x80 = 0x8085; with "wzx-n-" it is 0x808d.
        const size_t nl = text.rfind('\n', at);
        size_t pos = nl == std::string_view::npos ? 0 : nl + 1;
        while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
        for (int i = 1; i <= 6 && pos < text.size(); ++i, ++pos)
            n->status |= attr_bits(i, text[pos]);
        result |= n->status;
        LOG(4, "vg \"%s\" status = 0x%x", n->name, n->status);
    }
    return result;
}

// `opt` picks the time-out: 1 for activation, 2 for deactivation. Returns -1 for a bad opt or a
// runner failure, 0 when vgs failed or a group is not listed, and the combined bits otherwise. The
// bits reach 0x87ff at most, so they cannot be mistaken for -1.
int lvm_vgs_attr(LVM_PARAM* p, int opt) {
    if (opt != 1 && opt != 2) {
        LOG(1, "param NG(%s=%d)", "opt", opt);
        return VM_ERR;
    }
    const int timeout = opt == 1 ? p->import_vgsto : p->export_vgsto;
    // Must come before the dated line is written, so that this line and the errors of the same
    // query land in one file.
    rotate(p);
    MOXFUNC_CMD* cmd = &p->cmd;
    moxfunc_cmd_reset(cmd, MOXFUNC_EXEC_POPEN);
    moxfunc_cmd_arg(cmd, p->lvm_vgs_path);
    moxfunc_cmd_words(cmd, p->lvm_vgs_opt);
    add_names(cmd, p, [](const LVM_VGINFO*) { return true; });
    const std::string errlog = logpath(p, ".cur");
    // Keeps vgs's warnings out of stdout_, where lvm_parse_vgs would take them for listing text.
    cs::copy_field(cmd->errlog, errlog);
    const std::string shown =
        std::string(p->lvm_vgs_path) + " " + p->lvm_vgs_opt + " " + p->devname;
    // Replaces only the shown text; the program still runs from the arguments gathered above.
    std::snprintf(cmd->cmdline, sizeof cmd->cmdline, "echo `date` : exec %s >>%s; exec %s 2>> %s",
                  shown.c_str(), errlog.c_str(), shown.c_str(), errlog.c_str());
    // Written and closed before the run, so the line stands above the errors that vgs appends. If
    // the file cannot be opened, the query goes ahead without it.
    if (FILE* f = std::fopen(errlog.c_str(), "a")) {
        char date[64] = "";
        const time_t now = time(nullptr);
        tm local{};
        localtime_r(&now, &local);
        std::strftime(date, sizeof date, "%a %b %e %H:%M:%S %Z %Y", &local);
        std::fprintf(f, "%s : exec %s\n", date, shown.c_str());
        std::fclose(f);
    }
    const int r = run(p, timeout, p->lvm_vgs_lock, 1);
    if (r == VM_ERR) return VM_ERR;
    if (r != 0) return 0;
    return static_cast<int>(lvm_parse_vgs(p, cmd->stdout_));
}

// Uses the status bits of the last query. lvm_active calls it only when some group is exported, so
// at least one name follows the path.
int lvm_vgimport(LVM_PARAM* p) {
    MOXFUNC_CMD* cmd = &p->cmd;
    moxfunc_cmd_reset(cmd, MOXFUNC_EXEC_POPEN);
    moxfunc_cmd_arg(cmd, p->lvm_vgimport_path);
    add_names(cmd, p, [](const LVM_VGINFO* n) { return (n->status & LVM_ST_EXPORTED) != 0; });
    moxfunc_cmd_show(cmd, "exec ", " 2>&1");
    LOG(4, "cmdline = %s", cmd->cmdline);
    return run(p, p->import_to, p->lvm_vgimport_lock, VM_ERR_IMPORT);
}

// Names the groups that the last query found not exported. lvm_deactive returns early when all are
// exported, so the list of names is not empty here.
int lvm_vgexport(LVM_PARAM* p) {
    MOXFUNC_CMD* cmd = &p->cmd;
    moxfunc_cmd_reset(cmd, MOXFUNC_EXEC_POPEN);
    moxfunc_cmd_arg(cmd, p->lvm_vgexport_path);
    add_names(cmd, p, [](const LVM_VGINFO* n) { return (n->status & LVM_ST_EXPORTED) == 0; });
    moxfunc_cmd_show(cmd, "exec ", " 2>&1");
    LOG(4, "cmdline = %s", cmd->cmdline);
    return run(p, p->export_to, p->lvm_vgexport_lock, VM_ERR_EXPORT);
}

int lvm_vgchange(LVM_PARAM* p, int opt) {
    if (opt != 1 && opt != 2) {
        LOG(1, "param NG(%s=%d)", "opt", opt);
        return VM_ERR;
    }
    MOXFUNC_CMD* cmd = &p->cmd;
    moxfunc_cmd_reset(cmd, MOXFUNC_EXEC_POPEN);
    moxfunc_cmd_arg(cmd, p->lvm_vgchange_path);
    moxfunc_cmd_words(cmd, opt == 1 ? p->lvm_vgchange_act : p->lvm_vgchange_deact);
    // Activation names every group without a filter: those just imported still carry
    // LVM_ST_EXPORTED from the query made before the import, and a filter would leave them out.
    if (opt == 1)
        add_names(cmd, p, [](const LVM_VGINFO*) { return true; });
    else
        add_names(cmd, p, [](const LVM_VGINFO* n) { return (n->status & LVM_ST_EXPORTED) == 0; });
    moxfunc_cmd_show(cmd, "exec ", " 2>&1");
    return run(p, opt == 1 ? p->import_to2 : p->export_to3, p->lvm_vgchange_lock, VM_ERR_VGCHANGE);
}

// A failure shares VM_ERR_VGCHANGE with lvm_vgchange, so the code alone does not tell the two
// apart.
int lvm_vgscan(LVM_PARAM* p) {
    MOXFUNC_CMD* cmd = &p->cmd;
    moxfunc_cmd_reset(cmd, MOXFUNC_EXEC_POPEN);
    moxfunc_cmd_arg(cmd, p->lvm_vgscan_path);
    moxfunc_cmd_show(cmd, "exec ", " 2>&1");
    return run(p, p->lvm_vgscan_to, p->lvm_vgscan_lock, VM_ERR_VGCHANGE);
}

namespace {

// The first check of both directions: -1, 15 or 16 stop, anything else is the status.
int query(LVM_PARAM* p, int opt, int* q) {
    *q = lvm_vgs_attr(p, opt);
    // -1 has every bit set, LVM_ST_PARTIAL included, so the return below has to sort out VM_ERR
    // before it falls through to VM_PARTIAL.
    if (*q == VM_ERR || *q == 0 || (*q & LVM_ST_PARTIAL) != 0) {
        LOG(1, "%s NG(ret=0x%x)", "lvm_vgs_attr", *q);
        return *q == VM_ERR ? VM_ERR : *q == 0 ? VM_ERR_VGS : VM_PARTIAL;
    }
    return 0;
}

}  // namespace

// Runs vgs, vgimport for exported groups, vgscan, then vgchange. Each step clears and refills
// p->cmd, so on return it holds the last command run, apart from the restore after a failed
// vgchange.
int lvm_active(LVM_PARAM* p) {
    int q = 0;
    if (int r = query(p, 1, &q); r != 0) return r;
    if ((q & LVM_ST_EXPORTED) != 0) {
        if (int r = lvm_vgimport(p); r != 0) {
            LOG(1, "%s NG(ret=0x%x)", "lvm_vgimport", r);
            return r;
        }
        LOG(4, "vg \"%s\" is %s.", p->devname, "imported");
    }
    // The scan only prepares the activation; whether the groups can be used is decided by the
    // vgchange that follows.
    if (int r = lvm_vgscan(p); r != 0) LOG(2, "%s NG(ret=0x%x), ignore", "lvm_vgscan", r);
    if (int r = lvm_vgchange(p, 1); r != 0) {
        LOG(1, "%s NG(ret=0x%x)", "lvm_vgchange_act", r);
        // The failed command's record is what the resource message shows.
        MOXFUNC_CMD failed = p->cmd;
        // Takes the groups back to the exported state after a failed activation. It makes a query
        // of its own, so the status bits are fresh, and its result is dropped in favour of the
        // vgchange error.
        lvm_deactive(p);
        p->cmd = failed;
        return r;
    }
    return VM_OK;
}

int lvm_deactive(LVM_PARAM* p) {
    int q = 0;
    if (int r = query(p, 2, &q); r != 0) return r;
    // The combined bit alone is not enough: with vg1 at 0x808d and vg2 at 0x8085 it is set, yet
    // vg2 still needs work. Starting from it also keeps an empty list from counting as exported.
    bool all = (q & LVM_ST_EXPORTED) != 0;
    for (const LVM_VGINFO* n = p->vginfolist; n != nullptr; n = n->next)
        all = all && (n->status & LVM_ST_EXPORTED) != 0;
    if (all) {
        LOG(4, "vg \"%s\" is %s.", p->devname, "exported");
        return VM_OK;
    }
    // Deactivation has to come first, because vgexport refuses a group with active volumes. Both
    // commands go by the statuses of the one query above.
    if (int r = lvm_vgchange(p, 2); r != 0) {
        LOG(1, "%s NG(ret=0x%x)", "lvm_vgchange_deact", r);
        return r;
    }
    if (int r = lvm_vgexport(p); r != 0) {
        LOG(1, "%s NG(ret=0x%x)", "lvm_vgexport", r);
        return r;
    }
    return VM_OK;
}

int lvm_vgimport_all(LVM_PARAM* list, int num) {
    // Also guards the reads of list[0] in the call below.
    if (num <= 0) return VM_OK;
    return run_all(list, num, list[0].lvm_vgimport_path, nullptr, list[0].import_to,
                   list[0].lvm_vgimport_lock, VM_ERR_IMPORT);
}

int lvm_vgexport_all(LVM_PARAM* list, int num) {
    if (num <= 0) return VM_OK;
    return run_all(list, num, list[0].lvm_vgexport_path, nullptr, list[0].export_to,
                   list[0].lvm_vgexport_lock, VM_ERR_EXPORT);
}

// Takes the same `opt` values as lvm_vgchange, but makes no query: groups already exported are
// named as well.
int lvm_vgchange_all(LVM_PARAM* list, int num, int opt) {
    if (opt != 1 && opt != 2) {
        LOG(1, "param NG(%s=%d)", "opt", opt);
        return VM_ERR;
    }
    if (num <= 0) return VM_OK;
    const LVM_PARAM& f = list[0];
    return run_all(list, num, f.lvm_vgchange_path,
                   opt == 1 ? f.lvm_vgchange_act : f.lvm_vgchange_deact,
                   opt == 1 ? f.import_to2 : f.export_to3, f.lvm_vgchange_lock, VM_ERR_VGCHANGE);
}

// Clearing the head makes a second call harmless and lets the record be filled again.
void lvm_free_vginfolist(LVM_PARAM* p) {
    for (LVM_VGINFO* n = p->vginfolist; n != nullptr;) {
        LVM_VGINFO* next = n->next;
        std::free(n);
        n = next;
    }
    p->vginfolist = nullptr;
}
