// The operations of moxmdctrl behind the parsed command line.
#pragma once

#include "ctrl_args.h"

namespace mdctrl {

struct Invocation {
    bool hybrid = false;
    int argc = 0;
    char** argv = nullptr;
    Command cmd;
};

// The common checks, the operation and its result lines; the exit status.
int run(const Invocation& inv);
void print_usage(bool hybrid);

}  // namespace mdctrl
