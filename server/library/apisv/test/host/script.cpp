#include "script.h"

#include "cs_child.h"

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>

#include "moxapi.h"
#include "records.h"

namespace {

std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    std::string cur;
    std::istringstream in(s);
    while (std::getline(in, cur, sep)) out.push_back(cur);
    return out;
}

struct Out {
    std::vector<uint8_t> b;
    void u32(uint32_t v) {
        uint8_t t[4];
        std::memcpy(t, &v, 4);
        b.insert(b.end(), t, t + 4);
    }
    void name(const std::string& n, int32_t priority = 0) {
        MOX_NAME rec{};
        std::snprintf(rec.name, sizeof(rec.name), "%s", n.c_str());
        rec.priority = priority;
        auto* p = reinterpret_cast<uint8_t*>(&rec);
        b.insert(b.end(), p, p + sizeof(rec));
    }
};

uint32_t num(const std::string& s) {
    return static_cast<uint32_t>(std::strtoul(s.c_str(), nullptr, 0));
}

// SRV:STATE[:STATE2] rows.
void rows(Out& o, const std::vector<std::string>& args, size_t from, bool two) {
    o.u32(static_cast<uint32_t>(args.size() - from));
    for (size_t i = from; i < args.size(); ++i) {
        auto f = split(args[i], ':');
        o.name(f[0]);
        o.u32(f.size() > 1 ? num(f[1]) : 0);
        if (two) o.u32(f.size() > 2 ? num(f[2]) : 0);
    }
}

}  // namespace

