// The sandbox world of a database monitor's unit tests: an install tree with the source
// tree's policies (the monitor's trace at its highest level) and catalogue, a
// configuration naming one monitor of the type, the log sink, and one run of the built
// program to its end with what it printed, traced and raised. Link moxeventtp.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "testlogsink.h"
#include "testproc.h"
#include "testtree.h"
#include "testwait.h"

namespace testdbmon {

inline const std::string kInstall = "/opt/vek/kestravion";

struct Run {
    int exit = -1;
    std::string out;
    std::vector<std::string> lines;  // traces and event texts
    std::vector<int> events;
    // Lines holding text.
    int count(const std::string& text) const {
        int n = 0;
        for (const std::string& l : lines) n += l.find(text) != std::string::npos ? 1 : 0;
        return n;
    }
    bool has(const std::string& text) const { return count(text) > 0; }
    // The description the run left for the monitor's record.
    std::string description() const {
        const std::string mark = "share memory: ";
        for (const std::string& l : lines)
            if (std::size_t at = l.find(mark); at != std::string::npos) {
                std::string d = l.substr(at + mark.size());
                if (!d.empty() && d.back() == '\n') d.pop_back();
                return d;
            }
        return "(none)";
    }
};

class World {
  public:
    // type: "sybasew"; the policy and catalogue come from the source tree.
    explicit World(std::string type) : type_(std::move(type)) {
        EXPECT_NE(std::getenv("MOX_IN_SANDBOX"), nullptr) << "run inside mox-sandbox";
        const char* src = std::getenv("MOX_SOURCE_DIR");
        const char* build = std::getenv("MOX_BUILD_DIR");
        EXPECT_TRUE(src != nullptr && build != nullptr);
        if (src == nullptr || build == nullptr) return;
        namespace fs = std::filesystem;
        testtree::install_policies(kInstall);
        for (const char* d : {"/log", "/messages", "/tmp", "/work/ipc", "/bin"})
            fs::create_directories(kInstall + d);
        const std::string pol = kInstall + "/etc/policy/monitor/" + type_ + ".pol";
        std::stringstream text;
        text << std::ifstream(pol).rdbuf();
        std::string p = text.str();
        if (std::size_t at = p.find("<level>4</level>"); at != std::string::npos)
            p.replace(at, 16, "<level>32</level>");
        std::ofstream(pol) << p;
        fs::copy_file(
            std::string(src) + "/server/option/" + type_ + "/messages/" + type_ + ".msg.us",
            kInstall + "/messages/" + type_ + ".msg.us", fs::copy_options::overwrite_existing);
        program_ = std::string(build) + "/bin/mox_" + type_;
        configure("m1", "");
        sink_ = std::make_unique<testlogsink::LogSink>(kInstall);
        EXPECT_TRUE(sink_->ok());
    }

    // The configuration: one monitor `name` of the type with these settings (the XML of
    // its parameters and any further elements).
    void configure(const std::string& name, const std::string& parameters,
                   const std::string& more = "") {
        std::ofstream(kInstall + "/etc/mox.conf")
            << "<?xml version=\"1.0\"?>\n<root><cluster><name>c</name><event><method>0"
               "</method></event></cluster><server name=\"mox-sandbox\"/><monitor><types "
               "name=\""
            << type_ << "\"/><" << type_ << " name=\"" << name << "\"><parameters>" << parameters
            << "</parameters>" << more << "<relation><name>g0</name></relation></" << type_
            << "></monitor></root>\n";
    }

    // One run to its end: exit status, standard output, and everything it logged.
    Run run(const std::vector<std::string>& args) {
        Run r;
        if (!sink_) return r;
        sink_->clear();
        std::vector<std::string> argv{program_};
        argv.insert(argv.end(), args.begin(), args.end());
        testproc::Output o = testproc::run_output(argv);
        r.exit = o.exit;
        r.out = o.out;
        // The last line of a run: the trace's end, or the start-up failure's report (a
        // run that failed before its resident switch was read does not close the trace).
        EXPECT_TRUE(testwait::eventually(
            [&] {
                return sink_->count("trace log terminate") + sink_->count("initialize error(") > 0;
            },
            std::chrono::seconds(20)))
            << testproc::words(args);
        r.lines = sink_->lines();
        r.events = sink_->events();
        return r;
    }
    Run check(const std::string& name = "m1") { return run({"--monitor", "-n", name}); }

  private:
    std::string type_;
    std::string program_;
    std::unique_ptr<testlogsink::LogSink> sink_;
};

using Settings = std::vector<std::pair<std::string, std::string>>;

// `base` with each of `over` replacing the value of its key, or added after it.
inline Settings with(Settings base, const Settings& over) {
    for (const auto& [k, v] : over) {
        bool found = false;
        for (auto& [bk, bv] : base)
            if (bk == k) bv = v, found = true;
        if (!found) base.emplace_back(k, v);
    }
    return base;
}

// <k>v</k> for each pair, in order.
inline std::string params(const std::vector<std::pair<std::string, std::string>>& kv) {
    std::string s;
    for (const auto& [k, v] : kv) s += "<" + k + ">" + v + "</" + k + ">";
    return s;
}

}  // namespace testdbmon
