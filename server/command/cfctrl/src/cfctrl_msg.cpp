// What the operator sees and what the log records: the usage text, the result lines of a
// result code, the lines that explain a comparison result of the configuration manager,
// the operator lines of the flows, and the command's module log "cfctrl".
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "cfctrl.h"
#include "moxlog.h"
#include "moxxml.h"

namespace {

// Null while the log is closed: cmdlog then drops its text, so messages before cmd_loginit or
// after a failed open are lost without an error.
LOGLIB_OBJ* phcmdlog = nullptr;
// Set by the first puterr and not cleared in this file, so the leading empty line comes once per
// process.
int bfirst = 0;

// Writes the text as it is, so a percent sign needs no escaping. Nothing is flushed here; callers
// flush once at the end of a message.
void line(const char* text) {
    std::fputs(text, stdout);
    std::fputc('\n', stdout);
}

// Result lines per code; "%d" is the code. A null entry ends a row.
struct MsgRow {
    int code;
    // Unused places are null by aggregate initialization. A row with four texts, such as 72, has
    // no null to end it, so a reader must also stop at the width of the array.
    const char* lines[4];
};

constexpr const char* kRetry = "  Check if the other server is active and run the command again.";
constexpr const char* kMemory = "  Check if memory or OS resources are sufficient.";
constexpr const char* kRpm = "  Reinstall the RPM.";
constexpr const char* kVantry =
    "  This floppy disk does not contain valid data created by the Vantry.";
constexpr const char* kActive = "  Check if the other server is active.";
constexpr const char* kFailDeliver = "  Failed to deliver the configuration data.";

// The first text of a row must be present and is the one that gets the code. Row order does not
// matter, because putmsg scans them all; if a code stood twice, the later row would win. Codes in
// a gap, such as 8 or 19, end as "Internal error".
const MsgRow kResults[] = {
    {1, {"  Log in as root.(code:%d)"}},
    {2, {"  This command is already run.(code:%d)"}},
    {3, {"  Invalid option.(code:%d)"}},
    {4, {"  Invalid mode.(code:%d)", "  Check if --push or --pull option is specified."}},
    {5, {"  The target directory does not exist.(code:%d)"}},
    {6,
     {"  Invalid host name.(code:%d)",
      "  Server specified by -h option is not included in the configuration data."}},
    {7, {"  Invalid type of file.(code:%d)"}},
    {10, {"  Failed to initialize the xml library.(code:%d)", kMemory}},
    {11, {"  Failed to load the configuration file.(code:%d)", kMemory}},
    {12, {"  Failed to change the configuration file.(code:%d)", kMemory}},
    {13, {"  Failed to load the all.pol file.(code:%d)", kRpm}},
    {14, {"  Failed to load the cfctrl.pol file.(code:%d)", kRpm}},
    {15, {"  Failed to get a create flag.(code:%d)", kVantry}},
    {16, {"  Failed to get a restart flag.(code:%d)", kVantry}},
    {17, {"  Failed to get the install path.(code:%d)", kRpm}},
    {18, {"  Failed to get the cfctrl path.(code:%d)", kRpm}},
    {21, {"  Failed to get the list of group.(code:%d)"}},
    {22, {"  Failed to get the list of resource.(code:%d)"}},
    {30, {"  Failed to initialize the trncl library.(code:%d)", kMemory}},
    {31, {"  Failed to connect to trnsv.(code:%d)", kActive}},
    {32, {"  Failed to connect to trnsv.(code:%d)", kActive}},
    {33,
     {"  Failed to get the list of node.(code:%d)",
      "  Check if the server specified by -c is a member of the cluster."}},
    {34, {"  File delivery failed.(code:%d)", kFailDeliver, kRetry}},
    {35, {"  Multi file delivery failed.(code:%d)", kFailDeliver, kRetry}},
    {36, {"  Failed to deliver the configuration data.(code:%d)", kRetry}},
    {37, {"  Failed to get the collect size.(code:%d)"}},
    {38, {"  Failed to collect the file.(code:%d)"}},
    {39, {"  Invalid list of node.(code:%d)"}},
    {41, {"  File delivery failed on some servers.(code:%d)", kRetry}},
    {51, {"  The directory \"work\" is not found.(code:%d)", kRpm}},
    {52, {"  Failed to make a working directory.(code:%d)"}},
    {53, {"  The directory does not exist.(code:%d)"}},
    {54, {"  This is not a directory.(code:%d)"}},
    {55, {"  The source file does not exist.(code:%d)"}},
    {56, {"  The source file is a directory.(code:%d)"}},
    {57, {"  The source directory does not exist.(code:%d)"}},
    {58, {"  The source file is not a directory.(code:%d)"}},
    {59, {"  Failed to change the character code set(EUC to SJIS).(code:%d)"}},
    {60, {"  Failed to change the character code set(SJIS to EUC).(code:%d)"}},
    {71, {"  Command error.(code:%d)"}},
    {72,
     {"  Failed to mount the floppy disk.(code:%d)", "  Check if it is inserted.",
      "  When using the Vantry on Linux, check if the disk is saved for Windows.",
      "  Also, check if mount point exists."}},
    {73, {"  Failed to umount the floppy disk.(code:%d)", "  Check if it is inserted."}},
    {74, {"  Command(tar -cf) failed.(code:%d)", "  Check if the floppy disk is inserted."}},
    {75,
     {"  Command(tar -xf) failed.(code:%d)", "  Check if the floppy disk is inserted.",
      "  When using the Vantry on Linux, check if the disk is saved for Linux."}},
    {76,
     {"  Floppy device was already mounted.(code:%d)",
      "  Umount the floppy disk, and then perform operations."}},
    {77, {"  Failed to mount the floppy disk.(code:%d)", "  Check if mount point exists."}},
    {80, {"  Failed to initialize the cfmgr library.(code:%d)", kMemory}},
    {81, {"  Failed to get size from the cfmgr library.(code:%d)", kMemory}},
    {90, {"  Failed to allocate memory.(code:%d)"}},
    {91, {"  Failed to change the directory.(code:%d)"}},
    {92, {"  Failed to run the command.(code:%d)"}},
    {93, {"  Failed to make a directory.(code:%d)"}},
    {94, {"  Failed to remove the directory.(code:%d)"}},
    {95, {"  Failed to remove the file.(code:%d)"}},
    {96, {"  Failed to open the file.(code:%d)"}},
    {97, {"  Failed to open the file.(code:%d)"}},
    {98, {"  Failed to read the file.(code:%d)"}},
    {99, {"  Failed to write the file.(code:%d)"}},
};

// Row 72 has five lines; the fifth does not fit the table's width.
constexpr const char* kSupermount =
    "  When supermount service is running, stop the service or use -m option.";

const char* kStopped = "  The upload was stopped.(cfmgr:%#x)";
const char* kCompleted = "  The upload is completed successfully.(cfmgr:%#x)";

// One line of the tables: its "%d" or "%#x" filled with the code (0 shows as "0" both ways).
void printf_line(const char* fmt, int code) {
    // The text is filled by search and replace and is not handed to printf as a format. Only one
    // placeholder is filled, and "%#x" is looked for before "%d"; text without either is printed
    // unchanged.
    std::string text(fmt);
    char num[16];
    if (size_t at = text.find("%#x"); at != std::string::npos) {
        // The fixed "0x" prefix would turn zero into "0x0", which printf's own "%#x" does not do.
        // The other branch reads the code as unsigned, so -1 becomes 0xffffffff.
        if (code == 0)
            std::snprintf(num, sizeof num, "0");
        else
            std::snprintf(num, sizeof num, "0x%x", static_cast<unsigned>(code));
        text.replace(at, 3, num);
    } else if (size_t d = text.find("%d"); d != std::string::npos) {
        std::snprintf(num, sizeof num, "%d", code);
        text.replace(d, 2, num);
    }
    line(text.c_str());
}

// Asks for the whole mask, not for an overlap: with bits 0x6, code 0x2 leaves 0x2 and the answer
// is false.
bool all_set(int code, unsigned bits) {
    return (static_cast<unsigned>(code) & bits) == bits;
}

}  // namespace

