// The configuration tool's apply step and its helpers: the comparison of a work directory
// with the running configuration (what must be stopped first) and its delivery through
// the configuration manager, the configuration id, the relay of a parameter query to a
// server's transaction plug-in, and the list of cluster actions an apply needs around it.
// Everything runs synchronously on the main thread.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "answer.h"
#include "apicl.h"
#include "cs_fd.h"
#include "cs_io.h"
#include "cs_text.h"
#include "moxcfmgr.h"
#include "moxxml.h"
#include "selvane.h"
#include "tool_parse.h"

namespace {

// The answer when no address of the named server could be asked at all: the server
// cannot be reached.
constexpr int kApiUnreachable = 0x1000019;

// Initialised for one call and terminated after it.
class CfmgrUse {
  public:
    CfmgrUse() : rc_(cfmgr_init("vuvadi")) {
        if (rc_ != 0) WLOG(1, "call cfmgr_init failed, errcode = 0x%0x", rc_);
    }
    ~CfmgrUse() {
        if (rc_ == 0) cfmgr_term("vuvadi");
    }
    CfmgrUse(const CfmgrUse&) = delete;
    CfmgrUse& operator=(const CfmgrUse&) = delete;
    bool ok() const { return rc_ == 0; }

  private:
    int rc_;
};

int compare(Answer& a, const std::string& dir) {
    CfmgrUse use;
    if (!use.ok()) return -1;
    int num = 0, size = 0;
    int rc = cfmgr_getsize(nullptr, &num, &size, 1);
    if (rc != 0 || size < 0) {
        WLOG(1, "call cfmgr_compare failed, errcode = 0x%0x", rc);
        return -1;
    }
    size_t count = static_cast<size_t>(size) / sizeof(CFMGR_OBJECT) + 1;
    std::vector<CFMGR_OBJECT> objs(count, CFMGR_OBJECT{});
    size = static_cast<int>(count * sizeof(CFMGR_OBJECT));
    rc = cfmgr_compare(nullptr, dir.c_str(), objs.data(), &size, CFMGR_OFF);
    if (rc == 0) {
        WLOG(4, "no object need restart, errcode = 0x%0x", rc);
        return 0;
    }
    if (rc < 256) {
        WLOG(1, "failed to call cfmgr_compare, errcode = 0x%0x", rc);
        return rc;
    }
    size_t listed = std::min(count, static_cast<size_t>(std::max(size, 0)) / sizeof(CFMGR_OBJECT));
    std::vector<std::pair<int, std::string>> lines;
    for (size_t i = 0; i < listed; ++i) {
        const CFMGR_OBJECT& o = objs[i];
        if (o.type == CFMGR_OBJ_GROUP)
            lines.emplace_back(1, std::string(o.grpname, strnlen(o.grpname, sizeof o.grpname)));
        else if (o.type == CFMGR_OBJ_RESOURCE || o.type == CFMGR_OBJ_MONITOR)
            lines.emplace_back(o.type,
                               std::string(o.rscname, strnlen(o.rscname, sizeof o.rscname)));
    }
    a.add_count("Object.Length", static_cast<int>(lines.size()));
    for (size_t i = 0; i < lines.size(); ++i)
        a.add("Object[%zu]=%d,\"%s\"\n", i, lines[i].first, lines[i].second.c_str());
    return rc;
}

int push(Answer& a, const std::string& dir) {
    CfmgrUse use;
    if (!use.ok()) return -1;
    int rc = cfmgr_push(nullptr, dir.c_str(), nullptr, nullptr, CFMGR_OFF, CFMGR_ON);
    if (rc != 0)
        WLOG(1,
             "call cfmgr_push(NULL, %s, NULL, NULL, CFMGR_OFF, CFMGR_ON) failed, errcode = 0x%0x",
             dir.c_str(), rc);
    a.add("Object.Length=0\n");
    return rc;
}

bool read_body(const request* r, std::string* body) {
    if (r->method != M_POST || !r->entity_path[0]) return false;
    cs::UniqueFd fd(open(r->entity_path, O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (fd.get() < 0 || fstat(fd.get(), &st) != 0) return false;
    body->resize(static_cast<size_t>(st.st_size));
    // A file cut short (or unreadable further) gives the body read so far.
    body->resize(cs::read_exact(fd.get(), body->data(), body->size()).done);
    return true;
}

// One action of the list; 0 or the call's code.
int run_action(const char* host, const ServiceActionItem& act) {
    switch (act.type) {
        case 1:
            return apiclw_allsrv_stop_sync(host, 0x1000002);
        case 2:
            return apiclw_allsrv_stop_sync(host, 0x1000003);
        case 3:
            return apiclw_allsrv_stop_sync(host, 0x1000004);
        case 4:
            return apiclw_allsrv_start(host, 2);
        case 5:
            return apiclw_allsrv_start(host, 4097);
        case 6:
            return apiclw_allsrv_stop_sync(host, 0x1000001);
        case 7:
            return apiclw_md_start(host, nullptr, 0);
        case 8:
            return apiclw_md_stop(host, nullptr, 0);
        case 9:
            return apiclw_mgr_alt_restart(host, nullptr, 3, 0);
        case 10:
            return apiclw_grp_stop(host, act.group.c_str(), 1);
        case 11:
            return apiclw_rsc_stop(host, act.resource.c_str(), nullptr, nullptr, 1);
        default:
            break;
    }
    int size = 0;
    int rc = apiclw_srv_enum(host, nullptr, &size);
    if ((rc != 0 && rc != AC_ERROR_BUFFER) || size < 0) {
        WLOG(1, "apicl_srv_enum(%s, ...) failed. errorcode=0x%0x", host, rc);
        return rc ? rc : -1;
    }
    std::vector<MOX_NAME> names(static_cast<size_t>(size) / sizeof(MOX_NAME) + 1, MOX_NAME{});
    size = static_cast<int>(names.size() * sizeof(MOX_NAME));
    if ((rc = apiclw_srv_enum(host, names.data(), &size)) != 0) {
        WLOG(1, "apicl_srv_enum(%s, ...) failed. errorcode=0x%0x", host, rc);
        return rc;
    }
    size_t n = std::min(names.size(), static_cast<size_t>(std::max(size, 0)) / sizeof(MOX_NAME));
    for (size_t i = 0; i < n; ++i) {
        std::string srv(names[i].name, strnlen(names[i].name, sizeof names[i].name));
        rc = apiclw_mon_ctrlstop_sync(srv.c_str(), nullptr, act.monitor.c_str(), 0);
        if (rc != 0) {
            WLOG(1, "suspend Monitor:%s failed with server[%zu](%s).errorNO:0x%0x.",
                 act.monitor.c_str(), i, srv.c_str(), rc);
            return rc;
        }
    }
    return 0;
}

}  // namespace

int selvane_apply_config(request* r, char* args, int len, char* out, int room) {
    if (!args) {
        WLOG(1, "parameter lpArg is NULL.");
        return -1;
    }
    const char* guid = getparameter(args, len, "WorkGuid");
    if (!guid) {
        WLOG(1, "not find WORK_GUID parameter.");
        return -2;
    }
    const char* check = getparameter(args, len, "check");
    if (!check) {
        WLOG(1, "not find check parameter.");
        return -2;
    }
    std::string dir = selvane_confine(guid, kWorkArea);
    if (dir.empty()) return answer_text(r, out, room, "ErrorCode=-1\n");
    Answer a(r, out, room);
    int rc = cs::parse_int<int>(check) == 1 ? compare(a, dir) : push(a, dir);
    a.add("ErrorCode=%d\n", rc);
    return a.finish();
}

int selvane_get_configid(request* r, char*, int, char* out, int room) {
    std::string id;
    {
        std::lock_guard lock(init_mutex);
        int rc = xmllib_init("vuvadi");
        if (rc != 0) {
            WLOG(1, "Failed to init xml lib when get the configID,errcode = %d", rc);
            return answer_text(r, out, room, "ErrorCode=-1\n");
        }
        rc = xmllib_load_config();
        if (rc != 0) {
            WLOG(1, "Failed to load config file when get the configID, errcode = %d", rc);
        } else {
            char buf[256] = {};
            int size = sizeof buf;
            if (xmllib_get_value("/root/selvane/configid", MOXXML_VALUE_STRING, buf, &size) == 0)
                id = buf;
            else
                WLOG(4, "Hasn't set configID in config file or policy file");
            if ((rc = xmllib_unload_config()) != 0)
                WLOG(2, "Failed to unload config file, errcode = %d", rc);
        }
        if (xmllib_term() != 0) WLOG(2, "Failed to term xml lib.");
        if (id.empty()) return answer_text(r, out, room, "ErrorCode=-1\n");
    }
    Answer a(r, out, room);
    a.add("ConfigId=\"%s\"\nErrorCode=0\n", id.c_str());
    return a.finish();
}

int selvane_get_apidata(request* r, char*, int, char* out, int room) {
    std::string body;
    ApiDataRequest req;
    const char* why = "call fgets() failed, errno = 0x0";
    if (!read_body(r, &body) || apidata_request(body, &req, &why) != 0) {
        WLOG(1, "%s", why);
        return answer_text(r, out, room, "ErrorCode=-1\n");
    }
    char host[256];
    if (get_hostname(host, sizeof host) < 0) {
        WLOG(1, "get_hostname() failed.");
        return answer_text(r, out, room, "ErrorCode=-1\n");
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* res = nullptr;
    if (getaddrinfo(req.server.c_str(), nullptr, &hints, &res) != 0) {
        WLOG(1, "call getaddrinfo() failed, errno = %d.", errno);
        return answer_text(r, out, room, "ErrorCode=-1\n");
    }
    int last = kApiUnreachable;
    std::vector<char> output;
    bool found = false;
    for (addrinfo* ai = res; ai && !found; ai = ai->ai_next) {
        char addr[INET6_ADDRSTRLEN] = {};
        if (ai->ai_family == AF_INET)
            inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr, addr,
                      sizeof addr);
        else if (ai->ai_family == AF_INET6)
            inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr, addr,
                      sizeof addr);
        else {
            WLOG(2, " lpaddrtmp->ai_family is Neither ipv4 Nor ipv6.");
            continue;
        }
        int outsize = 0;
        int insize = static_cast<int>(req.input.size());
        last = apiclw_param_get(host, addr, req.type.c_str(), insize, req.input.data(), &outsize,
                                nullptr);
        if (last != AC_ERROR_BUFFER || outsize < 0) {
            WLOG(1,
                 "call apiclw_param_get(%s , %s, %s, ...)get outsize(%d) failed ,errcode = 0x%0x.",
                 host, addr, req.type.c_str(), outsize, last);
            if (last == 0) last = -1;
            continue;
        }
        output.assign(static_cast<size_t>(outsize), '\0');
        last = apiclw_param_get(host, addr, req.type.c_str(), insize, req.input.data(), &outsize,
                                output.data());
        if (last != 0) {
            WLOG(1, "call apiclw_param_get(%s , %s, ...)failed ,errcode = 0x%0x.", host, addr,
                 last);
            continue;
        }
        output.resize(std::min(output.size(), static_cast<size_t>(std::max(outsize, 0))));
        found = true;
    }
    freeaddrinfo(res);
    Answer a(r, out, room);
    if (!found) {
        WLOG(1, "GetApiData failed for all ips.");
        a.add("ErrorCode=0\nApiCode=%d\n", last);
        return a.finish();
    }
    a.add("ErrorCode=0\nApiCode=0\n");
    a.add_text(output.data(), output.size());
    int rv = a.finish();
    return rv >= 0 ? rv : answer_text(r, out, room, "ErrorCode=-1\n");
}

int selvane_autoapply_actionlist(request* r, char*, int, char* out, int room) {
    PARAMLIST params;
    if (getHttpParam(r, &params) != 0) {
        WLOG(1, "parameter error. r is null.");
        return -3;
    }
    const char* count = getParamVal(&params, "ActionCount");
    if (!count) {
        WLOG(1, "getParamVal  failed .");
        return -2;
    }
    char host[256];
    if (get_hostname(host, sizeof host) < 0) {
        WLOG(1, "get_hostname() failed.");
        return -3;
    }
    int n = cs::parse_int<int>(count).value_or(0);
    int stopped = 0;
    for (int i = 1; i <= n && stopped == 0; ++i) {
        char key[32];
        std::snprintf(key, sizeof key, "Action{%d}", i);
        const char* value = getParamVal(&params, key);
        if (!value) {
            WLOG(1, "When get %s, getParamVal  failed .", key);
            stopped = i;
            break;
        }
        ServiceActionItem act;
        const char* why = "";
        if (service_action_item(value, &act, &why) != 0) {
            WLOG(1, "%s lpactionbuf:%s.", why, value);
            stopped = i;
            break;
        }
        WLOG(4, "begin action %d. lpactionbuf:%s.", act.type, value);
        int rc = run_action(host, act);
        if (rc != 0) {
            WLOG(1, "action %d failed.errorNO:0x%0x. lpactionbuf:%s.", act.type, rc, value);
            stopped = i;
        } else {
            WLOG(4, "action %d success.", act.type);
        }
    }
    Answer a(r, out, room);
    a.add("ErrorCode=%d\n", stopped);
    return a.finish();
}
