// Copy of a text without the characters of a token set (version texts, "4.2.1" -> "421").
#include <cstring>

#include "cs_procstr.h"
#include "cs_trace.h"

extern "C" void cs_rmtok(const char* psrc, const char* ptoken, char* pdest, int ndestlen,
                         LOGLIB_OBJ* plog) {
    CS_TRACE(plog, 32, "start - (src=%s)", psrc != nullptr ? psrc : "(null)");
    if (pdest == nullptr || ndestlen <= 0) return;
    std::memset(pdest, 0, static_cast<std::size_t>(ndestlen));
    if (psrc == nullptr) return;
    const char* tokens = ptoken != nullptr ? ptoken : "";
    std::size_t out = 0;
    const std::size_t room = static_cast<std::size_t>(ndestlen) - 1;
    const char* p = psrc;
    while (*p != '\0' && out < room) {
        std::size_t run = std::strcspn(p, tokens);
        if (run == 0) break;
        std::size_t take = run < room - out ? run : room - out;
        std::memcpy(pdest + out, p, take);
        out += take;
        p += run;
        if (*p == '\0') break;
        ++p;
    }
    CS_TRACE(plog, 32, "end - (dest=%s)", pdest);
}
