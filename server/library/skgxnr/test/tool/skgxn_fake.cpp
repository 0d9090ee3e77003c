// skgxn-fake: plays the outside clusterware. It loads the provider library from the path
// given, runs one call per argument ("qtsz 2", "reg G -1 abcd -", ...) and prints one line
// per call with the result and the error record, plus one "trace" line per line the
// library traces through the callback. "waitfile PATH" holds it (a registration stays)
// until PATH exists; "pid" prints the process id the library records; "nest" makes the
// next trace callback call the library again. For the bench, "timed" appends each later
// call's time in microseconds ("us=N"), and "apiset GROUP SVID MID N" sends the record a
// registration sends to this server's control daemon, N times through the API client
// alone, and prints each round trip's time.
#include <dlfcn.h>
#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "moxapi.h"
#include "skgxn.h"

namespace {

using Clock = std::chrono::steady_clock;

// Each FAKE_FN line becomes a null pointer member typed from the declaration in skgxn.h. Because
// decltype never evaluates its operand, the program needs no link against the library. A call
// added here must also be bound in main under the same name.
struct Api {
#define FAKE_FN(name) decltype(&::name) name = nullptr;
    // clang-format off
    FAKE_FN(skgxnqtsz) FAKE_FN(skgxnqat) FAKE_FN(skgxncin) FAKE_FN(skgxncdel)
    FAKE_FN(skgxntrace) FAKE_FN(skgxnever) FAKE_FN(skgxnqgrp) FAKE_FN(skgxnpbdata)
    FAKE_FN(skgxnreg) FAKE_FN(skgxndrg) FAKE_FN(skgxnpstat) FAKE_FN(skgxnprdata)
    FAKE_FN(skgxnqcnum) FAKE_FN(skgxnqname) FAKE_FN(skgxnqanum) FAKE_FN(skgxnqvnds)
    // clang-format on
#undef FAKE_FN
};

Api api;
// One context serves the whole run, so the order of the arguments matters: "cin" has to come
// before the calls that need an initialised context.
skgxncx ctx;
skgcb callbacks;
// Filled by "reg" and then used by "drg", "pstat" and "prdata". A second "reg" writes over it, so
// only the latest registration can be reached afterwards.
skgxnghdl hdl;

bool nest = false;  // the next trace callback raises a trace of its own
bool timed = false;
// Set on entry to run and read in report, so us=N also covers parsing the arguments and building
// the extra text, not the library call alone.
Clock::time_point call_start;
std::string library_path;

void trace(skgcbctx*, const char* format, ...) {
    if (nest) {
        // Cleared before the inner call: a trace raised by that call comes back here and must
        // print normally instead of recursing without end.
        nest = false;
        slos inner;
        // Runs on the same context while the outer call is still inside the library. Its result is
        // discarded; only the re-entry matters.
        api.skgxnqat(&inner, &ctx, skgxnatrMGS, nullptr, 0);
    }
    char line[512];
    va_list args;
    va_start(args, format);
    // Cuts a longer message to 511 characters plus the terminator.
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    size_t n = strlen(line);
    while (n > 0 && line[n - 1] == '\n') line[--n] = '\0';
    // Not flushed here. The line goes out with report's flush, ahead of the result line of the
    // call that raised it.
    printf("trace %s\n", line);
}

// Bounded by cap because a record's text may fill its array without a terminator. A field the
// library left alone still holds run's 0x55 filler and shows as a row of "U".
std::string field(const oratext* text, size_t cap) {
    return std::string(reinterpret_cast<const char*>(text),
                       strnlen(reinterpret_cast<const char*>(text), cap));
}

void report(const char* name, long ret, const slos& e, std::string extra = "") {
    if (timed) {
        extra += " us=" + std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(
                                             Clock::now() - call_start)
                                             .count());
    }
    // The library clears only the category of a record it does not fill.
    if (e.category_slos == 0) {
        printf("%s ret=%ld cat=0%s\n", name, ret, extra.c_str());
    } else {
        printf("%s ret=%ld cat=%d dep=%d op=\"%s\" loc=\"%s\"%s\n", name, ret, e.category_slos,
               e.depinfo_slos, field(e.opname_slos, sizeof e.opname_slos).c_str(),
               field(e.location_slos, sizeof e.location_slos).c_str(), extra.c_str());
    }
    // Into a pipe stdout is block buffered, so without the flush a reader would not see this
    // result while a later "waitfile" holds the process.
    fflush(stdout);
}

