// What a daemon does to leave the terminal or caller that started it.
#pragma once

namespace cs {

// Standard input, output and error on /dev/null: a caller reading the starter's output to
// its end must not wait for the daemon, and nothing the daemon prints lands anywhere.
void detach_standard_streams();

}  // namespace cs
