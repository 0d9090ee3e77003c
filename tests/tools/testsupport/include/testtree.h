// Install trees that unit tests build inside their sandbox.
#pragma once

#include <string>

namespace testtree {

// Copies the source tree's policies ($MOX_SOURCE_DIR/etc/policy) to install/etc/policy;
// a test assertion fails when the variable is unset.
void copy_source_policies(const std::string& install);

// The source tree's policies, with minimal "all", "log" and "cluster" ones where the tree has
// none yet.
void install_policies(const std::string& install);

}  // namespace testtree
