// Result texts and exit codes: one table of command result codes (name, lines, exit code),
// one table that folds library codes into them, and the printing and folding on top.
#include <cstdio>
#include <cstring>
#include <span>

#include "cmdcommon.h"
#include "cs_text.h"

namespace {

// The switches here are process-wide, and no function in this file sets one back to 0. This one is
// read in cmdend alone, so printerr and cmdend_noeditret do not look at it.
int flag = 0;    // suppress everything
// Read by printerr after the code has been edited, so a library success such as 0x3000000, which
// becomes 0, is silenced too. Code 1 still prints its line.
int _isSuc = 0;  // suppress the success line
// Zero means no indent at all; setspclen raises it to the width of the progress text that stands
// before the first line.
int _space = 0;  // continuation indent

// Shared by several rows: codes 35, 48, 51 and 255 print this same text but keep their own names
// and exit codes.
constexpr const char* kInternal = "Internal error. Check if memory or OS resources are sufficient.";

// A line starting with '\t' is a continuation line: printed after the indent, without
// the tab.
struct ResultRow {
    // Looked up by value, not by position, so the codes may have gaps. Each code appears once; of
    // two equal ones find_row would return the first, and the second would never be reached.
    int code;
    // Not unique: 10 and 97 are both ERR_CONNECT, so a reader of the log needs the number as well.
    const char* name;  // null: traced as ERR_INTERNAL
    // Slots a row leaves out are null. A row without lines prints nothing, and a text of five
    // lines would need a larger array.
    const char* lines[4];
    // The process exit status keeps only 8 bits, so codes above 255 have to fold to a smaller
    // value here: 304 exits with 48 and 306 with 51. Codes may share a value, as 16 to 28 all exit
    // with 16.
    int exit;
};

// Row 255 must stay: editret returns that code for whatever neither table knows, and printerr
// dereferences its lookup as the fallback. A new code must not collide with a library code, the
// lowest of which is 0x1000002, because editret searches this table first. Row order carries no
// meaning as long as codes are unique.
constexpr ResultRow kResults[] = {
    {0, "SUCCESS", {"Command succeeded."}, 0},
    {1, "KILL", {"Some process was killed."}, 1},
    {2, "ERR_ROOT", {"Log in as root."}, 2},
    {3, "ERR_NOTSTART", {"Performed stop processing to the stopped cluster daemon."}, 3},
    {4, "ERR_NOTSTOP", {"Performed startup processing to the active cluster daemon."}, 4},
    {5,
     "ERR_CONFIG",
     {"Invalid configuration file.",
      "\tCreate valid cluster configuration data by using the configuration tool."},
     5},
    {6, "ERR_PARAM", {"Invalid parameter."}, 6},
    {7,
     "ERR_PATH",
     {"Specify an absolute path as the destination of the files to be collected."},
     7},
    {8, "ERR_TIMEOUT", {"Command timeout."}, 8},
    {9, "ERR_RESTART", {"This command is already run."}, 9},
    {10,
     "ERR_CONNECT",
     {"Could not connect to the data transfer server.", "\tCheck if the server has started up."},
     10},
    {11,
     "ERR_GETNODE",
     {"Failed to obtain the list of nodes.", "\tSpecify a valid server name in the cluster."},
     11},
    {12, "ERR_CMD", {}, 12},
    {13, "ERR_SERVICENAME", {"Failed to obtain the daemon name."}, 13},
    {14, "ERR_SERVICE", {"Failed to operate the daemon."}, 14},
    {15, "ERR_NOTPAUSED", {"Resumed the daemon that is not suspended."}, 15},
    {16, "ERR_OPTION", {"Invalid option."}, 16},
    {17, "ERR_OPTMAX", {"Specify a number in a valid range."}, 16},
    {18, "ERR_OPTNUMERIC", {"Specify a correct number."}, 16},
    {19, "ERR_RATIOZERO", {"Scale factor must be specified by integer value of 1 or more."}, 16},
    {20,
     "ERR_RATIOMAX",
     {"Specify scale factor in a range less than the maximum scale factor."},
     16},
    {21, "ERR_TIME", {"Set the correct extension period.", "Ex) 2m, 3h, 4d"}, 16},
    {22,
     "ERR_TIMEOVER",
     {"Set the extension period in a range less than the maximum extension period."},
     16},
    {23, "ERR_ROTATENUM", {"Specify correct generation number of syslog."}, 16},
    {24,
     "ERR_LOGCCTYPE",
     {"Collect type must be specified 'type1' or 'type2' or 'type3' or 'type4'.",
      "Incorrect collection type is specified."},
     16},
    {25,
     "ERR_NODENUM",
     {"Specifiable number of servers are the max number of servers",
      "that can constitute a cluster."},
     16},
    {26, "ERR_OPTION_RT", {"The -t option must be specified for the -r option."}, 16},
    {27, "ERR_RSCTYPE", {"Specify 'disk' or 'raw to specify a group resource."}, 16},
    {28, "ERR_GRPSPECIFY", {"Specify a group name when -m option is used."}, 16},
    {32, "ERR_SV_STAT", {"Invalid server status."}, 32},
    {33, "ERR_SV_BUSY", {"Server is busy. Check if this command is already run."}, 33},
    {34,
     "ERR_SV_OFFLINE",
     {"Server is not active.", "\tCheck if the cluster daemon is active."},
     34},
    {35, "ERR_SV_INVALID", {kInternal}, 35},
    {36,
     "ERR_SV_SOME",
     {"Processing failed on some servers. Check the status of failed servers."},
     36},
    {37, "ERR_SV_VER", {"Server version is different."}, 37},
    {38,
     "ERR_SV_ACT",
     {"There is one or more servers of which cluster daemon is active.",
      "\tIf you want to perform resume, check if there is any server",
      "\twhose cluster daemon is active in the cluster."},
     38},
    {39,
     "ERR_SV_DEACT",
     {"All servers must be activated.", "\tWhen suspending the server,",
      "\tthe cluster daemon need to be active on all servers in the cluster."},
     39},
    {40,
     "ERR_SV_SUS",
     {"Resume the server because there is one or more suspended servers in the cluster."},
     40},
    {41, "ERR_SV_ISOLATED", {"Server is isolated."}, 41},
    {48, "ERR_GROUP", {kInternal}, 48},
    {49, "ERR_GRP_BUSY", {"The group is busy. Try again later."}, 49},
    {50, "ERR_GRP_SOME", {"An error occurred on one or more groups."}, 50},
    {51, "ERR_GRP_FAIL", {kInternal}, 51},
    {52,
     "ERR_GRP_BOOTWAIT",
     {"Could not start the group.", "Try it again after the other server is started,",
      "or after the Server Sync Wait Time is timed out."},
     48},
    {53, "ERR_GRP_NOTCORRESPONDING", {"No operable group exists in the server."}, 48},
    {54, "ERR_GRP_ONLINELOCALNOW", {"The group has already been started on the local server."}, 48},
    {55,
     "ERR_GRP_ONLINEOTHERNOW",
     {"The group has already been started on the other server.",
      "To start/stop the group on the local server, use -f option."},
     48},
    {56, "ERR_GRP_OFFLINENOW", {"The group has already been stopped."}, 48},
    {57, "ERR_GRP_ONLINE", {"Failed to start one or more resources."}, 51},
    {58, "ERR_GRP_OFFLINE", {"Failed to stop one or more resources."}, 51},
    {59,
     "ERR_GRP_DEST",
     {"Invalid server.", "Specify a server that can run and stop the group,",
      "or a server that can be a target when you move the group."},
     35},
    {60,
     "ERR_GRP_EXECSV",
     {"The group has been started on the other server.",
      "To move the group, use \"-h <hostname>\" option."},
     48},
    {61,
     "CMD_ERR_GRP_ONLINEAUTONMDEST",
     {"Server is not in a condition to start group", "or any critical monitor error is detected."},
     61},
    {62,
     "CMD_ERR_GRP_MOVEAUTONMDEST",
     {"There is no appropriate destination for the group.",
      "Other servers are not in a condition to start group",
      "or any critical monitor error is detected."},
     62},
    {63,
     "ERR_GRP_EXECMIGSV",
     {"The group has been started on the other server.",
      "To migrate the group, use \"-h <hostname>\" option."},
     48},
    {64,
     "ERR_SV_EXIST",
     {"Invalid server name.", "\tSpecify a valid server name in the cluster."},
     64},
    {65,
     "ERR_IC_EXIST",
     {"Invalid heartbeat resource name.",
      "Specify a valid heartbeat resource name in the cluster."},
     65},
    {66,
     "ERR_GRP_EXIST",
     {"Invalid group name.", "Specify a valid group name in the cluster."},
     66},
    {67,
     "ERR_RSC_EXIST",
     {"Invalid group resource name.", "Specify a valid group resource name in the cluster."},
     67},
    {68,
     "ERR_MON_EXIST",
     {"Invalid monitor resource name.", "Specify a valid monitor resource name in the cluster."},
     68},
    {69,
     "ERR_NP_EXIST",
     {"Invalid network partition resource name.",
      "Specify a valid network partition resource name in the cluster."},
     69},
    {70,
     "ERR_SRVGRP_EXIST",
     {"Invalid server group name.", "Specify a valid server group name in the cluster."},
     70},
    {80, "ERR_DEVICE", {"Invalid device name."}, 80},
    {81, "ERR_LVM_DEVICE", {"Invalid lvm device."}, 81},
    {82, "ERR_LVCHANGE", {"Command lvchange was failed."}, 82},
    {83, "ERR_RSCALL", {}, 83},
    {96,
     "ERR_DISCON",
     {"Connection was lost.",
      "\tCheck if there is a server where the cluster daemon is stopped in the cluster."},
     10},
    {97,
     "ERR_CONNECT",
     {"Could not connect to the server.", "\tCheck if the cluster daemon is active."},
     10},
    {98,
     "ERR_CONTIMEOUT",
     {"Internal communication timeout has occurred in the cluster server.",
      "\tIf it occurs frequently, set the longer timeout."},
     8},
    {99,
     "ERR_DPDRSCONLINENOW",
     {"Depended resource is not offline. Check the status of resource."},
     99},
    {100,
     "ERR_DPRSCOFFLINENOW",
     {"Depending resource is not online. Check the status of resource."},
     100},
    {101, "ERR_SOMEERROR", {"Some error occurred. Check the status of cluster."}, 101},
    {102, "ERR_HALTLIMIT", {"Final action is not executed because of max shutdown count."}, 102},
    {103, "ERR_RCSTATUS", {"Some invalid status. Check the status of cluster."}, 103},
    {105,
     "ERR_DISKPOW_WAITING",
     {"Could not operate because of waiting for diskpower recovering."},
     105},
    {112, "ERR_MDSVSTAT", {"The cluster daemon must be stopped."}, 112},
    {113, "ERR_MDNOTSTART", {"Mirror Agent is already stopped."}, 113},
    {114, nullptr, {"Event service is not started."}, 114},
    {115, nullptr, {}, 115},
    {116, nullptr, {"Mirror Agent is not started."}, 116},
    {117, nullptr, {"Event service and Mirror Agent are not started."}, 117},
    {128, "ERR_RSC_BUSY", {"The group resource is busy. Try again later."}, 128},
    {129,
     "ERR_RSC_SOME",
     {"An error occurred on one or more group resources. Check the status of group."},
     129},
    {130,
     "ERR_RSC_BOOTWAIT",
     {"Could not start the group resource.", "Try it again after the other server is started,",
      "or after the Server Sync Wait Time is timed out."},
     130},
    {131, "ERR_RSC_NOTCORRESPONDING", {"No operable group resource exists in the server."}, 131},
    {132,
     "ERR_RSC_ONLINELOCALNOW",
     {"The group resource has already been started on the local server."},
     132},
    {133,
     "ERR_RSC_ONLINEOTHERNOW",
     {"The group resource has already been started on the other server."},
     133},
    {134, "ERR_RSC_OFFLINENOW", {"The group resource has already been stopped."}, 134},
    {135,
     "ERR_RSC_ONLINE",
     {"Failed to start one or more group resources. Check the status of group."},
     135},
    {136,
     "ERR_RSC_OFFLINE",
     {"Failed to stop one or more group resources. Check the status of group."},
     136},
    {137,
     "ERR_RSC_DEST",
     {"Invalid server.", "Specify a server that can run and stop the group resource,",
      "or a server that can be a target when you move the group resource."},
     137},
    {138,
     "CMD_ERR_RSC_ONLINEAUTONMDEST",
     {"Server is not in a condition to start resource",
      "or any critical monitor error is detected."},
     138},
    {144,
     "ERR_DUMMYCONF",
     {"No information about this server is found in the cluster configuration data."},
     144},
    {240, "HELP", {}, 0},
    {253, "ERR_USERSTOP", {"Command was stopped by user."}, 253},
    {254, "ERR_COMMAND", {}, 254},
    {255, "ERR_INTERNAL", {kInternal}, 255},
    {304, "ERR_GRP_CANNOTMIGRATE", {"The specified group cannot be migrated."}, 48},
    {305, "ERR_GRP_NOTMIGGROUP", {"The specified group is not vm group."}, 48},
    {306, "ERR_GRP_NOTEXISTMIGRSC", {"Migration resource does not exist."}, 51},
    {307, "ERR_GRP_NOTONLINEMIGRSC", {"Migration resource is not started."}, 51},
};

// Library codes that stand for a command result; every other library code is 255.
constexpr int kLibraryCodes[][2] = {
    {0x1000002, 6},   {0x1000009, 97},  {0x100000b, 6},   {0x100000d, 98}, {0x100000f, 96},
    {0x1000010, 5},   {0x1000011, 34},  {0x2000002, 6},   {0x2000009, 97}, {0x200000b, 6},
    {0x200000d, 98},  {0x200000f, 96},  {0x2000010, 5},   {0x2000011, 34}, {0x3000000, 0},
    {0x3000006, 5},   {0x4000000, 0},   {0x4000007, 32},  {0x8000011, 6},  {0x8000012, 49},
    {0x8000014, 101}, {0x8000015, 52},  {0x8000016, 53},  {0x8000030, 5},  {0x8000040, 6},
    {0x8000041, 54},  {0x8000042, 55},  {0x8000043, 56},  {0x8000044, 59}, {0x8000046, 304},
    {0x8000047, 305}, {0x8000048, 306}, {0x8000049, 307}, {0x8000051, 57}, {0x8000052, 58},
    {0x8000060, 102}, {0x8000061, 41},  {0x8000062, 103}, {0x8000063, 99}, {0x8000064, 100},
    {0x8000065, 3},   {0x8000067, 105},
};

// The pointer leads into the static table, so it stays valid for the whole run and is not freed.
// Gaps such as 29 and negative codes give null, which each caller has to handle.
const ResultRow* find_row(int code) {
    for (const ResultRow& r : kResults)
        if (r.code == code) return &r;
    return nullptr;
}

// The first line continues whatever the command has already put on the current output line, such
// as "Start server1 : ". Lines marked with a tab are moved under it; an unmarked later line, such
// as the example for code 21, starts at the left edge even when an indent is set.
void print_lines(const ResultRow& row) {
    for (const char* line : row.lines) {
        // Rows fill their slots from the front, so the first null ends the text. A row that used
        // all four would end with the array instead.
        if (line == nullptr) break;
        if (line[0] == '\t') {
            printspace();
            std::printf("%s\n", line + 1);
        } else {
            // The text is an argument and not the format, so a percent sign in the table would
            // print as it stands.
            std::printf("%s\n", line);
        }
    }
    // Towards a pipe or a file stdout is fully buffered. The flush hands over this text, and any
    // progress text still waiting before it, without delay.
    std::fflush(stdout);
}

// The code logged is the one the caller is about to return. From cmdend that is the folded value:
// 57 folds to 51 and is logged as 0x33 (ERR_GRP_FAIL). From cmdend_noeditret the same 57 appears
// as 0x39 (ERR_GRP_ONLINE).
void log_outcome(const char* file, int line, const char* func, int code) {
    // Code 1, a killed process, counts as success in the log although the command exits with 1.
    if (code == 0 || code == 1) {
        trace(4, file, line, func, "command success.");
        return;
    }
    // makeerrstr passes a fixed limit of 128 to the copy, so the two sizes must change together.
    char name[128];
    makeerrstr(code, name);
    trace(1, file, line, func, "errcode = %#x (%s)", static_cast<unsigned>(code), name);
    trace(1, file, line, func, "command failed.");
}

}  // namespace

