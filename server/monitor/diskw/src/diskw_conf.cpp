// The command line and the monitor's settings: every key with its default, the required ones
// ending the run with their result.
#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <span>
#include <string>

#include "cs_text.h"
#include "diskw.h"
#include "moxxml.h"
#include "moxxml_read.h"

namespace {

// "/root/monitor/diskw@" name tail.
std::string key(const char* tail, const char* name) {
    // The tail comes first in the parameters but last in the key: key("/polling/timeout", "disk1")
    // gives "/root/monitor/diskw@disk1/polling/timeout".
    return std::string("/root/monitor/diskw@") + name + tail;
}

// A failed read is traced and does not end the run. The variable handed to the reader starts out
// as the fallback.
void get_int(const std::string& k, int32_t& value, int32_t fallback) {
    int v = fallback;
    if (moxxml::Read r = moxxml::read_int(k.c_str(), v); !r.ok())
        TR(2, "xmllib_get_value(%s) failed. (ret=%d)", k.c_str(), r.code);
    value = v;
}

void get_text(const std::string& k, std::span<char> out, const char* fallback) {
    moxxml::text_or(k.c_str(), out, fallback, [&](int code) {
        TR(2, "xmllib_get_value(%s) failed. (ret=%d)", k.c_str(), code);
    });
}

// The size goes in through n, a local copy, because the call takes it by pointer. The code is
// returned so that the caller picks its own fallback; 0 means the value was read.
int srv_read(const char* host, const std::string& k, int kind, void* out, int size) {
    int n = size;
    const int r = xmllib_get_srvsep_value(host, k.c_str(), kind, out, &n);
    if (r != 0) TR(2, "xmllib_get_srvsep_value(%s) failed. (ret=%d)", k.c_str(), r);
    return r;
}

// The value is read into a scratch buffer of the field's own size, so a read that fails halfway
// cannot leave partial text in the record. On success the last byte is forced to zero, which keeps
// the field terminated even when the value fills it.
void srv_text(const char* host, const std::string& k, std::span<char> out, const char* fallback) {
    std::vector<char> tmp(out.size(), '\0');
    if (srv_read(host, k, MOXXML_VALUE_STRING, tmp.data(), static_cast<int>(tmp.size())) == 0) {
        std::memcpy(out.data(), tmp.data(), out.size());
        out[out.size() - 1] = '\0';
    } else {
        cs::copy_field(out.data(), out.size(), fallback);
    }
}

// A following word that starts with "-" counts as a missing value, so "-n -t /dev/sda" is refused
// instead of naming a monitor "-t". An empty word passes here and is caught by the check after the
// loop.
bool option_value(int argc, char** argv, int i) {
    return i + 1 < argc && argv[i + 1][0] != '-';
}

int invalid() {
    diskw_msg("Option was invalid.");
    return 11;
}

}  // namespace

int diskw_parse_args(int argc, char** argv, DISKW_INFO* p, int* objectflag) {
    // The shortest valid call has four words: program, --monitor, -n or -t, and its value.
    if (argc < 4) {
        TR(1, "Invalid option. (argc=%d)", argc);
        return invalid();
    }
    if (strcasecmp(argv[1], "--monitor") != 0) {
        TR(1, "Invalid option. (argv[1]: %s)", argv[1]);
        return invalid();
    }
    for (int i = 2; i < argc; ++i) {
        const bool n = strcasecmp(argv[i], "-n") == 0;
        const bool t = strcasecmp(argv[i], "-t") == 0;
        // Unknown words are traced and skipped, not refused. If no -n or -t follows, the name
        // stays empty and the check after the loop ends the run, given the zeroed record and flag
        // that main passes in.
        if (!n && !t) {
            TR(2, "Invalid option. (argv[i]: %s)", argv[i]);
            continue;
        }
        if (!option_value(argc, argv, i)) {
            TR(1, n ? "Invalid option. (-n ?)" : "Invalid option. (-t ?)");
            return invalid();
        }
        // Stepping i here keeps the value from being read as an option in the next round. When
        // both options are given, the last one decides the flag.
        const char* v = argv[++i];
        // Longer than the field: refused, never cut to another monitor's or device's name.
        if (std::strlen(v) >= (n ? sizeof p->name : sizeof p->object)) {
            TR(1, "Invalid option.");
            return invalid();
        }
        if (n) {
            cs::copy_field(p->name, std::string_view(v));
            *objectflag = 0;
        } else {
            cs::copy_field(p->object, std::string_view(v));
            *objectflag = 1;
        }
    }
    if ((*objectflag == 0 && p->name[0] == '\0') || (*objectflag == 1 && p->object[0] == '\0')) {
        TR(1, "Invalid option.");
        return invalid();
    }
    if (*objectflag == 0)
        TR(4, "rsc:%s", p->name);
    else
        TR(4, "object:%s", p->object);
    return 0;
}

