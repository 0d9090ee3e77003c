// The check every request passes before its handler: the mirror it names must exist and
// be usable (its CP and DP in order), and for a hybrid disk this server must be allowed
// to act for it. The answer of a refusal is only the status word.
#include "agt_conn.h"
#include "mdadmn.h"
#include "mdfunc_shm.h"

namespace agt {
namespace {

constexpr int kOkStatus = 1;

}  // namespace

int32_t gate(const Request& req) {
    const RequestRule& rule = request_rule(req.id());
    if (rule.gate == Gate::none) return 0;
    const std::string_view name = request_name(req.id());
    int index = 0;
    int code = 0;
    if (rule.gate == Gate::index_cur || rule.gate == Gate::index) {
        index = req.body_int(offsetof(AGENT_REQUEST_NMP_INDEX, indexOfNMP));
    } else {
        const std::string alias = req.body_text(rule.alias_offset, AGT_ALIAS_SIZE);
        if (!TarvosGetNmpindexFromNmpalias(alias.c_str(), &index, &code)) {
            AGT_LOG(MOXLOG_LEVEL_ERROR, "TarvosGetNmpindexFromNmpalias(%s).error<0x%0x>",
                    alias.c_str(), code);
            return AGT_ERR_NMP_UNRESOLVED;
        }
    }
    int ok = 0;
    if (!TarvosGetShmTraceNmpOkStatusByIndex(index, &ok, &code) || ok != kOkStatus) {
        AGT_LOG(MOXLOG_LEVEL_ERROR, "Nmp(%d)'s CP or DP partition is error,fuction name is %.*s",
                index, static_cast<int>(name.size()), name.data());
        return AGT_ERR_PARTITION;
    }
    if (rule.gate == Gate::alias_ok) return 0;
    int type = 0;
    if (!TarvosGetShmNmpTypeFromIndex(index, &type, &code)) return AGT_ERR_NMP_UNRESOLVED;
    if (type == MD_TYPE) return 0;
    int changing = 0;
    if (!TarvosGetShmCurChangingFlag(index, &changing, &code)) return AGT_ERR_NMP_UNRESOLVED;
    if (changing == 1) {
        AGT_LOG(MOXLOG_LEVEL_ERROR, "current server is changing!AgentFuncName<%.*s>",
                static_cast<int>(name.size()), name.data());
        return AGT_ERR_CUR_SRV_CHANGING;
    }
    if (rule.gate == Gate::index) return 0;
    if (!HdIsMySrvCurSrv(index, &code)) {
        AGT_LOG(MOXLOG_LEVEL_ERROR, "HdIsMySrvCurSrv(%d).errorno<0x%0x>.AgentFuncName<%.*s>", index,
                code, static_cast<int>(name.size()), name.data());
        return AGT_ERR_NOT_CUR_SRV;
    }
    return 0;
}

}  // namespace agt