std::string hex(const void* data, size_t n) {
    std::string out;
    char b[4];
    for (size_t i = 0; i < n; ++i) {
        // The unsigned cast matters: a plain signed char 0xee would widen to ffffffee, and the
        // four-byte buffer would cut that to "fff" instead of "ee".
        snprintf(b, sizeof b, "%02x", static_cast<const unsigned char*>(data)[i]);
        out += b;
    }
    return out;
}

// Runs of spaces count as one and there is no quoting, so an empty word cannot be written. That is
// why "reg" takes "-" for absent data.
std::vector<std::string> words(const char* arg) {
    std::vector<std::string> out;
    std::string cur;
    // The loop has no end condition because the terminator must first push the last word and only
    // then break.
    for (const char* p = arg;; ++p) {
        if (*p == ' ' || *p == '\0') {
            if (!cur.empty()) out.push_back(cur);
            cur.clear();
            if (*p == '\0') break;
        } else {
            cur += *p;
        }
    }
    return out;
}

long num(const std::string& s) {
    // Base 0 accepts 0x10 as 16 and 010 as 8. Empty or non-numeric text gives 0, so an omitted
    // number counts as 0.
    return strtol(s.c_str(), nullptr, 0);
}

// The pointer is into the string's own buffer. With a temporary such as arg(1) it lasts until the
// end of the full call expression, so pass it directly and never store it.
const text* txt(const std::string& s) {
    return reinterpret_cast<const text*>(s.c_str());
}

// The API client the provider library binds, from the folder the library came from.
bool apiset(const std::string& group, int svid, int mid, int rounds) {
    // "/a/b/x.so" gives "/a/b/". Without a slash, npos + 1 wraps to 0, the folder is empty, and
    // dlopen searches the loader's usual places for the bare name.
    const std::string dir = library_path.substr(0, library_path.rfind('/') + 1);
    void* lib = dlopen((dir + "libmoxapicl.so.1.0").c_str(), RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
        fprintf(stderr, "dlopen: %s\n", dlerror());
        return false;
    }
    using Init = int (*)(const char*);
    using Set = int (*)(const char*, const MOX_OCW_MINFO*, uint32_t);
    auto init = reinterpret_cast<Init>(dlsym(lib, "apicl_init"));
    auto term = reinterpret_cast<Init>(dlsym(lib, "apicl_term"));
    auto set = reinterpret_cast<Set>(dlsym(lib, "apiclw_ocwminfo_set"));
    if (init == nullptr || term == nullptr || set == nullptr) return false;
    char host[256] = {};
    // One byte is held back from the zeroed array, so a host name that gets cut is still
    // terminated.
    gethostname(host, sizeof host - 1);
    MOX_OCW_MINFO info{};
    snprintf(info.grpname, sizeof info.grpname, "%s", group.c_str());
    info.svid = svid;
    info.mid = mid;
    std::string times;
    for (int i = 0; i < rounds; ++i) {
        const Clock::time_point t0 = Clock::now();
        // Every round opens and closes the client anew, so each time covers init, set and term
        // together.
        int r = init("skgxnr");
        if (r == 0) r = set(host, &info, 0);
        // Called even when init or set failed; r keeps the earlier result.
        term("skgxnr");
        const long us =
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count();
        if (r != 0) {
            printf("apiset ret=%d\n", r);
            // A refused call is a printed result, not a failure of the tool, so the remaining
            // arguments still run. The times gathered so far are not printed.
            return true;
        }
        times += (i ? "," : "") + std::to_string(us);
    }
    printf("apiset ret=0 us=%s\n", times.c_str());
    fflush(stdout);
    return true;
}

