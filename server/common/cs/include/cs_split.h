// Whether the configuration guards the cluster against a partition: servers that no longer
// hear each other but still run each take the other's groups unless one of them is forced
// off or a partition resolution decides which of them goes on.
#pragma once

namespace cs {

// True when the current configuration turns the forced stop off and has no partition
// resolution resource. The configuration library must be initialised and a configuration
// current.
bool split_unguarded();

}  // namespace cs
