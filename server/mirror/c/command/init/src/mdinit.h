// The cluster-partition initialisation command (moxmdinit, moxhdinit) and the disk change
// command (moxmdchng, moxhdchng): a session that owns the shared part of both runs (the
// command type from the program name, the pid file that keeps the agent and the other
// command out, the configuration loaded into the shared segments, the list of the mirrors
// defined here) and the steps both apply to one mirror (file system, cluster partition).
#pragma once

#include <string>
#include <string_view>

#include "mdadmn.h"
#include "mdcmdcommon.h"

namespace mdinit {

constexpr int kExitFailure = 255;
constexpr int kExitNoMirror = 100;  // moxmdinit only: the configuration holds no mirror
constexpr int kGoOn = -1;           // Session::begin: nothing ended the run

enum class Command { init, chng };

// The "C" locale, g_rscType from the program name, and a caller who is root; false when
// the command must end (the reason told).
bool caller_allowed(const char* argv0);

// The command's own texts for its type: a hybrid-disk command says "hybrid" for "mirror"
// (and its command names begin moxhd), the Mirror Agent keeping its name.
std::string worded(std::string_view text);
// printf of the worded format to standard output.
void say(const char* format, ...) __attribute__((format(printf, 1, 2)));

class Session {
  public:
    Session(Command command, int rscType) : command_(command), rsc_type_(rscType) {}
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Logging, the pid file, the shared segments and the list of the mirrors defined here.
    // kGoOn, or the exit code of a run that ends here (its reason told); end() follows
    // either way.
    int begin(const char* alias);
    // Releases what begin took, in reverse order; the exit code, 255 when the release
    // failed.
    int end(int exitCode);

    int rsc_type() const { return rsc_type_; }
    bool hybrid() const { return rsc_type_ == MDCMD_TYPE_HD; }
    const DM_NMPLIST_BOTH_SERVERS& list() const { return *list_; }

  private:
    Command command_;
    int rsc_type_;
    bool logging_ = false;
    bool pid_written_ = false;
    bool started_ = false;
    DM_NMPLIST_BOTH_SERVERS* list_ = nullptr;
};

// One mirror of the list, as this server holds it.
struct Mirror {
    const char* alias;
    const char* fstype;
    const char* cppath;
    const char* dppath;
    const char* device;
    int bitmap_mb;
};
Mirror local_side(const DM_NMP_LIST& entry);

// Makes the mirror's file system between a writable and a read-only switch of its DP
// (alert 21 before the mkfs when asked): `skipped` when the DP could not be made writable,
// `failed` when mkfs failed, `done_not_read_only` when the DP could not be set read-only
// again; each told.
enum class MkfsResult { done, done_not_read_only, skipped, failed };
MkfsResult make_file_system(const Mirror& m, bool alert);

// CPInitialize with the operator texts of its failures; true on success.
bool initialise_cp(const Mirror& m);

// The texts of a failed size check (chkBMPSize) or CP access by code.
void tell_cp_failure(const Mirror& m, int code);

}  // namespace mdinit
