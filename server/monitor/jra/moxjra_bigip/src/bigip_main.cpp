// moxjra_bigip enable|disable|weight: this server's node on the load balancer. Standard
// output carries the settings reader's lines and at most one error line; the password is
// never printed.
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "conf_read.h"
#include "exec_cmd.h"
#include "locallb.h"

namespace {

class BigipMain {
  public:
    virtual ~BigipMain() = default;
    bool processArgs(const std::string& action);

    static constexpr const char* HC_ARG_ENABLE = "enable";
    static constexpr const char* HC_ARG_DISABLE = "disable";
    static constexpr const char* WEI_ARG_STRING = "weight";
    static constexpr const char* FUNC_NOTHING = "0";
    static constexpr const char* INIT_RETRY = "3600";
    static constexpr const char* INIT_INTERVAL = "5";
    static constexpr int INIT_RATIO = 100;
    static constexpr int BUF_MAX_SIZE = 1024;

    std::string filePath;
    bool nothing_to_do = false;

  private:
    bool readXml();
    bool checkSetting(const std::string& action);
    bool recoveryAction();

    std::string hostName, port, userName, password, nodeaddress, actionPath, weightPath,
        sepTimeRetry, sepTimeInterval, fSwitch;
    unsigned char sessionStatus = 0;
};

void printMsg(const std::string& code) {
    std::printf("Error: Failed to operate moxjra_bigip.[%s]\n", code.c_str());
}

int leading_int(const std::string& s) {
    return static_cast<int>(std::strtol(s.c_str(), nullptr, 10));
}

double now_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

bool BigipMain::readXml() {
    ConfRead conf;
    if (!conf.parse()) return false;
    hostName = conf.hostname;
    port = conf.port;
    userName = conf.username;
    password = conf.password;
    nodeaddress = conf.nodeaddress;
    actionPath = conf.actionPath;
    weightPath = conf.weightPath;
    sepTimeRetry = conf.sepTimeRetry;
    sepTimeInterval = conf.sepTimeInterval;
    fSwitch = conf.fSwitch;
    return true;
}

bool BigipMain::checkSetting(const std::string& action) {
    if (hostName.empty() || port.empty() || userName.empty() || password.empty() ||
        nodeaddress.empty()) {
        std::printf("Some of the set values for BIGIP LTM are empty.\n");
        return false;
    }
    const int s = leading_int(fSwitch);
    if ((s & 3) == 0 || s > 3) return false;
    bool result = false;
    if (s & 2) {
        if (action == WEI_ARG_STRING) return !weightPath.empty();
        result = false;
    }
    if (s & 1) {
        if (action == HC_ARG_ENABLE) {
            sessionStatus = 1;
            return true;
        }
        if (action == HC_ARG_DISABLE) {
            if (!actionPath.empty()) {
                if (sepTimeRetry.empty()) sepTimeRetry = INIT_RETRY;
                if (sepTimeInterval.empty()) sepTimeInterval = INIT_INTERVAL;
            }
            sessionStatus = 0;
            return true;
        }
        return false;
    }
    return result;
}

bool BigipMain::recoveryAction() {
    // Longer than a command line buffer holds: refused, as a failed recovery.
    if (actionPath.size() >= static_cast<size_t>(BUF_MAX_SIZE)) return false;
    return recovery_Action(actionPath, leading_int(sepTimeRetry)) == 0;
}

bool BigipMain::processArgs(const std::string& action) {
    if (!readXml()) {
        printMsg("2");
        return false;
    }
    if (fSwitch == FUNC_NOTHING) {
        nothing_to_do = true;
        return true;
    }
    if (!checkSetting(action)) {
        printMsg("3");
        return false;
    }
    auto lb = std::make_unique<LocalLB>();
    if (!lb->setEndpoint(hostName, port) || !lb->setAuth(userName, password)) {
        printMsg("4");
        return false;
    }
    const int retry = leading_int(sepTimeRetry);
    const int interval = leading_int(sepTimeInterval);
    if (nodeaddress.empty()) {
        printMsg("5");
        return false;
    }
    if (action == WEI_ARG_STRING) {
        int load = setTargetRatio(weightPath, retry);
        if (load < 0) load = 0;
        if (load > 99) load = 99;
        if (!lb->setRatio(nodeaddress, INIT_RATIO - load)) {
            printMsg("6-" + lb->getHttpCode());
            return false;
        }
        return true;
    }
    if (!lb->setSessionEnabledState(nodeaddress, sessionStatus == 1)) {
        printMsg("7-" + lb->getHttpCode());
        return false;
    }
    if (sessionStatus == 1 || actionPath.empty()) return true;
    // The drain wait: polls every `interval` seconds (back to back when one takes
    // longer), at most `retry` of them; a poll count of 0 or less never sees the node
    // drained.
    bool drained = false;
    for (int i = 0; i < retry; ++i) {
        const double start = now_seconds();
        if (lb->getCurrentConnection(nodeaddress) == 0) {
            drained = true;
            break;
        }
        if (i + 1 == retry) break;
        const int took = static_cast<int>(now_seconds() - start);
        if (took <= interval) sleep(static_cast<unsigned>(interval - took));
    }
    if (!drained) return false;
    return recoveryAction();
}

}  // namespace

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc != 2) {
        printMsg("1");
        return 1;
    }
    BigipMain m;
    m.filePath = argv[0];
    const bool ok = m.processArgs(argv[1]);
    std::fflush(stdout);
    return ok ? 0 : 1;
}
