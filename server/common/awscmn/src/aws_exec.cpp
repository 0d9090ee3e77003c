// The cloud helper runner. The helper is run as an argument vector (python found along
// PATH), never through a shell: ids and the address come from the configuration and would
// otherwise be shell text. The run is one process group of its own whose two output
// streams are drained while it runs, so a helper that prints more than a pipe holds cannot
// pass for a time-out, and at the time-out the whole group (the provider's tool included)
// is killed and reaped before the caller goes on.
#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "awscmn.h"
#include "cs_run.h"
#include "rsccmn.h"
#include "shmlog.h"
#include "tracersc.h"

namespace {

bool clean_id(const char* s) {
    if (s == nullptr || *s == '\0') return false;
    for (; *s; ++s)
        if (!(std::isalnum(static_cast<unsigned char>(*s)) || *s == '-')) return false;
    return true;
}

bool clean_ip(const char* s) {
    in_addr a{};
    return s != nullptr && inet_pton(AF_INET, s, &a) == 1;
}

// The command line as the log shows it, the script and work file between double quotes.
std::string shown(const std::string& python, int mode, const std::vector<std::string>& words) {
    std::string line = python;
    for (std::size_t i = 0; i < words.size(); ++i) {
        // The association formats end with a blank of their own.
        if (words[i] == "-t" && i + 2 >= words.size() - (words.back() == "--debug" ? 1 : 0) &&
            (mode == AWS_MODE_EIP_ASSOCIATE || mode == AWS_MODE_EIP_DISASSOCIATE))
            line += ' ';
        const bool quoted = i == 1 || (i > 0 && words[i - 1] == "-o");
        line += ' ';
        if (quoted) line += '"';
        line += words[i];
        if (quoted) line += '"';
    }
    return line;
}

struct Run {
    int result = -1;  // 0 ended, 1 time-out, -1 failure
    int exitcode = 0;
};

Run exec_cmd(const std::string& python, const std::vector<std::string>& words, int timeout,
             char* cause, int causesize) {
    cs::ChildSpec spec;
    spec.path = python;
    spec.argv = {"python"};
    spec.argv.insert(spec.argv.end(), words.begin(), words.end());
    spec.own_process_group = true;
    cs::RunIo io;
    io.grace = std::chrono::milliseconds(0);
    io.on_line = [&](cs::RunStream s, std::string_view line) {
        if (s == cs::RunStream::out) {
            if (awscmn::take_cause_line(line, cause, causesize)) return;
            TR(4, "msg:%.*s", static_cast<int>(line.size()), line.data());
        } else {
            TR(2, "msg:%.*s", static_cast<int>(line.size()), line.data());
        }
    };
    const auto limit = std::chrono::seconds(timeout > 0 ? timeout : 0);
    const cs::PipedRun run = cs::run_piped(spec, limit, io);
    Run out;
    switch (run.result.end) {
        case cs::ChildEnd::exited:
            TR(8, "child process normally terminated.");
            out.result = 0;
            out.exitcode = run.result.value;
            break;
        case cs::ChildEnd::timed_out:
            TR(1, "timeout occurred.");
            out.result = 1;
            break;
        case cs::ChildEnd::signalled:
            TR(1, "child process aborted. (ret=%d)", run.result.wait_status);
            break;
        case cs::ChildEnd::not_started:
            TR(1, "execv() failed. (%d:%s)", run.result.value, std::strerror(run.result.value));
            break;
        default:
            TR(1, "waitpid() failed. (%d:%s)", run.result.value, std::strerror(run.result.value));
            break;
    }
    return out;
}

bool build(const char* type, const AWS_CMD_PARAM* param, std::string& python,
           std::vector<std::string>& words, std::string& line) {
    if (type == nullptr || param == nullptr) {
        TR(1, "Invalid arguments.");
        return false;
    }
    if (param->mode < AWS_MODE_EIP_ASSOCIATE || param->mode > AWS_MODE_AZ_CHECK) {
        TR(1, "mode %d is invalid.", param->mode);
        return false;
    }
    const char* inst = rsccmn_get_installpath();
    if (inst == nullptr) return false;
    int level = 0;
    if (int r = aws_get_loglevel(type, &level); r != 0) {
        TR(1, "aws_get_loglevel(%s) failed. (ret=%d)", type, r);
        return false;
    }
    std::string why;
    const std::string script = std::string(inst) + "/cloud/aws/moxaws.py";
    if (!awscmn::helper_words(*param, script, level, words, why)) {
        TR(1, "%s", why.c_str());
        return false;
    }
    const auto found = cs::find_program("python");
    python = found ? *found : "python";
    line = shown("python", param->mode, words);
    if (line.size() + 1 > AWS_CMDLINE_LEN) {
        TR(1, "buffer is too small.");
        return false;
    }
    TR(4, "command line:%s", line.c_str());
    return true;
}

}  // namespace

