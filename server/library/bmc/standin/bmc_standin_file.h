// The stand-in BMC scripted from a file, for a program run on its own (a test build of a
// monitor in a simulated server): the script is read once when the stand-in is made, and
// every request the library sends is appended to a record file as one line,
//     netfn=0x06 cmd=0x24 data=44 01 00 3e 84 03
//
// Script lines ('#' starts a comment):
//     nodes /dev/ipmi0 ...        device nodes that open (default /dev/ipmi0)
//     [netfn=N] [cmd=N] [sel=N] [always] REPLY
// A request takes the first unused reply line whose keys all match it (sel: the first data
// byte); a line with "always" is never used up. REPLY is the answer's bytes in hex,
// completion code first ("00 44 01"), or one of "send-errno N", "wait-errno N",
// "not-readable", "receive-errno N". A request no line matches is answered "00".
// Without a script file no node opens: a server without a BMC.
#pragma once

#include <string>
#include <vector>

#include "bmc_standin.h"

namespace bmc_standin {

class FileScript {
  public:
    FileScript(const std::string& script, const std::string& records);

    // The reply lines could all be read; a script with a bad line fails every request.
    bool ok() const { return ok_; }

  private:
    struct Line {
        int netfn = -1;
        int cmd = -1;
        int sel = -1;
        bool always = false;
        bool used = false;
        Reply reply;
    };
    Reply respond(const Request& r);

    StandIn standin_;
    std::string records_;
    std::vector<Line> lines_;
    bool ok_ = true;
};

}  // namespace bmc_standin
