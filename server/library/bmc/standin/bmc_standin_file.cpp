/*
 * Answers BMC requests from rules read out of a script file. The constructor parses reply lines
 * into lines_, then gives standin_ the node set and a responder; from then on each request reaches
 * respond(), which records it and looks for the first rule that fits. One bad line clears ok_, and
 * requests are then refused but still recorded. The responder captures this, which holds because
 * StandIn can be neither copied nor moved.
 */
#include "bmc_standin_file.h"

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>

namespace bmc_standin {

namespace {

// Takes the whole word or nothing, so "12x" fails. With base 0 the prefix decides: "0x3a" gives 58
// and "010" gives 8.
std::optional<int> number(const std::string& text, int base) {
    if (text.empty()) return std::nullopt;
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text.c_str(), &end, base);
    if (errno != 0 || *end != '\0' || v < 0 || v > 0xffff) return std::nullopt;
    return static_cast<int>(v);
}

// The key=value word into `field`; false when the word is no such key or a bad value.
bool key(const std::string& word, const char* name, int* field) {
    const std::string prefix = std::string(name) + "=";
    if (word.rfind(prefix, 0) != 0) return false;
    // A bad value still counts as a match and stores -2, so the constructor rejects the line
    // instead of taking the word for the start of a reply; -1 stays free for a key not given.
    const std::optional<int> v = number(word.substr(prefix.size()), 0);
    *field = v.value_or(-2);
    return true;
}

}  // namespace

FileScript::FileScript(const std::string& script, const std::string& records) : records_(records) {
    std::ifstream in(script);
    if (!in) {
        // ok_ stays true: a missing script is a valid setup, not a bad line.
        standin_.set_nodes({});
        standin_.respond_with([this](const Request& r) { return respond(r); });
        return;
    }
    std::set<std::string> nodes = {"/dev/ipmi0"};
    std::string text;
    while (std::getline(in, text)) {
        if (size_t hash = text.find('#'); hash != std::string::npos) text.erase(hash);
        std::istringstream words(text);
        std::vector<std::string> w;
        for (std::string x; words >> x;) w.push_back(x);
        if (w.empty()) continue;
        if (w[0] == "nodes") {
            // A later nodes line replaces an earlier one, and "nodes" alone leaves no device to
            // open.
            nodes = std::set<std::string>(w.begin() + 1, w.end());
            continue;
        }
        Line line;
        size_t i = 0;
        // Keys and "always" may come in any order; the first other word starts the reply. A line
        // that ends before one is bad.
        for (; i < w.size(); ++i) {
            if (key(w[i], "netfn", &line.netfn) || key(w[i], "cmd", &line.cmd) ||
                key(w[i], "sel", &line.sel))
                continue;
            if (w[i] == "always") {
                line.always = true;
                continue;
            }
            break;
        }
        bool good = line.netfn != -2 && line.cmd != -2 && line.sel != -2 && i < w.size();
        if (good) {
            const std::string& kind = w[i];
            // A plain pair, not an optional: g++ 12 at -O2 takes the optional's payload
            // for uninitialized on the paths where it is empty.
            int arg = 0;
            bool has_arg = false;
            if (i + 1 < w.size()) {
                if (const std::optional<int> n = number(w[i + 1], 10)) {
                    arg = *n;
                    has_arg = true;
                }
            }
            // An error word without its number falls through to the hex branch, where its letters
            // fail to parse and mark the line bad.
            if (kind == "send-errno" && has_arg) {
                line.reply.send_errno = arg;
            } else if (kind == "wait-errno" && has_arg) {
                line.reply.wait_errnos = {arg};
            } else if (kind == "receive-errno" && has_arg) {
                line.reply.receive_errno = arg;
            } else if (kind == "not-readable" && i + 1 == w.size()) {
                line.reply.not_readable = true;
            } else {
                // Reply starts with a default answer of one 0x00, which must not precede the
                // script's bytes.
                line.reply.answer.clear();
                for (size_t j = i; j < w.size() && good; ++j) {
                    const std::optional<int> byte = number(w[j], 16);
                    good = byte && *byte <= 0xff;
                    if (good) line.reply.answer.push_back(static_cast<uint8_t>(*byte));
                }
            }
        }
        if (!good) ok_ = false;
        lines_.push_back(std::move(line));
    }
    standin_.set_nodes(std::move(nodes));
    standin_.respond_with([this](const Request& r) { return respond(r); });
}

Reply FileScript::respond(const Request& r) {
    std::string line;
    char word[16];
    std::snprintf(word, sizeof word, "netfn=%#04x", static_cast<unsigned>(r.netfn));
    line += word;
    std::snprintf(word, sizeof word, " cmd=%#04x", static_cast<unsigned>(r.cmd));
    line += word;
    line += " data=";
    for (size_t i = 0; i < r.data.size(); ++i) {
        std::snprintf(word, sizeof word, "%s%02x", i == 0 ? "" : " ", r.data[i]);
        line += word;
    }
    // The temporary stream closes at the end of the statement, so the line can be read before the
    // reply goes back. Refused requests are recorded too.
    std::ofstream(records_, std::ios::app) << line << "\n";
    if (!ok_) {
        Reply refused;
        refused.send_errno = EINVAL;
        return refused;
    }
    // A request without data gets -1, which no rule with a sel key can match.
    const int sel = r.data.empty() ? -1 : r.data[0];
    for (Line& l : lines_) {
        if (l.used || (l.netfn >= 0 && l.netfn != r.netfn) || (l.cmd >= 0 && l.cmd != r.cmd) ||
            (l.sel >= 0 && l.sel != sel))
            continue;
        if (!l.always) l.used = true;
        return l.reply;
    }
    return Reply{};
}

}  // namespace bmc_standin