namespace awscmn {

int helper_timeout(int timeout) {
    const int t = timeout * 8 / 10;
    return t < 1 ? 1 : t;
}

bool helper_words(const AWS_CMD_PARAM& p, const std::string& script, int loglevel,
                  std::vector<std::string>& words, std::string& why) {
    auto id = [&](const char* name, const char* v) {
        if (clean_id(v)) return true;
        why = std::string(name) + " is invalid.";
        return false;
    };
    std::vector<std::string> sub;
    switch (p.mode) {
        case AWS_MODE_EIP_ASSOCIATE:
        case AWS_MODE_EIP_DISASSOCIATE:
        case AWS_MODE_EIP_CHECK:
            if (!id("allocid", p.allocid) || !id("eniid", p.eniid)) return false;
            sub = {"eipctl",
                   p.mode == AWS_MODE_EIP_ASSOCIATE      ? "--associate"
                   : p.mode == AWS_MODE_EIP_DISASSOCIATE ? "--disassociate"
                                                         : "--check-eip",
                   "-a",
                   p.allocid,
                   "-n",
                   p.eniid};
            break;
        case AWS_MODE_ENI_PRIVATE_IP:
            if (!id("eniid", p.eniid)) return false;
            if (p.workfile == nullptr || *p.workfile == '\0') {
                why = "workfile is invalid.";
                return false;
            }
            sub = {"enichk", "--get-private-ip", "-n", p.eniid, "-o", p.workfile};
            break;
        case AWS_MODE_VIP_REPLACE_ROUTE:
        case AWS_MODE_VIP_CHECK_SUBNET:
        case AWS_MODE_VIP_CHECK_ROUTE:
            if (!id("vpcid", p.vpcid)) return false;
            if (!clean_ip(p.ip)) {
                why = "ip is invalid.";
                return false;
            }
            if (p.mode != AWS_MODE_VIP_CHECK_SUBNET && !id("eniid", p.eniid)) return false;
            sub = {"vipctl",
                   p.mode == AWS_MODE_VIP_REPLACE_ROUTE ? "--replace-route"
                   : p.mode == AWS_MODE_VIP_CHECK_ROUTE ? "--check-route"
                                                        : "--check-subnet",
                   "-v",
                   p.vpcid,
                   "-i",
                   p.ip};
            if (p.mode != AWS_MODE_VIP_CHECK_SUBNET) {
                sub.push_back("-n");
                sub.push_back(p.eniid);
            }
            break;
        case AWS_MODE_AZ_CHECK:
            if (!id("azname", p.azname)) return false;
            sub = {"azmon", "--check-az", "-a", p.azname};
            break;
        default:
            why = "mode " + std::to_string(p.mode) + " is invalid.";
            return false;
    }
    words = {"-B", script};
    words.insert(words.end(), sub.begin(), sub.end());
    words.push_back("-t");
    words.push_back(std::to_string(helper_timeout(p.timeout)));
    if (loglevel == 32) words.push_back("--debug");
    return true;
}

bool take_cause_line(std::string_view line, char* cause, int causesize) {
    constexpr std::string_view prefix = "cause: ";
    if (line.substr(0, prefix.size()) != prefix) return false;
    if (cause != nullptr && causesize > 0) {
        std::string_view text = line.substr(prefix.size());
        if (auto nl = text.find('\n'); nl != std::string_view::npos) text = text.substr(0, nl);
        const std::size_t n = std::min(text.size(), static_cast<std::size_t>(causesize - 1));
        std::memcpy(cause, text.data(), n);
        cause[n] = '\0';
    }
    return true;
}

std::string workfile_address(std::string_view content) {
    // The first line as fgets reads it into 46 bytes, then without its "\r\n" or "\n".
    std::string_view first = content.substr(0, 45);
    if (auto nl = first.find('\n'); nl != std::string_view::npos) {
        first = first.substr(0, nl);
        if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
    }
    // A zero byte ends the text.
    if (auto z = first.find('\0'); z != std::string_view::npos) first = first.substr(0, z);
    return std::string(first);
}

}  // namespace awscmn

