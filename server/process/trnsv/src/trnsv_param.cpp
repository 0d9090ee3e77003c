// Requests 32, 34 and 36: a block of data handed to one of the built-in plug-ins chosen by
// its type name, the client-address check of the web manager's client list, and the
// selection of message-receive monitors for the notice and clear plug-ins.
#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "cs_enum.h"
#include "moxxml.h"
#include "trnsv.h"
#include "trnsv_getstat.h"
#include "trnsv_rexec.h"
#include "trnsv_srvinfo.h"

typedef int (*TRN_DISPATCH_FUNC)(void* in, int insize, void** out, int* outsize);

struct __trn_dispatch__ {
    char type[32];
    TRN_DISPATCH_FUNC dispatch;
};

namespace {

// The plug-ins join this table as they are built; a row without a function is a type the
// server does not serve yet.
const __trn_dispatch__ gtrndispath[13] = {
    {"moxgetsvcstat", moxgetsvcstat},
    {"moxgetgrpstat", moxgetgrpstat},
    {"moxgetrscstat", moxgetrscstat},
    {"moxgetmonstat", moxgetmonstat},
    {"moxgetsrvinfo", moxgetsrvinfo},
    {"moxexecledctrl", moxexecledctrl},
    {"moxexecgrpfo", moxexecgrpfo},
    {"moxexecscript", moxexecscript},
    {"moxexecgrpfo_ex", moxexecgrpfo_ex},
    {"moxexecscript_ex", moxexecscript_ex},
    {"moxexecnotice", moxexecnotice},
    {"moxexecclear", moxexecclear},
    {"", nullptr},
};

LOGLIB_OBJ* pgtrnloghdl = nullptr;
char pgtrninspath[512] = {};

constexpr size_t kNoticeFixed = sizeof(MOXEXEC_EXNOTICE_IN_PARAM);

const char* description(const std::string& type) {
    if (type == "moxexecclear") return "clear status of monitor";
    if (type == "moxexecgrpfo" || type == "moxexecgrpfo_ex") return "failover group";
    if (type == "moxexecledctrl") return "control LED";
    if (type == "moxexecnotice") return "error action of monitor";
    if (type == "moxexecscript" || type == "moxexecscript_ex") return "execute script";
    return "unknown request";
}

int exec_status(int result) {
    switch (result) {
        case 0:
        case 19:
            return TRANS_RES_STAT_SUCCESS;
        case 1:
            return TRANS_RES_STAT_FAIL_INSTRUCTMSG;
        case 3:
            return TRANS_RES_STAT_FAIL_MEMALLOC;
        case 5:
            return TRANS_RES_STAT_FAIL_NOACTCIALERT;
        case 6:
        case 8:
            return TRANS_RES_STAT_FAIL_SHMATTACH;
        case 7:
        case 9:
            return TRANS_RES_STAT_FAIL_SHMGET;
        case 10:
            return TRANS_RES_STAT_FAIL_NOACTGRP;
        case 11:
            return TRANS_RES_STAT_FAIL_NOEXISTSRV;
        case 12:
            return TRANS_RES_STAT_FAIL_NOEXISTGRP;
        case 13:
            return TRANS_RES_STAT_FAIL_NOEXISTRSC;
        case 14:
            return TRANS_RES_STAT_FAIL_NOEXISTSCRIPT;
        case 15:
            return TRANS_RES_STAT_FAIL_NOTAVAILABLE;
        case 16:
            return TRANS_RES_STAT_FAIL_PARAMTIMEOUT;
        case 17:
            return TRANS_RES_STAT_FAIL_EXECUTE;
        case 18:
            return TRANS_RES_STAT_FAIL_INTERNAL;
        default:
            return TRANS_RES_STAT_FAIL_UNKOWN;
    }
}

int get_status(int result) {
    if (result == 0) return TRANS_RES_STAT_SUCCESS;
    if (result == 1) return TRANS_RES_STAT_FAIL_INSTRUCTMSG;
    if (result == 3) return TRANS_RES_STAT_FAIL_MEMALLOC;
    return TRANS_RES_STAT_FAIL_UNKOWN;
}

void set_plugin_state() {
    pgtrnloghdl = gtrnsvloghdl;
    const std::shared_ptr<const TRNSV_SETTINGS> settings = trnsv_settings();
    const size_t n = strnlen(settings->allpol.inspath, sizeof pgtrninspath - 1);
    std::memcpy(pgtrninspath, settings->allpol.inspath, n);
    pgtrninspath[n] = '\0';
}

// Text field of at most width bytes, also when it carries no terminator.
std::string field(const char* p, size_t width) {
    return std::string(p, strnlen(p, width));
}

// The request's data block: its declared size must lie within what was received.
bool data_block(TRNSV_CONNECT_INFO& cn, size_t head, uint32_t declared, unsigned char** data) {
    if (declared > cn.req_size() - head) {
        TRNSVLOG(1, "invalid data size. (host=%s[%d] size=%u/%u)", cn.szhost, cn.sock, declared,
                 cn.req_size());
        return false;
    }
    *data = cn.req_data() + head;
    return true;
}

// Both sizes of the header must hold the request's fixed record.
bool head_fits(TRNSV_CONNECT_INFO& cn, size_t head) {
    const TRANS_PACKET_HEADER_INFO& h = cn.req_header();
    if (h.allsize >= head && h.size >= head) return true;
    TRNSVLOG(1, "invalid size. (host=%s[%d] size=%u/%u)", cn.szhost, cn.sock, h.allsize, h.size);
    cn.nstatus = TRANS_RES_STAT_FAIL_INSTRUCTMSG;
    return false;
}

// Sends reply code with the plug-in's output behind the 8-byte record; none when out is
// null or the status is not a success.
int send_param_reply(TRNSV_CONNECT_INFO& cn, int code, int status, const void* out, int outsize,
                     bool record_always) {
    std::vector<unsigned char> payload;
    if (out != nullptr && outsize > 0 && status == 0) {
        payload.assign(sizeof(TRANS_RES_GET_PARAM_INFO) + static_cast<size_t>(outsize), 0);
        std::memcpy(payload.data() + sizeof(TRANS_RES_GET_PARAM_INFO), out,
                    static_cast<size_t>(outsize));
    } else if (record_always) {
        payload.assign(sizeof(TRANS_RES_GET_PARAM_INFO), 0);
    }
    if (!payload.empty()) {
        TRANS_RES_GET_PARAM_INFO rec{0, static_cast<uint32_t>(payload.size() - sizeof rec)};
        trnsv_conv_byteorder(&rec, code);
        std::memcpy(payload.data(), &rec, sizeof rec);
    }
    const auto size = static_cast<uint32_t>(payload.size());
    if (trnsv_reply(cn, code, 1, status, payload.data(), size, size) != 0) {
        TRNSVLOG(1, "trnsv_response() failed. (host=%s[%d] ret=%d)", cn.szhost, cn.sock, 16);
        return TRNSV_SYSTEM;
    }
    return 0;
}

// Selected monitors of the "mrw" type by name, or by category and keyword.
int trnsv_check_mrw(const std::string& name, const std::string& category,
                    const std::string& keyword, std::vector<TRNSV_MRW_IN_INFO>* out) {
    out->clear();
    if (trnsv_xml_init() != 0) return TRNSV_BADCONF;
    int ret = 0;
    if (trnsv_xml_loadconfig() != 0) {
        trnsv_xml_term();
        return TRNSV_BADCONF;
    }
    const bool policy = xmllib_load_policy("mrw") == 0;
    std::vector<std::string> monitors;
    if (!policy) {
        TRNSVLOG(1, "trnsv_xml_loadpolicy(mrw) failed. (ret=%d type=%s)", 16, "mrw");
        ret = TRNSV_SYSTEM;
    } else {
        int size = 0;
        int rc = xmllib_enum_value("/root/monitor/mrw", nullptr, &size);
        if (rc == MOX_XMLERR_NOTEXIST_PATH || (rc == 0 && size < MOXXML_ENUM_ENTRY_LEN)) {
            TRNSVLOG(2, "mrw is not set.");
            ret = 18;
        } else if (rc != MOX_XMLERR_NOTENOUGH_SIZE) {
            ret = TRNSV_SYSTEM;
        } else {
            std::vector<char> buf;
            if (cs::read_enumeration("/root/monitor/mrw", &buf, &size) != 0) {
                ret = TRNSV_SYSTEM;
            } else {
                for (int i = 0; i < size / MOXXML_ENUM_ENTRY_LEN; ++i)
                    monitors.push_back(
                        field(buf.data() + i * MOXXML_ENUM_ENTRY_LEN, MOXXML_ENUM_ENTRY_LEN));
            }
        }
    }
    if (ret == 0) {
        std::vector<std::string> chosen;
        if (!name.empty()) {
            for (const std::string& m : monitors)
                if (m == name) {
                    chosen.push_back(m);
                    break;
                }
        } else if (category.empty()) {
            TRNSVLOG(1, "invalid param. (no name and type)");
            ret = 20;
        } else {
            char key[600];
            for (const std::string& m : monitors) {
                char object[46] = {};
                int sz = sizeof object - 1;
                std::snprintf(key, sizeof key, "/root/monitor/mrw@%s/parameters/object", m.c_str());
                if (xmllib_get_srvsep_value(gtrnsvrscctrl.hostname, key, MOXXML_VALUE_STRING,
                                            object, &sz) != 0 ||
                    category != object)
                    continue;
                if (!keyword.empty()) {
                    char target[1024] = {};
                    sz = sizeof target - 1;
                    std::snprintf(key, sizeof key, "/root/monitor/mrw@%s/parameters/target",
                                  m.c_str());
                    if (xmllib_get_srvsep_value(gtrnsvrscctrl.hostname, key, MOXXML_VALUE_STRING,
                                                target, &sz) != 0 ||
                        keyword != target)
                        continue;
                }
                chosen.push_back(m);
            }
        }
        if (ret == 0 && chosen.empty()) {
            TRNSVLOG(2, "target not found.");
            ret = 18;
        }
        for (const std::string& m : chosen) {
            TRNSV_MRW_IN_INFO e{};
            std::memcpy(e.name, m.data(), std::min(m.size(), sizeof e.name - 1));
            out->push_back(e);
        }
    }
    if (policy) xmllib_unload_policy("mrw");
    trnsv_xml_unloadconfig();
    trnsv_xml_term();
    return ret;
}

// The address check of a request: 0, or the reply status set and the check's code.
int check_client(TRNSV_CONNECT_INFO& cn) {
    int rc = trnsv_checkipaddr(cn.szhost);
    if (rc == 0) return 0;
    TRNSVLOG(1, "trnsv_checkipaddr failed(%s)", cn.szhost);
    if (rc == 17) {
        trnsv_refusal_alert(cn.szhost);
        cn.nstatus = TRANS_RES_STAT_FAIL_NOTPERMIT;
    } else {
        cn.nstatus = TRANS_RES_STAT_FAIL_INTERNAL;
    }
    return rc;
}

}  // namespace

