// What the system-resource agent reads from files outside its control. The first byte
// picks the reader: the service file (its entries left unbound, so no library is loaded),
// the agent configuration, or a ring file's header read back when the file is reused.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "srad.h"
#include "tamsel_ring.h"

namespace {

void write(const char* path, const uint8_t* data, size_t size) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t selector = data[0] % 3;
    ++data;
    --size;
    if (selector == 0) {
        const int rc = service_configfile_read_text(
            std::string(reinterpret_cast<const char*>(data), size), false);
        // An accepted file: every record within its fields and its values in range.
        for (service_control* s = rc == 0 ? daemon_ctrl_p->service_control_top : nullptr; s;
             s = s->next) {
            if (s->servicename[0] == '\0') std::abort();
        }
        for (service_control* s = daemon_ctrl_p->service_control_top; s; s = s->next) {
            if (s->servicename[sizeof s->servicename - 1] != '\0') std::abort();
            for (event_control* top : {s->init_top, s->exec_top, s->action_top, s->quit_top}) {
                for (event_control* ev = top; ev; ev = ev->next) {
                    if (ev->entry_name[sizeof ev->entry_name - 1] != '\0' ||
                        ev->filename[sizeof ev->filename - 1] != '\0')
                        std::abort();
                    if (ev->arg && std::strchr(ev->arg, SRAD_SEP)) std::abort();
                    if (rc == 0 && (ev->timeout < 60 || ev->interval < 1)) std::abort();
                }
            }
        }
        service_free_all();
    } else if (selector == 1) {
        write("/tmp/dovuze.conf", data, size);
        configfile_init("/tmp/dovuze.conf");
        if (daemon_ctrl.service_file_name[1023] != '\0' ||
            daemon_ctrl.tracelog_file_path[1023] != '\0' || daemon_ctrl.heartbeat_timeout < 1 ||
            daemon_ctrl.util_cmd_timeout < 1)
            std::abort();
    } else {
        write("/tmp/ring.log", data, size);
        if (tamsel_open_trace("/tmp/ring.log", 0) == 0) {
            tamsel_trace("after the header");
            tamsel_close_trace();
        }
    }
    return 0;
}
