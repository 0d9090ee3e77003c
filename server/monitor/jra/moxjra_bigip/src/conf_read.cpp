#include "conf_read.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "moxxml.h"

namespace {

constexpr const char* kLbAdmin = "/ha/jra/bin/moxjra_lbadmin.sh";
constexpr const char* kNodeList = "/root/jra/lb/bigip/nodeipaddr/list";
constexpr const char* kInterval = "/root/lb/manage/separate/sessioninterval";
constexpr const char* kJraw = "/root/monitor/jraw@";

enum { kInit = 1, kConf = 2, kAll = 4 };

void failed(const char* what, int code) {
    std::printf("%s[%d]\n", what, code);
}

void get_failed(const std::string& path, int code) {
    std::printf("Get value failed.[%s],[%d]\n", path.c_str(), code);
}

// Names of an enumeration, 256 bytes each; false when it could not be read.
bool enumerate(const char* path, std::vector<std::string>& names) {
    int size = 0;
    int r = xmllib_enum_value(path, nullptr, &size);
    if (r != MOX_XMLERR_NOTENOUGH_SIZE) {
        std::printf("Get value failed.[%s]\n", path);
        return false;
    }
    if (size <= 1) return false;
    std::vector<char> buf(static_cast<size_t>(size));
    if ((r = xmllib_enum_value(path, buf.data(), &size)) != 0) {
        get_failed(path, r);
        return false;
    }
    for (int at = 0; at + MOXXML_ENUM_ENTRY_LEN <= size; at += MOXXML_ENUM_ENTRY_LEN)
        names.emplace_back(buf.data() + at, strnlen(buf.data() + at, MOXXML_ENUM_ENTRY_LEN));
    return true;
}

}  // namespace

ConfRead::~ConfRead() = default;

std::string ConfRead::read_value(const std::string& path, bool quiet_absent, int* code) {
    int size = 0;
    int r = xmllib_get_value(path.c_str(), MOXXML_VALUE_STRING, nullptr, &size);
    if (code) *code = r;
    if (r != MOX_XMLERR_NOTENOUGH_SIZE) {
        if (!(quiet_absent && r == MOX_XMLERR_NOTEXIST_PATH)) get_failed(path, r);
        return "";
    }
    if (size <= 1) {
        if (code) *code = 0;
        return "";
    }
    std::vector<char> buf(static_cast<size_t>(size));
    r = xmllib_get_value(path.c_str(), MOXXML_VALUE_STRING, buf.data(), &size);
    if (code) *code = r;
    if (r != 0) {
        get_failed(path, r);
        return "";
    }
    return buf.data();
}

std::string ConfRead::find_node_address() {
    std::vector<std::string> entries;
    if (!enumerate(kNodeList, entries)) return "";
    char host[257] = {};
    if (gethostname(host, 256) != 0) return "";
    int last = 0;
    for (const std::string& e : entries) {
        const std::string base = std::string(kNodeList) + "@" + e;
        int code = 0;
        const std::string server = read_value(base + "/servername", false, &code);
        last = code;
        if (server.empty() || server != host) continue;
        const std::string ip = read_value(base + "/ip", false, &code);
        last = code;
        if (!ip.empty()) return ip;
    }
    if (last != 0) std::printf("Get value failed.[%s]\n", kNodeList);
    return "";
}

std::string ConfRead::getNodeValue(const std::string& path) {
    if (path == kNodeList) return find_node_address();
    std::string real = path;
    if (path.rfind(kJraw, 0) == 0) {
        const size_t at = path.find("%s");
        if (at != std::string::npos) real = path.substr(0, at) + savJrawName + path.substr(at + 2);
        if (real.size() >= 1024) real.resize(1023);
    }
    return read_value(real, path == kInterval, nullptr);
}

