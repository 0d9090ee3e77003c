// The log of the plug-in and of its ping engine: level, size and path come from the policy
// "pingnp" under a key prefix of the caller's, defaults where they cannot be read. Texts
// are formatted here and handed to the log library as plain text, never as its format.
#pragma once

#include <mutex>

#include "moxlog.h"

namespace pingnp {

class PolicyLog {
  public:
    // Opens once; a second open does nothing. The caller holds a use of the XML library.
    void open(const char* module, const char* key_prefix);
    void close();
    void write(int level, const char* file, int line, const char* func, const char* fmt, ...)
        __attribute__((format(printf, 6, 7)));

  private:
    std::mutex mutex_;
    LOGLIB_OBJ* handle_ = nullptr;
};

// The system's clock ticks per second, 100 when it cannot tell; logged either way.
long ticks_per_second(PolicyLog& log);

}  // namespace pingnp
