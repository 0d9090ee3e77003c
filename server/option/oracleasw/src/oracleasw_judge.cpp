// What the monitor makes of its settings and of the control command's output: the
// component list's normal form, the command text, and the judgement of the status lines.
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "moxcommon.h"
#include "oracleasw.h"

#include "cs_text.h"
namespace {

constexpr int kPiece = 40;

void trace_pieces(const std::string& text) {
    LogTrace_2(text.c_str(), kPiece, 0, 1);
}

std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!line.empty()) lines.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return lines;
}

std::vector<std::string_view> fields_of(std::string_view line) {
    std::vector<std::string_view> fields;
    for (;;) {
        const std::size_t bar = line.find('|');
        fields.push_back(line.substr(0, bar));
        if (bar == std::string_view::npos) return fields;
        line.remove_prefix(bar + 1);
    }
}

int ack_error(const std::string& output) {
    std::snprintf(gshmbuf, sizeof gshmbuf, MSG_ACKDATA, "ORACLEAS");
    trace_pieces(output);
    return ACK_DATA_EXCEPTION_ERR;
}

}  // namespace

void DeleteSpace(char* text) {
    std::size_t len = std::strlen(text);
    while (len > 0 && text[len - 1] == ' ') text[--len] = '\0';
    std::size_t lead = 0;
    while (text[lead] == ' ') ++lead;
    std::memmove(text, text + lead, len - lead + 1);
}

int GetParamComponentnum() {
    std::string normal;
    int count = 0;
    std::string_view rest = gconfig.componentlist;
    while (!rest.empty()) {
        const std::size_t comma = rest.find(',');
        char piece[1024];
        std::snprintf(piece, sizeof piece, "%.*s",
                      static_cast<int>(std::min(rest.find(','), rest.size())), rest.data());
        DeleteSpace(piece);
        if (piece[0] == '\0') {
            MONTRACE(1, "component list error(%s)", gconfig.componentlist);
            return OTHER_ERR;
        }
        normal += piece;
        normal += ',';
        ++count;
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    if (normal.size() >= sizeof gconfig.componentlist) return OTHER_ERR;
    cs::copy_field(gconfig.componentlist, normal);
    gconfig.componentnum = count;
    MONTRACE(8, "componentlist=%s componentnum=%d", gconfig.componentlist, count);
    return SUCCESS;
}

int make_command_line(char* buffer, int size, int cmdflag) {
    if (cmdflag == 1) {
        if (std::strlen(gconfig.strinstpath) + std::strlen(gconfig.strinstance) + 85 >= 1024)
            return OTHER_ERR;
        const int n = std::snprintf(buffer, static_cast<std::size_t>(size),
                                    "\"%s/opmn/bin/\"opmnctl @instance:%s status -noheaders -fmt "
                                    "%%cmp%%prt%%pid%%utm%%por%%sta "
                                    " 2>&1",
                                    gconfig.strinstpath, gconfig.strinstance);
        return n + 5 < size ? SUCCESS : OTHER_ERR;
    }
    if (size <= 32) return OTHER_ERR;
    std::snprintf(buffer, static_cast<std::size_t>(size), "ps -eoargs | grep /opmn/bin/opmn");
    return SUCCESS;
}

std::vector<std::string> status_argv() {
    return {std::string(gconfig.strinstpath) + "/opmn/bin/opmnctl",
            std::string("@instance:") + gconfig.strinstance,
            "status",
            "-noheaders",
            "-fmt",
            "%cmp%prt%pid%utm%por%sta"};
}

int CheckOracleasErr(int exitcode, const std::string& output) {
    if (exitcode != 0) {
        if (output.find("Unable to connect to opmn") != std::string::npos ||
            output.find("Opmn may not be up") != std::string::npos) {
            std::snprintf(gshmbuf, sizeof gshmbuf, MSG_CONNECT, "ORACLEAS", -1);
            trace_pieces(output);
            return CONNECT_ERR;
        }
        return ack_error(output);
    }
    if (output.find("No processes running...") != std::string::npos) return ack_error(output);
    if (gconfig.componentnum > 0) return CheckComponentErr(output);
    int ret = SUCCESS;
    for (std::string_view line : lines_of(output)) {
        const std::size_t bar = line.rfind('|');
        if (bar == std::string_view::npos ||
            line.substr(bar + 1).find("Alive") == std::string_view::npos) {
            ret = ack_error(std::string(line));
        }
    }
    return ret;
}

int CheckComponentErr(const std::string& output) {
    const std::vector<std::string_view> lines = lines_of(output);
    int ret = SUCCESS;
    std::string_view names = gconfig.componentlist;
    while (!names.empty()) {
        const std::size_t comma = names.find(',');
        const std::string_view name = names.substr(0, comma);
        bool present = false;
        bool alive = true;
        for (std::string_view line : lines) {
            if (line.size() > 1024) line = line.substr(0, 1024);
            const std::vector<std::string_view> f = fields_of(line);
            bool whole = f.size() >= 6;
            for (std::size_t i = 0; whole && i < 6; ++i) whole = !f[i].empty();
            if (!whole) {
                MONTRACE(1, "APPLICATION ERROR(NOT ALIVE)");
                return OTHER_ERR;
            }
            std::string_view component = f[0];
            while (!component.empty() && component.back() == ' ') component.remove_suffix(1);
            if (component != name) continue;
            present = true;
            if (f[5].find("Alive") == std::string_view::npos) alive = false;
        }
        if (!present) {
            MONTRACE(1, "componentname(%.*s) does not exist.", static_cast<int>(name.size()),
                     name.data());
            ret = OTHER_ERR;
        } else if (!alive) {
            MONTRACE(1, "APPLICATION ERROR(NOT ALIVE)");
            ret = OTHER_ERR;
        }
        if (comma == std::string_view::npos) break;
        names.remove_prefix(comma + 1);
    }
    return ret;
}