int trndispatch(const char* type, void* in, int insize, void** out, int* outsize) {
    TRNSVLOG(8, "start-(type=%s idata=%p)", type, in);
    for (const auto* row = gtrndispath; row->type[0] != '\0'; ++row) {
        if (std::strcmp(row->type, type) != 0) continue;
        if (row->dispatch == nullptr) break;
        return row->dispatch(in, insize, out, outsize);
    }
    TRNSVLOG(1, "invalid type. (type=%s)", type);
    return 1;
}

LOGLIB_OBJ* trngetloghdl() {
    return pgtrnloghdl;
}
const char* trngetinspath() {
    return pgtrninspath;
}

int trnsv_req_getparam(TRNSV_CONNECT_INFO& cn) {
    cn.nstatus = 0;
    if (!head_fits(cn, sizeof(TRANS_REQ_GET_PARAM_INFO))) return TRNSV_INVALID;
    auto* rec = reinterpret_cast<TRANS_REQ_GET_PARAM_INFO*>(cn.req_data());
    trnsv_conv_byteorder(rec, TRANS_REQ_GET_PARAM);
    const std::string type = field(rec->type, sizeof rec->type);
    const std::shared_ptr<const TRNSV_SETTINGS> settings = trnsv_settings();
    for (const auto& d : settings->pol.dllinfo)
        if (type == field(d.id, sizeof d.id)) return 0;
    TRNSVLOG(1, "invalid type. (host=%s[%d] type=%s)", cn.szhost, cn.sock, type.c_str());
    cn.nstatus = TRANS_RES_STAT_FAIL_INSTRUCTMSG;
    return TRNSV_INVALID;
}