// Has to run before cmdend to take effect. cmdend then skips printerr, and with it both the text
// and the editing of the code; the fold by editret_qv and the log lines remain.
void notprint_all() {
    flag = 1;
}
void notprint_suc() {
    _isSuc = 1;
}

// The 4 stands for the separators in "Start server1 : ": one blank between the words, then blank,
// colon, blank. "Start" and "server1" give 5 + 7 + 4 = 16, the column where the message begins.
// Both arguments must be real strings, since strlen reads them unchecked.
int setspclen(const char* action, const char* svname) {
    _space = static_cast<int>(std::strlen(action) + std::strlen(svname) + 4);
    return _space;
}

void printspace() {
    if (_space == 0) return;
    // An empty string padded to the width yields that many blanks. A wider indent is cut to 1023.
    std::printf("%*s", _space > 1023 ? 1023 : _space, "");
}

// Turns any value into a code that has a row in kResults: 0x8000015 becomes 52, while -1 and
// 0x1000001, found in neither table, become 255. Own codes pass unchanged, so editing twice does
// no harm. Whoever adds a library pair must make sure that its right side has a row.
int editret(int ret) {
    if (find_row(ret) != nullptr) return ret;
    for (const auto& pair : kLibraryCodes)
        if (pair[0] == ret) return pair[1];
    return CMD_ERR_INTERNAL;
}