int ConfRead::xml_term() {
    int r;
    if (xmlstatflag & kAll) {
        if ((r = xmllib_unload_policy("all")) != 0) failed("Unload all.pol failed.", r);
        xmlstatflag &= ~kAll;
    }
    if (xmlstatflag & kConf) {
        if ((r = xmllib_unload_config()) != 0) failed("Unload mox.conf failed.", r);
        xmlstatflag &= ~kConf;
    }
    if (xmlstatflag & kInit) {
        if ((r = xmllib_term()) != 0) failed("Terminate xml failed.", r);
        xmlstatflag &= ~kInit;
    }
    return 0;
}

bool ConfRead::parse() {
    int r;
    if ((r = xmllib_init("jra")) != 0) {
        failed("Init xml failed.", r);
        return false;
    }
    xmlstatflag |= kInit;
    if ((r = xmllib_load_policy("all")) != 0) {
        failed("Load all.pol failed.", r);
        xml_term();
        return false;
    }
    xmlstatflag |= kAll;
    if ((r = xmllib_load_config()) != 0) {
        failed("Load mox.conf failed.", r);
        xml_term();
        return false;
    }
    xmlstatflag |= kConf;
    if ((r = xmllib_load_policy("jra")) != 0) {
        failed("Load jra.pol failed.", r);
        xml_term();
        return false;
    }
    installpath = getNodeValue("/root/all/path");
    if (!installpath.empty()) weightPath = installpath + kLbAdmin;
    hostname = getNodeValue("/root/jra/lb/bigip/mgmtip");
    port = getNodeValue("/root/jra/lb/bigip/port");
    username = getNodeValue("/root/jra/lb/bigip/user");
    password = getNodeValue("/root/jra/lb/bigip/passwd");
    nodeaddress = getNodeValue(kNodeList);
    if ((r = xmllib_unload_policy("jra")) != 0) {
        failed("Unload jra.pol failed.", r);
        xml_term();
        return false;
    }
    if ((r = xmllib_load_policy("jraw")) != 0) {
        failed("Load jraw.pol failed.", r);
        xml_term();
        return false;
    }
    std::vector<std::string> monitors;
    int size = 0;
    r = xmllib_enum_value("/root/monitor/jraw", nullptr, &size);
    if (r != MOX_XMLERR_NOTENOUGH_SIZE) {
        std::printf("Get value failed.[%s]\n", "/root/monitor/jraw");
        xmllib_unload_policy("jraw");
        xml_term();
        return false;
    }
    if (size <= 1) {
        xmllib_unload_policy("jraw");
        xml_term();
        return false;
    }
    std::vector<char> buf(static_cast<size_t>(size));
    if ((r = xmllib_enum_value("/root/monitor/jraw", buf.data(), &size)) == 0)
        for (int at = 0; at + MOXXML_ENUM_ENTRY_LEN <= size; at += MOXXML_ENUM_ENTRY_LEN)
            monitors.emplace_back(buf.data() + at, strnlen(buf.data() + at, MOXXML_ENUM_ENTRY_LEN));
    bool weight = false, node_control = false;
    for (const std::string& m : monitors) {
        savJrawName = m;
        if (getNodeValue("/root/monitor/jraw@%s/parameters/lb/memory/perf/check") == "1") {
            weight = true;
            break;
        }
    }
    if (!monitors.empty()) {
        savJrawName = monitors.front();
        actionPath = getNodeValue("/root/monitor/jraw@%s/parameters/lb/bigip/cmdpath");
        sepTimeRetry = getNodeValue("/root/monitor/jraw@%s/parameters/lb/bigip/timeout");
        sepTimeInterval = getNodeValue(kInterval);
        node_control = getNodeValue("/root/monitor/jraw@%s/parameters/lb/bigip/check") == "1";
    }
    fSwitch = weight && node_control ? "3" : node_control ? "1" : weight ? "2" : "0";
    if ((r = xmllib_unload_policy("jraw")) != 0) failed("Unload jraw.pol failed.", r);
    xml_term();
    return true;
}