extern "C" {

int aws_make_cmdline(const char* type, const AWS_CMD_PARAM* param, char* buf, int size) {
    std::string python, line;
    std::vector<std::string> words;
    if (buf == nullptr || !build(type, param, python, words, line)) return 99;
    if (static_cast<int>(line.size()) + 1 > size) {
        TR(1, "buffer is too small.");
        return 99;
    }
    std::memcpy(buf, line.c_str(), line.size() + 1);
    return 0;
}

int aws_exec_moxaws(const char* type, AWS_CMD_PARAM* param, char* cause, int causesize) {
    std::string python, line;
    std::vector<std::string> words;
    if (!build(type, param, python, words, line)) {
        TR(1, "aws_make_cmdline() failed. (ret=%d)", 99);
        return AWS_EXEC_INTERNAL;
    }
    const Run run = exec_cmd(python, words, param->timeout, cause, causesize);
    if (run.result == 0) {
        param->exitcode = run.exitcode;
        if (run.exitcode == 0) return AWS_EXEC_SUCCESS;
        TR(2, "AWS CLI does not succeed. (exitcode=%d)", run.exitcode);
        return AWS_EXEC_FAILED;
    }
    if (run.result == 1) {
        TR(1, "exec_cmd(%s) was timeout. (timeout=%d)", line.c_str(), param->timeout);
        return AWS_EXEC_TIMEOUT;
    }
    TR(1, "exec_cmd(%s) failed. (ret=%d)", line.c_str(), run.result);
    return AWS_EXEC_INTERNAL;
}

int aws_shift_status(int status, int mode) {
    switch (mode) {
        case 0:
            TR(4, "Shift to normal.");
            return 0;
        case 1:
            TR(4, "Shift to warning.");
            return status + 100;
        case 2:
            return status;
        default:
            TR(1, "mode is invalid. %d.", mode);
            return 99;
    }
}

int aws_get_loglevel(const char* type, int* level) {
    if (type == nullptr || level == nullptr) return 99;
    int lv = 0;
    const char* inst = rsccmn_get_installpath();
    if (inst != nullptr && shmlog_attach(nullptr, inst, nullptr) == 0) {
        int size = 0;
        int logtype = 0;
        if (shmlog_getloginfo(type, &lv, &size, &logtype) != 0) lv = 0;
        shmlog_detach();
    }
    if (lv == 0) {
        char path[RSCCMN_PATH_LEN];
        std::snprintf(path, sizeof path, "/root/%s/log/level", type);
        int32_t v = 0;
        const RSCCMN_GETCONFIG_PARAM row{&v,      4,      RSCCMN_MOXTYPE_INT, path, nullptr,
                                         nullptr, nullptr};
        if (rsccmn_xml_get_config(type, &row, 1) == 0) {
            lv = v;
        } else {
            lv = 4;
            TR(2, "loglevel is default value[0x%x].", lv);
        }
    }
    *level = lv;
    return 0;
}
}
