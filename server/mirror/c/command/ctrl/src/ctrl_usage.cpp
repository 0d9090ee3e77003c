// The usage text of both names: the hybrid one says "hybrid disk" and has the "--setcur"
// lines; each line is written with its leading tab.
#include <cstdio>
#include <string>

#include "ctrl_run.h"

namespace mdctrl {
namespace {

// The tab and the newline are added here, so the texts passed in carry neither. A text goes
// through %s and not as the format, so a percent sign in it would print as it is. An empty text
// gives a line holding the tab alone.
void line(const std::string& text) {
    std::printf("\t%s\n", text.c_str());
}

}  // namespace

// Three strings picked once from `hybrid` carry nearly all the difference between the two names.
// With true, the deactivation form reads "moxhdctrl {--deactive | -d} <hybriddisk-alias>". The
// headings go straight to printf, since they start at the margin.
void print_usage(bool hybrid) {
    const std::string p = hybrid ? "moxhdctrl " : "moxmdctrl ";
    const std::string a = hybrid ? "<hybriddisk-alias>" : "<mirrordisk-alias>";
    const std::string kind = hybrid ? "hybrid disk" : "mirror disk";
    std::printf("\nUsage:\n");
    line(p + "{--active | -a} " + a);
    line(p + "{--active | -a} -nomount " + a);
    line(p + "{--active | -a} -force [-ro] " + a);
    line(p + (hybrid ? "[--active | -a} -force -nomount " : "{--active | -a} -force -nomount ") +
         a);
    line(p + "{--deactive | -d} " + a);
    line(p + "{--break | -b} " + a);
    line(p + "{--force | -f} [-v] [-discardnewer] <recovery-source-servername> " + a);
    line(p + "{--force | -f} " + a);
    line(p + "{--recovery | -r} " + a);
    line(p + "{--cancel | -c} " + a);
    line(p + "--getreq ");
    line(p + "--setreq <request-count>");
    line(p + "--sync [" + a + "]");
    line(p + "--nosync [" + a + "]");
    // This form and its description among the options stand under the same condition and must
    // change together; the parser refuses "--setcur md1" when it is not told hybrid.
    if (hybrid) line(p + "--setcur [" + a + "]");
    line(p + "{--rwait | -w} [-timeout <value> [-rcancel]] " + a);
    line(p + "{--compress | -p} [" + a + "]");
    line(p + "{--nocompress | -n} [" + a + "]");
    line(p + "{--mdcswitch | -s} [<mdc-priority>] " + a);
    std::printf("\nOption:\n");
    // A description starts 30 characters into the text: "--active, -a" is 12 characters plus 18
    // spaces. A continuation line is 30 spaces first, so a new option has to be padded to match.
    line("--active, -a                  Active " + kind + " on localhost");
    line("--deactive, -d                Deactive " + kind + " on localhost");
    line("--break, -b                   Isolate " + kind + " on localhost");
    line("--force, -f                   Force recovery");
    // `kind` does not fit here because the sentence wants the bare word without "disk". The
    // explicit std::string is needed: a literal plus the const char* of the conditional would be
    // an addition of two pointers, which does not compile.
    line(std::string("--recovery, -r                Recovery ") + (hybrid ? "hybrid" : "mirror") +
         " with");
    line("                              Diff-Mode/Complete-Mode");
    line("--cancel, -c                  Cancel recovery");
    line("--getreq                      Get current I/O request count");
    line("--setreq                      Set current I/O request count");
    line("-nomount                      Do not mount file system");
    line("-force                        Force active");
    line("-ro                           Force active option");
    line("--sync                        Set sync switch ON");
    line("--nosync                      Set sync switch OFF");
    if (hybrid) line("--setcur                      Set localhost to current server");
    line("--rwait, -w                   Wait for recovery");
    line("-timeout                      Set timeout to wait for recovery");
    line("-rcancel                      Cancel recovery if times out");
    line("-v                            Force all partition area recovery");
    line("-discardnewer                 Force recovery from a source older than its");
    line("                              destination, discarding the newer data");
    line("--compress, -p                Compress data");
    line("--nocompress, -n              Do not compress data");
    line("--mdcswitch, -s               Switch mirror disk connection");
    std::printf("\nParameters:\n");
    line("recovery-source-servername    Recovery source server name");
    // Both aliases are 16 characters long, so the same 14 spaces bring either one to the
    // description column.
    line(hybrid ? "hybriddisk-alias              Alias of hybrid disk"
                : "mirrordisk-alias              Alias of mirror disk");
    line("request-count                 Target value of current request count");
    line("timeout                       Timeout seconds to wait for recovery");
    line("mdc-priority                  Mirror disk connection's priority");
    line("");
    // Standard output is fully buffered when it is a pipe or a file; the flush hands over the
    // whole text before the caller goes on.
    std::fflush(stdout);
}

}  // namespace mdctrl