// Returns false only for an unknown word or when apiset cannot load or bind its client; an error
// from the library is just reported. The list must not be empty, since w[0] is read at once.
bool run(const std::vector<std::string>& w) {
    slos e;
    memset(&e, 0x55, sizeof e);  // the library must clear what it reports on
    const std::string& cmd = w[0];
    // A missing argument reads as an empty string, which num turns into 0.
    auto arg = [&](size_t i) { return i < w.size() ? w[i] : std::string(); };
    call_start = Clock::now();
    if (cmd == "ever") {
        skgxnvers cv{int(num(arg(1))), int(num(arg(2)))}, ov{-1, -1};
        text vend[64];
        // The "#" filler makes visible what the library wrote. With size 8, next= prints vend[8],
        // which is 23 as long as nothing was written past the size.
        memset(vend, '#', sizeof vend);
        const size_t size = size_t(num(arg(3)));
        const boolean r = api.skgxnever(&e, &cv, &ov, vend, size, nullptr, 0);
        const size_t shown = strnlen(reinterpret_cast<char*>(vend), size < 63 ? size : 63);
        report("ever", r, e,
               " vers=" + std::to_string(ov.major_skgxnvers) + "." +
                   std::to_string(ov.minor_skgxnvers) + " vend=\"" +
                   std::string(reinterpret_cast<char*>(vend), shown) +
                   "\" next=" + hex(vend + (size < 12 ? size : 12), 1));
    } else if (cmd == "qtsz") {
        // The call sits inside report's argument list; e is passed by reference, so report reads
        // it after the library has filled it.
        report("qtsz", long(api.skgxnqtsz(&e, skgxntp(num(arg(1))), nullptr, 0)), e);
    } else if (cmd == "qat") {
        const long r = api.skgxnqat(&e, &ctx, skgxnatr(num(arg(1))), nullptr, 0);
        report("qat", r, e);
    } else if (cmd == "cin") {
        callbacks.trace_skgcb = trace;
        const long r = api.skgxncin(&e, &ctx, &callbacks, nullptr, nullptr, 0);
        // The state is read in a statement after the call, so it shows what the call left in the
        // context.
        report("cin", r, e, " state=" + std::to_string(ctx.state_skgxncx));
    } else if (cmd == "cdel") {
        const long r = api.skgxncdel(&e, &ctx, nullptr, 0);
        report("cdel", r, e, " state=" + std::to_string(ctx.state_skgxncx));
    } else if (cmd == "trace") {
        const long r = api.skgxntrace(&e, &ctx, nullptr, ub4(num(arg(1))));
        report("trace", r, e, " mask=" + std::to_string(ctx.tevnt_skgxncx));
    } else if (cmd == "qcnum") {
        // An output the library never writes prints as 99; the len and count values below start
        // the same way.
        ub4 n = 99;
        const long r = api.skgxnqcnum(&e, &ctx, &n, nullptr, 0);
        report("qcnum", r, e, " num=" + std::to_string(n));
    } else if (cmd == "qvnds") {
        ub4 v[64];
        memset(v, 0xff, sizeof v);
        size_t count = 99;
        const size_t size = size_t(num(arg(1)));
        const boolean r = api.skgxnqvnds(&e, &ctx, v, size, &count, nullptr, 0);
        std::string nodes;
        // Prints as many entries as were asked for, not as many as count says. With size 4 and two
        // nodes written, the last two show the 0xff filler, 4294967295.
        for (size_t i = 0; i < size && i < 64; ++i) nodes += (i ? "," : "") + std::to_string(v[i]);
        report("qvnds", r, e, " count=" + std::to_string(count) + " nodes=" + nodes);
    } else if (cmd == "qname") {
        text name[301];
        memset(name, '#', sizeof name - 1);
        // Ends the filler, so that strcspn stops inside the array even when no "#" is left.
        name[sizeof name - 1] = 0;
        size_t len = 99;
        const bool null = arg(2) == "null";
        const size_t size = null ? 0 : size_t(num(arg(2)));
        const boolean r = api.skgxnqname(&e, &ctx, ub4(num(arg(1))), null ? nullptr : name, size,
                                         &len, nullptr, 0);
        // Index of the first byte beyond the caller's size, at most 299. Size 5 gives end 5: up to
        // five characters are shown and next= prints name[5].
        const size_t end = size < sizeof name - 1 ? size : sizeof name - 2;
        const std::string shown(reinterpret_cast<char*>(name),
                                strcspn(reinterpret_cast<char*>(name), "#"));
        report("qname", r, e,
               " len=" + std::to_string(len) + " name=\"" + shown.substr(0, end) +
                   "\" next=" + hex(name + end, 1));
    } else if (cmd == "qanum") {
        ub4 n = 99;
        const long r = api.skgxnqanum(&e, &ctx, txt(arg(1)), &n, nullptr, 0);
        report("qanum", r, e, " num=" + std::to_string(n));
    } else if (cmd == "qgrp") {
        ub1 bits[8];
        // The map points straight at this array, so an untouched map prints as eeeeeeee.
        memset(bits, 0xee, sizeof bits);
        skgxnmap map{bits};
        const long r = api.skgxnqgrp(&e, &ctx, txt(arg(1)), &map, nullptr, 0);
        report("qgrp", r, e, " map=" + hex(bits, 4));
    } else if (cmd == "pbdata" || cmd == "prdata") {
        ub1 data[300] = {};
        size_t len = 99;
        const bool pub = cmd == "pbdata";
        // "pbdata" takes group, member and size, while "prdata" takes member and size and goes
        // through the registered handle.
        const size_t size = size_t(num(arg(pub ? 3 : 2)));
        const ub4 memno = ub4(num(arg(pub ? 2 : 1)));
        const boolean r =
            pub ? api.skgxnpbdata(&e, &ctx, txt(arg(1)), memno, data, size, &len, nullptr, 0)
                : api.skgxnprdata(&e, &hdl, memno, data, size, &len, nullptr, 0);
        // Bytes are shown only for a result of 1 and a length below 300, so a failed call or an
        // oversized length never drives hex past the array.
        report(cmd.c_str(), r, e,
               " len=" + std::to_string(len) + " data=" + hex(data, r == 1 && len < 300 ? len : 0));
    } else if (cmd == "reg") {
        // Passed by address and printed afterwards as a signed number, so -1 goes in as 4294967295
        // and reads as -1 again if it is left unchanged.
        ub4 memnum = ub4(num(arg(2)));
        // Named copies, because the call receives pointers into them. "abcd" is passed with length
        // 4, without its terminator, and "-" as a null pointer with length 0.
        const std::string pub = arg(3), pri = arg(4);
        const ub4 flags = ub4(num(arg(5)));
        sb4 gsize = sb4(num(arg(6)));
        const boolean r =
            api.skgxnreg(&e, &ctx, txt(arg(1)), &memnum,
                         pri == "-" ? nullptr : reinterpret_cast<const ub1*>(pri.data()),
                         pri == "-" ? 0 : pri.size(),
                         pub == "-" ? nullptr : reinterpret_cast<const ub1*>(pub.data()),
                         pub == "-" ? 0 : pub.size(), &hdl, &gsize, flags);
        report("reg", r, e,
               " memnum=" + std::to_string(int(memnum)) +
                   " flags=" + std::to_string(hdl.flags_skgxnghdl) + " hname=\"" +
                   field(hdl.grpname_skgxnghdl, sizeof hdl.grpname_skgxnghdl) + "\"");
    } else if (cmd == "drg") {
        const long r = api.skgxndrg(&e, &hdl, nullptr, 0);
        report("drg", r, e);
    } else if (cmd == "pstat") {
        ub1 bits[8];
        memset(bits, 0xee, sizeof bits);
        skgxnmap map{bits};
        const long r = api.skgxnpstat(&e, &hdl, &map, sb4(num(arg(1))), nullptr, 0);
        report("pstat", r, e, " map=" + hex(bits, 4));
    } else if (cmd == "nest") {
        // Stays armed until some later call traces, and prints no line itself.
        nest = true;
    } else if (cmd == "timed") {
        timed = true;
    } else if (cmd == "apiset") {
        return apiset(arg(1), int(num(arg(2))), int(num(arg(3))), int(num(arg(4))));
    } else if (cmd == "pid") {
        printf("pid %d\n", int(getpid()));
        fflush(stdout);
    } else if (cmd == "waitfile") {
        // Printed and flushed before the wait, so the driver knows that all earlier calls are
        // done.
        printf("waiting\n");
        fflush(stdout);
        while (access(arg(1).c_str(), F_OK) != 0) usleep(20 * 1000);
    } else {
        fprintf(stderr, "unknown call %s\n", cmd.c_str());
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: skgxn-fake LIBRARY CALL...\n");
        return 2;
    }
    library_path = argv[1];
    // RTLD_NOW resolves the library's functions at load, so a missing dependency fails here and
    // not in the middle of a call.
    void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
        fprintf(stderr, "dlopen: %s\n", dlerror());
        return 2;
    }
#define FAKE_BIND(name) api.name = reinterpret_cast<decltype(api.name)>(dlsym(lib, #name));
    // clang-format off
    FAKE_BIND(skgxnqtsz) FAKE_BIND(skgxnqat) FAKE_BIND(skgxncin) FAKE_BIND(skgxncdel)
    FAKE_BIND(skgxntrace) FAKE_BIND(skgxnever) FAKE_BIND(skgxnqgrp) FAKE_BIND(skgxnpbdata)
    FAKE_BIND(skgxnreg) FAKE_BIND(skgxndrg) FAKE_BIND(skgxnpstat) FAKE_BIND(skgxnprdata)
    FAKE_BIND(skgxnqcnum) FAKE_BIND(skgxnqname) FAKE_BIND(skgxnqanum) FAKE_BIND(skgxnqvnds)
    // clang-format on
#undef FAKE_BIND
                    for (int i = 2; i < argc; ++i) {
        const std::vector<std::string> w = words(argv[i]);
        // A blank argument is skipped because run needs a first word. The first false ends the
        // program, and later arguments do not run.
        if (!w.empty() && !run(w)) return 2;
    }
    // Exit status 0 means each call could be run, not that it succeeded; success is read from the
    // printed lines.
    return 0;
}
