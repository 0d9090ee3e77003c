// The nine calls of the Tuxedo client library that the Tuxedo monitor makes, scripted by
// the file TUXCONFIG names: lines "tpinit=N", "tpalloc=N", "tpcall=N", "tpterm=N" make
// that call fail with error number N, "state.NAME=TEXT" is the state the MIB answers for
// server NAME, "wait=S" makes the MIB call take S seconds (a signal ends the wait, and
// the call then fails with TPGOTSIG). FML32 fields live in memory. Each call is appended to
// TUXCONFIG".log", the join with the environment the client library reads and whether
// /lib/registry.so is there.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>

namespace {

thread_local int tperrno_value;

struct Buffer {
    std::map<unsigned, std::string> fields;
};

std::map<std::string, std::string> script() {
    std::map<std::string, std::string> values;
    const char* path = std::getenv("TUXCONFIG");
    std::ifstream in(path != nullptr ? path : "");
    for (std::string line; std::getline(in, line);) {
        const std::size_t eq = line.find('=');
        if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return values;
}

void log(const std::string& line) {
    const char* path = std::getenv("TUXCONFIG");
    if (path != nullptr) std::ofstream(std::string(path) + ".log", std::ios::app) << line << "\n";
}

const char* env(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr ? v : "";
}

// -1 with the scripted error number, or 0.
int scripted(const char* call) {
    const auto values = script();
    const auto it = values.find(call);
    if (it == values.end()) return 0;
    tperrno_value = std::atoi(it->second.c_str());
    return -1;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int* _tmget_tperrno_addr(void) {
    return &tperrno_value;
}

__attribute__((visibility("default"))) int tpinit(void*) {
    log(std::string("tpinit registry=") + (access("/lib/registry.so", F_OK) == 0 ? "yes" : "no") +
        " TUXDIR=" + env("TUXDIR") + " LANG=" + env("LANG") +
        " LD_LIBRARY_PATH=" + env("LD_LIBRARY_PATH"));
    return scripted("tpinit");
}

__attribute__((visibility("default"))) char* tpalloc(char* type, char*, long) {
    if (scripted("tpalloc") < 0 || type == nullptr || std::strcmp(type, "FML32") != 0)
        return nullptr;
    return reinterpret_cast<char*>(new Buffer);
}

__attribute__((visibility("default"))) void tpfree(char* buf) {
    delete reinterpret_cast<Buffer*>(buf);
}

__attribute__((visibility("default"))) int Fchg32(char* buf, unsigned field, int occ, char* value,
                                                  unsigned) {
    if (buf == nullptr || occ != 0) return -1;
    reinterpret_cast<Buffer*>(buf)->fields[field] = value;
    return 1;
}

__attribute__((visibility("default"))) int Fget32(char* buf, unsigned field, int occ, char* value,
                                                  unsigned* len) {
    auto& fields = reinterpret_cast<Buffer*>(buf)->fields;
    const auto it = fields.find(field);
    if (occ != 0 || it == fields.end() || it->second.size() + 1 > *len) {
        *len = 0;
        return -1;
    }
    std::memcpy(value, it->second.c_str(), it->second.size() + 1);
    *len = static_cast<unsigned>(it->second.size() + 1);
    return 1;
}

__attribute__((visibility("default"))) int tpcall(char* svc, char* idata, long, char** odata,
                                                  long* olen, long) {
    auto& fields = reinterpret_cast<Buffer*>(idata)->fields;
    log(std::string("tpcall ") + svc + " " + fields[167778172] + " " + fields[167778162] + " " +
        fields[167778539]);
    if (scripted("tpcall") < 0) return -1;
    const auto values = script();
    if (const auto wait = values.find("wait"); wait != values.end()) {
        if (sleep(static_cast<unsigned>(std::atoi(wait->second.c_str()))) != 0) {
            tperrno_value = 15;
            return -1;
        }
    }
    const auto it = values.find("state." + fields[167778539]);
    if (it != values.end()) fields[167778174] = it->second;
    *odata = idata;
    *olen = 0;
    return 0;
}

__attribute__((visibility("default"))) int tpterm(void) {
    return scripted("tpterm");
}

__attribute__((visibility("default"))) char* tpstrerror(int) {
    static char text[] = "stand-in error";
    return text;
}
}
