// One use of the configuration library as an owner: the initialisation and every
// configuration and policy loaded through it are released in reverse order on every
// path, so an early return can neither leak a load nor unload someone else's.
//
//     moxxml::Session xml("rc");
//     if (!xml.ok()) return log("xmllib_init() failed(%d)", xml.code());
//     if (int rc = xml.load_policy("rc"); rc != 0) return ...;   // released with xml
//
// The library counts its users, so a session leaves another user's loads in place.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "moxxml.h"

namespace moxxml {

class Session {
  public:
    // What close() released, for the caller's own failure line.
    enum class Step { policy, config, term };

    explicit Session(const char* type) : code_(xmllib_init(type)) {}
    ~Session() { close(); }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // The result of xmllib_init; nothing else is done without it.
    int code() const { return code_; }
    bool ok() const { return code_ == MOX_XMLERR_SUCCESS; }

    // The library's result; only a successful load is released later.
    int load_config() {
        if (!ok()) return code_;
        const int rc = xmllib_load_config();
        if (rc == MOX_XMLERR_SUCCESS) loads_.push_back({Step::config, {}});
        return rc;
    }
    int load_policy(const char* type) {
        if (!ok()) return code_;
        const int rc = xmllib_load_policy(type);
        if (rc == MOX_XMLERR_SUCCESS) loads_.push_back({Step::policy, type});
        return rc;
    }

    // Releases a policy before the session ends (the latest load of that type).
    int unload_policy(const char* type) {
        for (auto it = loads_.rbegin(); it != loads_.rend(); ++it) {
            if (it->step != Step::policy || it->policy != type) continue;
            loads_.erase(std::next(it).base());
            return xmllib_unload_policy(type);
        }
        return MOX_XMLERR_NOT_LOAD;
    }

    // Releases everything now, newest first; on_fail(step, policy, code) hears of each
    // release the library refused.
    template <class OnFail>
    void close(OnFail&& on_fail) {
        while (!loads_.empty()) {
            const Load load = std::move(loads_.back());
            loads_.pop_back();
            const int rc = load.step == Step::config ? xmllib_unload_config()
                                                     : xmllib_unload_policy(load.policy.c_str());
            if (rc != MOX_XMLERR_SUCCESS) on_fail(load.step, load.policy.c_str(), rc);
        }
        if (!ok()) return;
        code_ = MOX_XMLERR_NOT_INIT;
        if (int rc = xmllib_term(); rc != MOX_XMLERR_SUCCESS) on_fail(Step::term, "", rc);
    }
    void close() {
        close([](Step, const char*, int) {});
    }

  private:
    struct Load {
        Step step;
        std::string policy;
    };

    int code_;
    std::vector<Load> loads_;
};

}  // namespace moxxml