std::string ApiScript::load(const std::string& text) {
    std::vector<Rule> rules;
    std::istringstream in(text);
    std::string line;
    int lineno = 0;
    while (std::getline(in, line)) {
        ++lineno;
        if (auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
        std::istringstream words(line);
        std::vector<std::string> w;
        for (std::string t; words >> t;) w.push_back(t);
        if (w.empty()) continue;
        if (w.size() < 2) return "line " + std::to_string(lineno) + ": CODE RESULT expected";
        Rule r;
        r.code = static_cast<int>(num(w[0]));
        r.result = static_cast<int>(num(w[1]));
        size_t i = 2;
        for (; i < w.size(); ++i) {
            if (w[i].rfind("name=", 0) == 0) {
                r.name = w[i].substr(5);
                r.has_name = true;
            } else if (w[i].rfind("at=", 0) == 0) {
                r.name_at = static_cast<int>(num(w[i].substr(3)));
            } else if (w[i].rfind("delay=", 0) == 0) {
                r.delay_ms = static_cast<int>(num(w[i].substr(6)));
            } else {
                break;
            }
        }
        if (i < w.size()) {
            r.kind = w[i];
            r.args.assign(w.begin() + static_cast<long>(i) + 1, w.end());
        }
        static const char* kinds[] = {"none",       "names",   "results",    "srvstat",
                                      "srvstat_ex", "objstat", "monstat_ex", "icstat",
                                      "npstat",     "int",     "zeros",      "count",
                                      "echo",       "run",     "hex",        "rec"};
        bool known = false;
        for (const char* k : kinds) known = known || r.kind == k;
        if (!known) return "line " + std::to_string(lineno) + ": unknown output kind " + r.kind;
        if (r.kind == "hex") {
            size_t digits = 0;
            for (const std::string& part : r.args) {
                digits += part.size();
                for (char ch : part)
                    if (std::isxdigit(static_cast<unsigned char>(ch)) == 0)
                        return "line " + std::to_string(lineno) + ": not a hex digit";
            }
            if (digits % 2 != 0) return "line " + std::to_string(lineno) + ": odd hex digits";
        }
        if (r.kind == "rec") {
            if (std::string err = build_records(r.args, &r.bytes); !err.empty())
                return "line " + std::to_string(lineno) + ": " + err;
        }
        rules.push_back(r);
    }
    std::lock_guard lk(mu_);
    rules_ = std::move(rules);
    counts_.clear();
    return {};
}

// The "run" kind: the program of the argument vector runs to its end (at most 30 s) before
// the call is answered, with no output.
static void run_before_answer(const std::vector<std::string>& argv) {
    if (argv.empty()) return;
    cs::ChildSpec spec;
    spec.path = argv[0];
    spec.argv = argv;
    cs::run_child(spec, std::chrono::seconds(30));
}

int ApiScript::calls(int code) {
    std::lock_guard lk(mu_);
    return counts_[code];
}

int ApiScript::call(int code, void* in, int insize, void** out, int* outsize) {
    std::string name;
    if (in != nullptr && insize > 0)
        name.assign(static_cast<const char*>(in),
                    strnlen(static_cast<const char*>(in), std::min(insize, 256)));
    Rule rule;
    bool found = false;
    {
        std::lock_guard lk(mu_);
        ++counts_[code];
        if (!log_.empty()) {
            if (FILE* f = std::fopen(log_.c_str(), "a")) {
                // The input in hex lets tests read every field, options included.
                std::string hex;
                const auto* bytes = static_cast<const unsigned char*>(in);
                for (int i = 0; bytes != nullptr && i < insize; ++i) {
                    static const char digits[] = "0123456789abcdef";
                    hex += digits[bytes[i] >> 4];
                    hex += digits[bytes[i] & 15];
                }
                std::fprintf(f, "%d %d %s %s\n", code, insize, name.empty() ? "-" : name.c_str(),
                             hex.empty() ? "-" : hex.c_str());
                std::fclose(f);
            }
        }
        auto name_of = [&](int at) {
            if (at == 0) return name;
            if (in == nullptr || at < 0 || at >= insize) return std::string();
            const char* p = static_cast<const char*>(in) + at;
            return std::string(p, strnlen(p, std::min(insize - at, 256)));
        };
        for (const Rule& r : rules_) {
            if (r.code == code && (!r.has_name || r.name == name_of(r.name_at))) {
                rule = r;
                found = true;
                break;
            }
        }
    }
    if (!found) return 0x8000010;
    if (rule.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(rule.delay_ms));

    if (rule.kind == "run") run_before_answer(rule.args);
    Out o;
    const auto& a = rule.args;
    if (rule.kind == "names") {
        o.u32(static_cast<uint32_t>(a.size()));
        for (size_t i = 0; i < a.size(); ++i) o.name(a[i], static_cast<int32_t>(i));
    } else if (rule.kind == "results") {
        o.u32(static_cast<uint32_t>(a.size()));
        for (const std::string& s : a) {
            auto f = split(s, ':');
            MOX_RESULT r{};
            std::snprintf(r.name, sizeof(r.name), "%s", f[0].c_str());
            r.result = f.size() > 1 ? static_cast<int32_t>(num(f[1])) : 0;
            r.status = f.size() > 2 ? static_cast<int32_t>(num(f[2])) : 0;
            auto* p = reinterpret_cast<uint8_t*>(&r);
            o.b.insert(o.b.end(), p, p + sizeof(r));
        }
    } else if (rule.kind == "srvstat") {
        rows(o, a, 0, false);
    } else if (rule.kind == "srvstat_ex") {
        rows(o, a, 0, true);
    } else if (rule.kind == "objstat" && !a.empty()) {
        o.name(a[0]);
        rows(o, a, 1, false);
    } else if (rule.kind == "monstat_ex" && a.size() >= 2) {
        o.name(a[0]);
        o.u32(static_cast<uint32_t>(a.size() - 2));
        o.u32(num(a[1]));
        Out r;
        rows(r, a, 2, false);
        o.b.insert(o.b.end(), r.b.begin() + 4, r.b.end());
    } else if ((rule.kind == "icstat" || rule.kind == "npstat") && a.size() >= 2) {
        if (rule.kind == "npstat") {
            o.u32(0);
            o.u32(0);
        }
        o.name(a[0]);
        o.u32(num(a[1]));
        rows(o, a, 2, false);
    } else if (rule.kind == "int" && !a.empty()) {
        o.u32(num(a[0]));
    } else if (rule.kind == "zeros" && !a.empty()) {
        o.b.assign(num(a[0]), 0);
    } else if (rule.kind == "count" && a.size() >= 2) {
        o.u32(num(a[1]));
        o.b.resize(4 + static_cast<size_t>(num(a[0])) * num(a[1]), 0);
    } else if (rule.kind == "hex") {
        std::string digits;
        for (const std::string& part : a) digits += part;
        for (size_t i = 0; i + 1 < digits.size(); i += 2)
            o.b.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    } else if (rule.kind == "rec") {
        o.b = rule.bytes;
    } else if (rule.kind == "echo" && in != nullptr && insize > 0) {
        o.b.assign(static_cast<uint8_t*>(in), static_cast<uint8_t*>(in) + insize);
    }
    if (!o.b.empty()) {
        *out = std::malloc(o.b.size());
        if (*out == nullptr) return 0x8000011;
        std::memcpy(*out, o.b.data(), o.b.size());
        *outsize = static_cast<int>(o.b.size());
    }
    return rule.result;
}

ApiScript& api_script() {
    static ApiScript s;
    return s;
}

extern "C" int api_script_callback(int code, void* in, int insize, void** out, int* outsize) {
    return api_script().call(code, in, insize, out, outsize);
}
