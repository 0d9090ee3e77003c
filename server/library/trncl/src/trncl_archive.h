// tar and gzip for the archives of collection and delivery: run by fork/exec with an
// argument vector, never through a shell, so no path or configured name can change what
// runs; the child's output goes to /dev/null or to the descriptor given.
#pragma once

#include <string>
#include <vector>

#include "cs_child.h"

// Runs the system's tool (tar, gzip) with args; out_fd (or /dev/null when -1) becomes its
// standard output. cmdline receives the command as text for the log.
cs::ChildResult trncl_run_tool(const char* tool, const std::vector<std::string>& args, int out_fd,
                               std::string* cmdline);

// path made absolute against the current directory (the tools run in "/").
std::string trncl_abspath(const std::string& path);

// Name of an archive member as tar must see it: a name starting with "-" would be taken
// for an option.
std::string trncl_member_name(const std::string& name);
