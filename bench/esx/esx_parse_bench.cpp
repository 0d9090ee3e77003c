// The vSphere client's reply path on a large lookup reply: a RetrieveProperties answer with
// the six lookup properties of N VMs (default 2,000), read as a lookup reads it (parse,
// XPath, object contents, each VM's identity and power state), against
// `xmllint --xpath` selecting the same result on the same file. Time per read, and the
// peak memory of a process that does one read, against the same process doing none.
//   esx_parse_bench [vms] [rounds] [--cycles N]
// With --cycles it only repeats the read N times; esx_cycle_bench is the same program on
// the plain heap, for valgrind: the heap in use at the end must not depend on N.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <libxml/xmlmemory.h>

#include <new>

#include "esx_client.h"

namespace {

// Bytes in use by the client and libxml2, and their peak: both allocators count through
// a size header.
size_t g_in_use = 0, g_peak = 0;
#ifndef ESX_BENCH_PLAIN_HEAP
constexpr size_t kHead = 16;

void* counted_malloc(size_t n) {
    auto* p = static_cast<char*>(std::malloc(n + kHead));
    if (p == nullptr) return nullptr;
    std::memcpy(p, &n, sizeof n);
    g_in_use += n;
    g_peak = std::max(g_peak, g_in_use);
    return p + kHead;
}
void counted_free(void* q) {
    if (q == nullptr) return;
    char* p = static_cast<char*>(q) - kHead;
    size_t n;
    std::memcpy(&n, p, sizeof n);
    g_in_use -= n;
    std::free(p);
}
void* counted_realloc(void* q, size_t n) {
    if (q == nullptr) return counted_malloc(n);
    void* r = counted_malloc(n);
    if (r == nullptr) return nullptr;
    size_t old;
    std::memcpy(&old, static_cast<char*>(q) - kHead, sizeof old);
    std::memcpy(r, q, std::min(old, n));
    counted_free(q);
    return r;
}
char* counted_strdup(const char* s) {
    const size_t n = std::strlen(s) + 1;
    auto* r = static_cast<char*>(counted_malloc(n));
    if (r) std::memcpy(r, s, n);
    return r;
}
#endif

const char* kPath = "/soapenv:Envelope/soapenv:Body/vim:RetrievePropertiesResponse/vim:returnval";

std::string reply(int vms) {
    std::ostringstream s;
    s << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<soapenv:Envelope "
         "xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" "
         "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
         "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\"><soapenv:Body>"
         "<RetrievePropertiesResponse xmlns=\"urn:vim25\">";
    for (int i = 1; i <= vms; ++i) {
        char uuid[40];
        std::snprintf(uuid, sizeof uuid, "421a2b3c-4d5e-6f70-8192-%012x", i);
        s << "<returnval><obj type=\"VirtualMachine\">vm-" << i << "</obj>"
          << "<propSet><name>name</name><val xsi:type=\"xsd:string\">vm" << i << "</val></propSet>"
          << "<propSet><name>runtime.host</name><val type=\"HostSystem\" "
             "xsi:type=\"ManagedObjectReference\">host-"
          << (i % 16) << "</val></propSet>"
          << "<propSet><name>runtime.powerState</name><val "
             "xsi:type=\"VirtualMachinePowerState\">"
          << (i % 2 ? "poweredOn" : "poweredOff") << "</val></propSet>"
          << "<propSet><name>summary.config.uuid</name><val xsi:type=\"xsd:string\">" << uuid
          << "</val></propSet>"
          << "<propSet><name>summary.config.vmPathName</name><val xsi:type=\"xsd:string\">[ds1] vm"
          << i << "/vm" << i << ".vmx</val></propSet></returnval>";
    }
    s << "</RetrievePropertiesResponse></soapenv:Body></soapenv:Envelope>";
    return s.str();
}

// One read as the lookup does it; the number of VMs whose identity was read.
int read_once(const std::string& body) {
    esx::ResponsePtr r;
    if (esx::esx_Response_Read(200, body, kPath, r) != 0) return -1;
    std::vector<esx::ObjectContent> list;
    if (esx::deserialize_list(*r, [&](xmlNodePtr first) {
            return esx::ObjectContent_DeserializeList(r->document, first, list);
        }) != 0)
        return -1;
    int n = 0;
    for (const esx::ObjectContent& vm : list) {
        int id = 0, state = 0;
        std::string name, path, host;
        esx::Uuid uuid{};
        if (esx::esx_GetVirtualMachineIdentity(vm, &id, &name, &uuid, &path, &host) == 0 &&
            esx::esx_GetVirtualMachinePowerState(vm, state) == 0)
            ++n;
    }
    return n;
}

// Peak bytes in use above the start of one read.
size_t read_peak(const std::string& body) {
    g_peak = g_in_use;
    const size_t before = g_in_use;
    read_once(body);
    return g_peak - before;
}

struct Run {
    double ms;
    long maxrss_kib;
};

Run xmllint_run(const char* file) {
    const auto t0 = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        if (!freopen("/dev/null", "w", stdout)) _exit(127);
        execlp("xmllint", "xmllint", "--xpath",
               "/*[local-name()='Envelope']/*[local-name()='Body']/"
               "*[local-name()='RetrievePropertiesResponse']/*[local-name()='returnval']",
               file, static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    rusage ru{};
    wait4(pid, &status, 0, &ru);
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {-1, -1};
    return {ms, ru.ru_maxrss};
}

// xmllint is started by a small process forked before anything big is allocated: a
// child's peak memory counts the pages of the process it was forked from.
struct Launcher {
    int to = -1, from = -1;
    pid_t pid = -1;
    void start() {
        int a[2], b[2];
        if (pipe(a) != 0 || pipe(b) != 0) return;
        pid = fork();
        if (pid == 0) {
            close(a[1]);
            close(b[0]);
            char file[256];
            while (read(a[0], file, sizeof file) == static_cast<ssize_t>(sizeof file)) {
                const Run r = xmllint_run(file);
                if (write(b[1], &r, sizeof r) != static_cast<ssize_t>(sizeof r)) break;
            }
            _exit(0);
        }
        close(a[0]);
        close(b[1]);
        to = a[1];
        from = b[0];
    }
    Run run(const char* path) {
        char file[256] = {};
        std::snprintf(file, sizeof file, "%s", path);
        Run r{-1, -1};
        if (write(to, file, sizeof file) != static_cast<ssize_t>(sizeof file) ||
            read(from, &r, sizeof r) != static_cast<ssize_t>(sizeof r))
            return {-1, -1};
        return r;
    }
    void stop() {
        close(to);
        close(from);
        waitpid(pid, nullptr, 0);
    }
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

#ifndef ESX_BENCH_PLAIN_HEAP
void* operator new(size_t n) {
    void* p = counted_malloc(n);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
void operator delete(void* p) noexcept {
    counted_free(p);
}
void operator delete(void* p, size_t) noexcept {
    counted_free(p);
}
#endif

int main(int argc, char** argv) {
#ifndef ESX_BENCH_PLAIN_HEAP
    xmlMemSetup(counted_free, counted_malloc, counted_realloc, counted_strdup);
#endif
    int vms = 2000, rounds = 20, cycles = -1;
    std::vector<int> pos;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--cycles") == 0 && i + 1 < argc)
            cycles = std::atoi(argv[++i]);
        else
            pos.push_back(std::atoi(argv[i]));
    }
    if (pos.size() > 0) vms = pos[0];
    if (pos.size() > 1) rounds = pos[1];
    Launcher lint;
    if (cycles < 0) lint.start();
    const std::string body = reply(vms);
    if (cycles >= 0) {
        for (int i = 0; i < cycles; ++i)
            if (read_once(body) != vms) return 1;
        return 0;
    }
    char file[] = "/tmp/esx_parse_bench_XXXXXX";
    const int fd = mkstemp(file);
    if (fd < 0 || write(fd, body.data(), body.size()) != static_cast<ssize_t>(body.size()))
        return 1;
    close(fd);
    std::vector<double> ours, theirs;
    long lint_rss = 0;
    for (int i = 0; i < rounds; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        if (read_once(body) != vms) return 1;
        ours.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                .count());
        const Run r = lint.run(file);
        if (r.ms < 0) {
            std::fprintf(stderr, "xmllint failed\n");
            return 1;
        }
        theirs.push_back(r.ms);
        lint_rss = std::max(lint_rss, r.maxrss_kib);
    }
    const size_t peak = read_peak(body);
    std::printf("reply: %d VMs, %zu bytes, %d rounds\n", vms, body.size(), rounds);
    std::printf("client read (parse, XPath, contents, identity, state): median %.1f ms, min %.1f\n",
                median(ours), *std::min_element(ours.begin(), ours.end()));
    std::printf("xmllint --xpath (process, same result):             median %.1f ms, min %.1f\n",
                median(theirs), *std::min_element(theirs.begin(), theirs.end()));
    std::printf("client read, peak heap in use during the read: %zu KiB\n", peak / 1024);
    std::printf("xmllint, peak resident memory of the process: %ld KiB\n", lint_rss);
    lint.stop();
    unlink(file);
    return 0;
}