int trnsv_res_getparam(TRNSV_CONNECT_INFO& cn) {
    set_plugin_state();
    auto* rec = reinterpret_cast<TRANS_REQ_GET_PARAM_INFO*>(cn.req_data());
    const std::string type = field(rec->type, sizeof rec->type);
    unsigned char* data = nullptr;
    int status = 0;
    void* out = nullptr;
    int outsize = 0;
    if (!data_block(cn, sizeof *rec, rec->size, &data)) {
        status = TRANS_RES_STAT_FAIL_INSTRUCTMSG;
    } else {
        TRNSVLOG(4, "dispatch(host=%s[%d])", cn.szhost, cn.sock);
        int rc = trndispatch(type.c_str(), data, static_cast<int>(rec->size), &out, &outsize);
        if (rc != 0) {
            TRNSVLOG(1, "trndispatch() failed. (host=%s[%d] ret=%d)", cn.szhost, cn.sock, rc);
            status = get_status(rc);
        } else if (out == nullptr) {
            TRNSVLOG(2, "no data. (host=%s[%d] data=%p/%d)", cn.szhost, cn.sock, out, outsize);
        }
    }
    int ret = send_param_reply(cn, TRANS_RES_GET_PARAM, status, out, outsize, true);
    std::free(out);
    return ret;
}

