// The system commands of the driver loading, run without a shell: the configured command
// word is the program, the template's words follow with the values filled in. The logging
// runner logs every output line (error output merged) at level 1; the plain runner leaves
// the output where the monitor's own goes. Both give 0 for exit status 0, else 99.
#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "cs_run.h"
#include "userw.h"

bool (*userw_command_allowed)(const std::string& program) = nullptr;

namespace {

constexpr std::chrono::seconds kCommandTime{60};

std::string text_of(const std::vector<std::string>& words) {
    std::string out;
    for (const std::string& w : words) {
        if (!out.empty()) out += ' ';
        out += w;
    }
    return out;
}

cs::ChildSpec spec_of(const std::vector<std::string>& words) {
    cs::ChildSpec spec;
    spec.path = cs::find_program(words[0]).value_or(words[0]);
    spec.argv = words;
    spec.own_process_group = true;
    return spec;
}

}  // namespace

bool userw_may_run(const std::vector<std::string>& words) {
    if (words.empty()) return false;
    return userw_command_allowed == nullptr ||
           userw_command_allowed(cs::find_program(words[0]).value_or(words[0]));
}

int userw_exec_cmd(const std::vector<std::string>& words) {
    const std::string text = text_of(words);
    UTR(4, "userw_exec_cmd(%s)  ENTRY...", text.c_str());
    UTR(8, "popen(%s, r)...", text.c_str());
    int ret = 0;
    if (!userw_may_run(words)) {
        UTR(1, "popen(%s, r) failed. (errno=%d)", text.c_str(), EPERM);
        ret = 99;
    } else {
        cs::RunIo io;
        io.merged = true;
        io.on_line = [](cs::RunStream, std::string_view line) {
            std::string shown(line);
            for (char& c : shown)
                if (c == '%') c = '#';
            UTR(1, "%s", shown.c_str());
        };
        const cs::PipedRun run = cs::run_piped(spec_of(words), kCommandTime, io);
        const cs::ChildResult& r = run.result;
        if (r.end == cs::ChildEnd::not_started) {
            UTR(1, "popen(%s, r) failed. (errno=%d)", text.c_str(), r.value);
            ret = 99;
        } else if (r.end != cs::ChildEnd::exited) {
            UTR(1, "Command(%s) failed. (ret=%d)", text.c_str(), r.wait_status);
            ret = 99;
        } else if (r.value != 0) {
            UTR(1, "Command(%s) failed. (ret=%d,cmd=%d)", text.c_str(), r.wait_status, r.value);
            ret = 99;
        } else {
            UTR(8, "Command(%s) succeeded.", text.c_str());
        }
    }
    UTR(4, "return(%d)", ret);
    return ret;
}

int userw_exec_nologcmd(const std::vector<std::string>& words) {
    const std::string text = text_of(words);
    UTR(4, "userw_exec_nologcmd(%s)  ENTRY...", text.c_str());
    UTR(8, "system(%s, r)...", text.c_str());
    int ret = 0;
    if (!userw_may_run(words)) {
        UTR(1, "cmd %s failed.", text.c_str());
        ret = 99;
    } else {
        cs::RunIo io;
        io.keep_output = true;
        const cs::ChildResult r = cs::run_piped(spec_of(words), kCommandTime, io).result;
        if (r.end != cs::ChildEnd::exited) {
            UTR(1, "cmd %s failed.", text.c_str());
            ret = 99;
        } else if (r.value != 0) {
            UTR(1, "cmd %s failed (ret=%d).", text.c_str(), r.value);
            ret = 99;
        } else {
            UTR(4, "%s is success.", text.c_str());
            UTR(8, "Command(%s) succeeded.", text.c_str());
        }
    }
    UTR(8, "return(%d)", ret);
    return ret;
}
