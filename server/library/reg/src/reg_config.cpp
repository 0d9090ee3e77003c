// The configuration library around one call that reads the registry description.
#include "moxxml.h"
#include "reg_state.h"

namespace reg {

// Brackets a registry call with the configuration library: open_config starts it and tries to load
// the configuration, and close_config undoes what succeeded, guided by the flag the caller carries
// between them.
int open_config(const char* func, bool* config_loaded) {
    int rc = xmllib_init("reg");
    if (rc != 0) {
        REGLOG_AT(func, 1, "xmllib_init() failed(ret:%d)", rc);
        return REG_ERR_XMLINIT;
    }
    const int config_rc = xmllib_load_config();
    if (config_rc != 0)
        REGLOG_AT(func, 1, "IGNORE: xmllib_load_config() failed(ret:%d)", config_rc);
    *config_loaded = config_rc == 0;
    return 0;
}

// Unloads before ending the library; failures are only logged, so the caller's result stands.
void close_config(const char* func, bool config_loaded) {
    if (config_loaded) {
        if (int urc = xmllib_unload_config(); urc != 0) {
            REGLOG_AT(func, 1, "IGNORE: xmllib_unload_config() failed(ret:%d)", urc);
        }
    }
    if (int trc = xmllib_term(); trc != 0)
        REGLOG_AT(func, 1, "IGNORE: xmllib_term() failed(ret:%d)", trc);
}

}  // namespace reg