namespace {

// Runs an exec-parameter plug-in; the reply status of its result.
int dispatch_exec(TRNSV_CONNECT_INFO& cn, const std::string& type, void* data, size_t size,
                  void** out, int* outsize, bool* late) {
    int rc = trndispatch(type.c_str(), data, static_cast<int>(size), out, outsize);
    *late = rc == 19;
    if (rc != 0 && rc != 19)
        TRNSVLOG(1, "trndispatch() failed. (host=%s[%d] ret=%d)", cn.szhost, cn.sock, rc);
    return exec_status(rc);
}

}  // namespace

int trnsv_req_execparam(TRNSV_CONNECT_INFO& cn) {
    cn.nstatus = 0;
    if (!head_fits(cn, sizeof(TRANS_REQ_EXEC_PARAM_INFO))) return TRNSV_INVALID;
    auto* rec = reinterpret_cast<TRANS_REQ_EXEC_PARAM_INFO*>(cn.req_data());
    trnsv_conv_byteorder(rec, TRANS_REQ_EXEC_PARAM);
    const std::string type = field(rec->type, sizeof rec->type);
    bool known = false;
    const std::shared_ptr<const TRNSV_SETTINGS> settings = trnsv_settings();
    for (const auto& e : settings->pol.exparinfo) known = known || type == field(e.id, sizeof e.id);
    if (!known) {
        TRNSVLOG(1, "invalid type. (host=%s[%d] type=%s)", cn.szhost, cn.sock, type.c_str());
        cn.nstatus = TRANS_RES_STAT_FAIL_INSTRUCTMSG;
        return TRNSV_INVALID;
    }
    // A notice can end in a halt, reboot or panic: its sender is checked whatever the
    // client asked for.
    if (rec->limiter != 0 || type == "moxexecnotice") {
        if (int rc = check_client(cn); rc != 0) return rc;
    }
    TRNSVEVENT2(trnsv_ev::request_accepted, description(type), cn.szhost);
    return 0;
}

