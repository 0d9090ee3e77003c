// Install trees that unit tests build inside their sandbox.
#pragma once

#include <string>
#include <vector>

namespace testtree {

// Copies the source tree's policies ($MOX_SOURCE_DIR/etc/policy) to install/etc/policy;
// a test assertion fails when the variable is unset.
void copy_source_policies(const std::string& install);

// The source tree's policies, with minimal "all", "log" and "cluster" ones where the tree has
// none yet.
void install_policies(const std::string& install);

// A sandbox install tree for a short-lived command: the policies, bin/, a configuration
// naming server "node1", and in linkdir one link per name to the built program
// ($MOX_BUILD_DIR/bin/<program>), so that tests run it under other names.
void command_tree(const std::string& install, const std::string& linkdir,
                  const std::string& program, const std::vector<std::string>& names);

}  // namespace testtree
