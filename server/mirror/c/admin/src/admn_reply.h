// How one request to another server's agent ended, for the library's callers of
// JupCallAgent.
#pragma once

namespace mdadmn {

enum class Reply { ok, unreachable, failing };

}  // namespace mdadmn