int trnsv_res_execparam(TRNSV_CONNECT_INFO& cn) {
    set_plugin_state();
    auto* rec = reinterpret_cast<TRANS_REQ_EXEC_PARAM_INFO*>(cn.req_data());
    const std::string type = field(rec->type, sizeof rec->type);
    unsigned char* data = nullptr;
    void* out = nullptr;
    int outsize = 0;
    int status = 0;
    int ret = 0;
    bool notice_late = false;
    if (!data_block(cn, sizeof *rec, rec->size, &data)) {
        status = TRANS_RES_STAT_FAIL_INSTRUCTMSG;
    } else if (type == "moxexecnotice" || type == "moxexecclear") {
        if (rec->size == 0 || rec->size < kNoticeFixed) {
            TRNSVLOG(1, "invalid idata. (%p %u)", data, rec->size);
            TRNSVEVENT1(trnsv_ev::request_refused_before, "notification from external");
            status = exec_status(1);
        } else {
            auto* in = reinterpret_cast<MOXEXEC_EXNOTICE_IN_PARAM*>(data);
            in->monnum = 0;
            const std::string name = field(in->monname, sizeof in->monname);
            const std::string category = field(in->type, sizeof in->type);
            const std::string keyword = field(in->target, sizeof in->target);
            std::vector<TRNSV_MRW_IN_INFO> chosen;
            int rc = trnsv_check_mrw(name, category, keyword, &chosen);
            if (rc != 0) {
                status = rc == 18   ? TRANS_RES_STAT_FAIL_NOEXISTRSC
                         : rc == 20 ? TRANS_RES_STAT_FAIL_INVALIDPARAM
                                    : TRANS_RES_STAT_FAIL_INTERNAL;
                if (!name.empty())
                    TRNSVLOG(1, "trnsv_check_mrw failed(name=%s ret=%d)", name.c_str(), rc);
                else
                    TRNSVLOG(1, "trnsv_check_mrw failed(type=%s target=%s ret=%d)",
                             category.c_str(), keyword.c_str(), rc);
                TRNSVEVENT1(trnsv_ev::request_refused_before, description(type));
                ret = rc;
            } else {
                std::vector<unsigned char> block(
                    rec->size + chosen.size() * sizeof(TRNSV_MRW_IN_INFO), 0);
                std::memcpy(block.data(), data, rec->size);
                auto* fixed = reinterpret_cast<MOXEXEC_EXNOTICE_IN_PARAM*>(block.data());
                fixed->monnum = static_cast<int32_t>(chosen.size());
                std::memcpy(block.data() + kNoticeFixed, chosen.data(),
                            chosen.size() * sizeof(TRNSV_MRW_IN_INFO));
                status = dispatch_exec(cn, type, block.data(), block.size(), &out, &outsize,
                                       &notice_late);
            }
        }
    } else {
        status = dispatch_exec(cn, type, data, rec->size, &out, &outsize, &notice_late);
    }
    if (status == 0 && out == nullptr)
        TRNSVLOG(2, "no data. (host=%s[%d] data=%p/%d)", cn.szhost, cn.sock, out, outsize);
    int rc = send_param_reply(cn, TRANS_RES_EXEC_PARAM, status, out, outsize, false);
    // Final actions a notice handed back run only now that the requester has its answer.
    if (notice_late) trnsv_erract_queue_notice(out, outsize);
    std::free(out);
    return rc != 0 ? rc : ret;
}

int trnsv_req_init_chk(TRNSV_CONNECT_INFO& cn) {
    TRNSVLOG(4, "request from host=%s)", cn.szhost);
    cn.nstatus = 0;
    return check_client(cn);
}

int trnsv_res_init_chk(TRNSV_CONNECT_INFO& cn) {
    return trnsv_reply_initialize(cn, TRANS_RES_INITIALIZE_CHK);
}