void putusage() {
    static const char* const text[] = {
        "",
        "Usage: Upload configuration file",
        "         moxcfctrl --push -l|-w -x <path> [-c <hostname>|<IP>]",
        "                   [-h <hostname>|<IP>] [-p <portnumber>]",
        "                   [--force] [--nocheck]",
        "",
        "     : Download configuration file",
        "         moxcfctrl --pull -l|-w -x <path>",
        "                   [-h <hostname>|<IP>] [-p <portnumber>]",
        "",
        "     : Active add resource",
        "         moxcfctrl --dpush -l|-w -x <path> [-c <hostname>|<IP>]",
        "                   [-p <portnumber>] [--force]",
        "",
        "     : Check configuration file",
        "         moxcfctrl --compcheck -l|-w -x <path> [-c <hostname>|<IP>]",
        "                   [-p <portnumber>]",
        "",
        "",
    };
    for (const char* t : text) line(t);
    std::fflush(stdout);
}

// Picks the text in a fixed order: comparison result, 0, missing row, table. Code 0 has no row, so
// it must be tested before the null row, or a success would read as an internal error.
void putmsg(int code) {
    CMDLOG(1, "return code : %d", code);
    // A comparison result is explained by the functions further down; here only one empty line is
    // added.
    if (code == CFCTRL_COMPARE) {
        line("");
        std::fflush(stdout);
        return;
    }
    line("");
    const MsgRow* row = nullptr;
    for (const auto& r : kResults)
        if (r.code == code) row = &r;
    if (code == 0) {
        // A successful check-only run gets two result lines, this one and the common one after it.
        // modeflag is defined outside this file and must be set before the call.
        if (modeflag == CFCTRL_MODE_COMPCHECK)
            printf_line("  The check is completed successfully.(cfmgr:%d).", code);
        printf_line("  Command succeeded.(code:%d)", code);
    } else if (row == nullptr) {
        printf_line("  Internal error.(code:%d)", code);
        line(kMemory);
    } else {
        printf_line(row->lines[0], code);
        // The index is tested before the entry is read. Row 72 fills all four places, so without
        // that test the loop would read lines[4], past the array.
        for (size_t i = 1; i < std::size(row->lines) && row->lines[i] != nullptr; ++i)
            line(row->lines[i]);
        if (code == CFCTRL_MOUNT) line(kSupermount);
    }
    line("");
    std::fflush(stdout);
}

