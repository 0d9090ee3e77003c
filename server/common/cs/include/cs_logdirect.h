// Writing one error line into a module's log files without the event daemon. Every log line
// of the cluster travels through moxevent, which alone writes the files; when moxevent
// itself cannot run (a configuration it cannot read, a program that is missing), the reason
// would reach no file at all. The programs that find it out (the process manager, the
// daemon keepers) put the line there themselves, in the directory and under the names the
// event daemon uses, so that it stands where the administrator looks first.
#ifndef MOX_CS_LOGDIRECT_H
#define MOX_CS_LOGDIRECT_H

#include <string>

namespace cs {

// The event daemon's log directory below `install_path` (with its trailing slash): the
// event policy's "/root/event/local/path" when it names an existing directory, else "log/".
// The configuration library must be initialised.
std::string event_log_dir(const std::string& install_path);

// Appends `text` as an error line of the module `type`, written by `program`, to TYPE.log.cur
// and TYPE.err.cur in `dir`. Failures are ignored: this is the last resort.
void log_direct(const std::string& dir, const char* type, const char* program, const char* text);

}  // namespace cs

#endif