// Expects the library to be initialised and its configuration loaded by the caller. The "diskw"
// policy stays loaded during the reads, so each early return after loading it has to unload it
// first; "all" is then loaded just for the installation path. A non-zero result is the run's
// result, with the message already written.
int diskw_xml_get_config(DISKW_INFO* p, int objectflag) {
    char host[256] = "";
    // One byte less than the array is offered, so the zero from its initialisation still ends the
    // name if the system cuts it without a terminator.
    if (gethostname(host, sizeof host - 1) != 0) {
        TR(1, "get_hostname() failed.");
        diskw_status(22);
        return 22;
    }
    // Per-server settings are looked up under the short name: "node1.example.test" becomes
    // "node1".
    if (char* dot = std::strchr(host, '.')) *dot = '\0';
    if (int r = xmllib_load_policy("diskw"); r != 0) {
        TR(1, "xmllib_load_policy(%s) failed. (ret=%d)", "diskw", r);
        diskw_status(26);
        return 26;
    }
    const char* n = p->name;
    get_int(key("/polling/timeout", n), p->timeout, 120);
    int32_t dfe = 1;
    get_int(key("/parameters/diskfullerr", n), dfe, 1);
    diskfullerr = dfe;
    // A run started with -t has no monitor name, so its method comes from the key shared by all
    // disk monitors, with direct reading as the fallback; a named monitor falls back to the
    // buffered read.
    if (objectflag != 0)
        srv_text(host, "/root/monitor/diskw/parameters/defmethod", p->method, "READ(O_DIRECT)");
    else
        srv_text(host, key("/parameters/method", n), p->method, "READ");
    int32_t size = 2000000;
    // The default is set again after a failure, since the call was given the variable's address
    // and may have changed it.
    if (srv_read(host, key("/parameters/size", n), MOXXML_VALUE_INT, &size, sizeof size) != 0)
        size = 2000000;
    p->size = size;
    get_text("/root/monitor/diskw/parameters/ping", p->ping, "bin/moxping");
    get_int("/root/monitor/diskw/parameters/odirect/size", p->odsize, 512);
    get_int("/root/monitor/diskw/parameters/raw/size", p->rawsize, 512);
    get_int("/root/monitor/diskw/margin", p->margin, 1);
    const bool raw = strcasecmp(p->method, "READ(raw)") == 0;
    const bool vxvm = strcasecmp(p->method, "READ(vxvm)") == 0;
    // With -t the object came from the command line and must not be overwritten. READ(vxvm) takes
    // no object from the settings, and READ(raw) may go without one; for the other methods an
    // empty object ends the run with 27.
    if (objectflag == 0 && !vxvm) {
        const std::string k = key("/parameters/object", n);
        char obj[1024] = "";
        if (srv_read(host, k, MOXXML_VALUE_STRING, obj, sizeof obj) == 0)
            std::memcpy(p->object, obj, sizeof obj);
        if (p->object[0] == '\0' && !raw) {
            diskw_status(27);
            xmllib_unload_policy("diskw");
            return 27;
        }
    }
    // The file method creates or truncates its object, writes to it and then unlinks it, which on
    // a device path would overwrite the device and remove its node. The test is on the leading
    // text of the path.
    if (strcasecmp(p->method, "WRITE(FILE)") == 0 && std::strncmp(p->object, "/dev/", 5) == 0) {
        TR(1, "(%s) invalid. (ret=%d)", p->object, 42);
        diskw_msg("Parameter was invalid.  File=%s", p->object);
        xmllib_unload_policy("diskw");
        return 42;
    }
    srv_text(host, key("/parameters/rawdevice", n), p->rawdevice, "");
    // These two methods work on the raw device, so they cannot start without one; for the others
    // an empty value is fine.
    if (p->rawdevice[0] == '\0' && (raw || vxvm)) {
        diskw_status(46);
        xmllib_unload_policy("diskw");
        return 46;
    }
    // The command is read just for the two methods that run one, and each has its own key and
    // default. For the rest the field keeps the zeros from main.
    if (raw) get_text("/root/monitor/diskw/parameters/command/raw", p->command, "raw");
    if (vxvm) get_text("/root/monitor/diskw/parameters/command/path", p->command, "vxdisk list");
    get_int("/root/monitor/diskw/parameters/recovery/open/retry", p->openretry, 10);
    get_int("/root/monitor/diskw/parameters/recovery/open/interval", p->openinterval, 1000);
    get_int("/root/monitor/diskw/parameters/recovery/open/oprec", p->oprec, 1);
    get_int("/root/monitor/diskw/parameters/unbind/execute", p->unbind, 0);
    get_int("/root/monitor/diskw/parameters/unbind/retry", p->unbindretry, 3);
    get_int("/root/monitor/diskw/parameters/recovery/open/openopt", p->openopt, 0);
    get_int("/root/diskw/uacheck", p->uacheck, 0);
    xmllib_unload_policy("diskw");
    if (int r = xmllib_load_policy("all"); r != 0) {
        TR(1, "xmllib_load_policy(%s) failed. (ret=%d)", "all", r);
        diskw_status(26);
        return 26;
    }
    // The ping check builds its program path from this directory, so the value is required and has
    // no default.
    if (moxxml::Read r = moxxml::read_text("/root/all/path", inspath); !r.ok()) {
        TR(1, "xmllib_get_value(%s) failed. (ret=%d)", "/root/all/path", r.code);
        diskw_status(27);
        xmllib_unload_policy("all");
        return 27;
    }
    xmllib_unload_policy("all");
    if (strcasecmp(p->method, "READ") == 0)
        TR(4, "%s,sz:%d", p->method, p->size);
    else
        TR(4, "%s", p->method);
    TR(4, "obj:%s to:%d", p->object, p->timeout);
    return 0;
}