// Folds an own code into its exit value, for example 17 into 16 or 97 into 10. A value without a
// row comes back unchanged, so a library code folds only after editret has mapped it. Help is left
// out here and returns as itself; printerr is what turns it into 0.
int editret_qv(int ret) {
    if (const ResultRow* row = find_row(ret); row != nullptr && ret != CMD_HELP) return row->exit;
    return ret;
}

// Returns the edited code, not the exit value: 0x1000009 prints the text of 97 and returns 97,
// which editret_qv would then fold into 10.
int printerr(int ret) {
    // These two return before the lookup, so nothing is printed, but the caller still receives the
    // failure code.
    if (ret == CMD_ERR_CMD || ret == CMD_ERR_COMMAND) return ret;
    if (ret == CMD_HELP) return 0;
    const int code = editret(ret);
    if (code == 0 && _isSuc == 1) return code;
    const ResultRow* row = find_row(code);
    // editret already delivers a code with a row as long as each pair points to one. The fallback
    // covers a pair that does not, and itself relies on row 255 being there.
    print_lines(row != nullptr ? *row : *find_row(CMD_ERR_INTERNAL));
    return code;
}

// errstr must have room for 128 bytes. The code is looked up as it stands, without editret, so
// 0x1000009 gives ERR_INTERNAL and not ERR_CONNECT. Rows 114 to 117 have no name and give
// ERR_INTERNAL too.
void makeerrstr(int ret, char* errstr) {
    const ResultRow* row = find_row(ret);
    const char* name = row != nullptr && row->name != nullptr ? row->name : "ERR_INTERNAL";
    cs::copy_field(errstr, 128, name);
}

// Printing has to come before folding, because the fold loses the text: 52 and 55 both end as 48,
// whose own row holds the internal error. For 0x8000015 the way is 52, its three lines on the
// screen, then 48 as the value returned.
int cmdend(const char* file, int line, const char* func, int ret) {
    if (flag != 1) ret = printerr(ret);
    const int code = editret_qv(ret);
    log_outcome(file, line, func, code);
    return code;
}

// Prints and logs like cmdend but leaves out the fold, so the result can exceed 255: 0x8000047
// returns 305.
int cmdend_noeditret(const char* file, int line, const char* func, int ret) {
    const int code = printerr(ret);
    log_outcome(file, line, func, code);
    return code;
}