// A code without the CFMGR_UPCOND flag is a plain number and goes to the switch; one with it is a
// set of condition bits. The bit branches are tried from top to bottom and only the first match
// prints, so their order is a priority and moving one changes what the operator is told. parg may
// be null; num limits how many entries are read.
void putcmpmsg(int code, const CFMGR_OBJECT* parg, int num) {
    CMDLOG(1, "compare code : %#x", code);
    line("");
    if ((code & CFMGR_UPCOND) == 0) {
        switch (code) {
            case 0:
                printf_line(kCompleted, code);
                break;
            case 31:
            case 32:
                printf_line("  Failed to connect to trnsv.(cfmgr:%#x)", code);
                line(kActive);
                break;
            case 41:
                printf_line(kStopped, code);
                line(kFailDeliver);
                line(kRetry);
                break;
            case 42:
                printf_line(kStopped, code);
                line("  There is one or more servers that cannot be connected to.");
                line("  To apply cluster configuration information forcibly,");
                line("  run the command again with \"--force\" option.");
                break;
            case 49:
                printf_line("  Failed to check server property.(cfmgr:%#x)", code);
                line("  Check if the server name or ip addresses are correct by vantry.");
                break;
            default:
                printf_line("  Internal error.(cfmgr:%#x)", code);
                line(kMemory);
        }
    } else if (all_set(code, CFMGR_UPCOND_FIRST_BUILD)) {
        // First in the chain, so 0x10000011 prints only this message although the word carries
        // further bits.
        printf_line(kCompleted, code);
        line("  To start the cluster, refer to \"How to create a cluster\"");
        line("  in the Installation and Configration Guide.");
    } else if (all_set(code, CFMGR_UPCOND_STOP_CLUSTER)) {
        printf_line(kStopped, code);
        line("  To upload the cluster configuration data, stop the cluster.");
    } else if (all_set(code, CFMGR_UPCOND_STOP_MDAGENT)) {
        printf_line(kStopped, code);
        line("  To upload the cluster configuration data, stop the Mirror Agent.");
    } else if (all_set(code, CFMGR_UPCOND_STOP_RESOURCE) ||
               all_set(code, CFMGR_UPCOND_STOP_GROUP)) {
        printf_line(kStopped, code);
        line("  To upload the cluster configuration data,");
        // Three things end the list: a null array, num entries, or an entry of type
        // CFMGR_OBJ_FREE. The request line is repeated for each object, because its wording
        // depends on the type.
        for (int i = 0; parg != nullptr && i < num && parg[i].type != CFMGR_OBJ_FREE; ++i) {
            const CFMGR_OBJECT& o = parg[i];
            if (o.type == CFMGR_OBJ_RESOURCE) {
                line("  stop the resources to which you made changes.");
                std::printf("  resource : %.32s (group : %.32s)\n", o.rscname, o.grpname);
            } else if (o.type == CFMGR_OBJ_MONITOR) {
                line("  stop the resources to which you made changes.");
                std::printf("  monitor : %.32s\n", o.rscname);
            } else if (o.type == CFMGR_OBJ_GROUP) {
                line("  stop the groups to which you made changes.");
                std::printf("  group : %.32s\n", o.grpname);
            }
        }
        line("");
    } else if (all_set(code, CFMGR_UPCOND_SUSPEND)) {
        printf_line(kStopped, code);
        line("  To upload the cluster configuration data, suspend the cluster.");
    } else if (all_set(code, CFMGR_UPCOND_RESTART_ALERT) ||
               all_set(code, CFMGR_UPCOND_RESTART_VUVADI) || all_set(code, CFMGR_UPCOND_REBOOT)) {
        // The upload went through and several follow-ups may be due, so the three tests are
        // independent: 0x100000c0 prints both restart lines and no reboot line.
        printf_line(kCompleted, code);
        if (all_set(code, CFMGR_UPCOND_RESTART_ALERT))
            line("  To apply the changes you made, restart the Alert Sync.");
        if (all_set(code, CFMGR_UPCOND_RESTART_VUVADI))
            line("  To apply the changes you made, restart the ZezErirido.");
        if (all_set(code, CFMGR_UPCOND_REBOOT))
            line("  To apply the changes you made, shutdown and reboot the cluster.");
    } else {
        printf_line("  Internal error.(cfmgr:%#x)", code);
        line(kMemory);
    }
    std::fflush(stdout);
}

// The name is printed twice, cut to 32 characters. A null one becomes an empty string, since "%s"
// must not get a null pointer.
void putactivemsg(int code, const char* rscname) {
    CMDLOG(1, "compare code : %#x", code);
    const char* name = rscname != nullptr ? rscname : "";
    line("");
    printf_line(kStopped, code);
    std::printf("  Failed to activate %.32s resource.\n", name);
    std::printf("  Please check the setting of %.32s resource.\n", name);
    std::fflush(stdout);
}

// The install path has to be known before anything is printed. If the policy cannot be loaded or
// gives no value, the error goes to the log and no operator lines follow.
void putxmlmsg(int code) {
    if (int rc = xmllib_load_policy("all"); rc != 0) {
        CMDLOG(1, "xmllib_load_policy(all) failed(ret:%d)", rc);
        return;
    }
    char path[1024] = {};
    // One byte less than the buffer is offered, so the last zero of the cleared array stays as
    // terminator.
    int size = sizeof path - 1;
    const int rc = xmllib_get_value("/root/all/path", MOXXML_VALUE_STRING, path, &size);
    // Comes before the test of rc, so the policy is released after a failed read as well.
    xmllib_unload_policy("all");
    if (rc != 0) {
        CMDLOG(1, "xmllib_get_value(/root/all/path) failed(ret:%d)", rc);
        return;
    }
    CMDLOG(1, "compare code : %#x", code);
    line("");
    printf_line(kStopped, code);
    line("  A mistake was found by setting.");
    std::printf("  Please check %s/vuvadi/check_result.txt.\n", path);
    std::fflush(stdout);
}

void puterr(const char* fmt, ...) {
    if (bfirst == 0) {
        line("");
        bfirst = 1;
    }
    char text[4096];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    // The finished text goes in as an argument, so percent signs in a host name or path are not
    // taken as conversions.
    std::printf("  %s\n", text);
    std::fflush(stdout);
}

void cmd_loginit() {
    if (phcmdlog != nullptr) return;
    // Defaults that hold when the policy or a key cannot be read; each key replaces only its own
    // value.
    int level = 4, size = 1000000;
    if (xmllib_load_policy("cfctrl") == 0) {
        int32_t v = 0;
        int sz = sizeof v;
        if (xmllib_get_value("/root/cfctrl/log/level", MOXXML_VALUE_INT, &v, &sz) == 0) level = v;
        sz = sizeof v;
        if (xmllib_get_value("/root/cfctrl/log/size", MOXXML_VALUE_INT, &v, &sz) == 0) size = v;
        xmllib_unload_policy("cfctrl");
    }
    // A log that cannot be opened does not stop the command: the handle goes back to null and
    // cmdlog stays silent.
    if (log_init("cfctrl", &phcmdlog, level, size, nullptr) != 0) phcmdlog = nullptr;
}

void cmd_logterm() {
    if (phcmdlog == nullptr) return;
    log_term(phcmdlog);
    // Cleared so that a second call does nothing, later messages are dropped instead of using a
    // closed handle, and cmd_loginit can open the log again.
    phcmdlog = nullptr;
}

void cmdlog(int level, const char* pname, int line_no, const char* pfunc, const char* fmt, ...) {
    if (phcmdlog == nullptr || fmt == nullptr) return;
    va_list ap;
    va_start(ap, fmt);
    log_vtrace(phcmdlog, level, pname, line_no, pfunc, fmt, ap);
    va_end(ap);
}

// Writes the exit trace and hands rc back unchanged, so a function can end with "return
// cmdleave(...)".
int cmdleave(int level, const char* func, int line_no, int rc) {
    // The step through unsigned stops sign extension where long has 64 bits: -1 is logged as
    // 0xffffffff, not as sixteen digits.
    cmdlog(level, "src/cfctrl.c", line_no, func, "<<< EXIT >>> : 0x%08lx",
           static_cast<unsigned long>(static_cast<unsigned>(rc)));
    return rc;
}
