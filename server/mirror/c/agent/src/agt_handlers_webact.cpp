// Handlers of the actions an operator starts from the web manager (mirror and hybrid-disk
// recovery, isolation, activation) and of the activation one server's library asks of the other.
// Each acts on this server or passes the request as received to the server that must act; the
// answer of that server is then this handler's.
#include <arpa/inet.h>

#include <cstring>
#include <string>

#include "agt_handlers.h"
#include "cs_text.h"
#include "mdadmn.h"
#include "mdfunc_shm.h"

namespace agt {
namespace {

// These codes go back to the requester in iStatus, except kLibraryAliasUnknown, which is compared
// with the library's answer and then translated, and kEventCancelledByWeb, which is an event
// number for DmAlertOutput. kNotCurrentServer is used both ways: agentCmdActiveMirror also
// recognises it as the library's own word.
constexpr int32_t kServerNamesUnreadable = 0x230013;
constexpr int32_t kNoComm = 0x270010;
constexpr int32_t kNoSuchAction = 0x270020;
constexpr int32_t kNotOnServer = 0x230010;
constexpr int32_t kAliasUnknown = 0x230004;
constexpr int32_t kLibraryAliasUnknown = 0x360008;
constexpr int32_t kNotCurrentServer = 0x400000;
constexpr int32_t kNotBothCurrent = 0x270073;
constexpr int kEventCancelledByWeb = 23;

// Serves both as the size a recovery handler announces in its header and as the room offered to
// JupCallAgent for the other agent's answer, so a passed-on answer and a local one have the same
// length.
constexpr int kRecoveryResultSize = sizeof(AGENT_RESULT_RECOVERY_WEB);

// Passes the request on to `server` as request `id`: the connector rewrites the header for
// that id and sends the body as received.
bool pass_on(const char* server, int id, const Request& req, Result& res, int result_size) {
    // The request is const and its header gets rewritten for the new id, so the call works on a
    // copy. The length sent is the one the received header declares.
    Request copy = req;
    if (JupCallAgent(server, id, copy.bytes.data(), res.bytes.data(), req.header().iDataSize,
                     result_size))
        return true;
    // A failed call may leave part of an answer behind, so the buffer is cleared before the size
    // and code are written. That also wipes the size the handler set earlier, which is why it is
    // set again here. Callers can send `res` as it stands after a false return.
    res.bytes.fill(0);
    res.header().iDataSize = result_size;
    res.header().iStatus = kNoComm;
    return false;
}

// An exact comparison of the whole name against both slots; the order of the two servers does not
// matter.
bool is_one_of(const PG_SERVERS_NAMES& names, const std::string& server) {
    return server == names.svname[0] || server == names.svname[1];
}

// The broken-down time of a view in network order (its offset and zone travel as they are).
void tm_to_net(AGT_TM& t) {
    // Converts in place, so calling it twice on one view would undo the work on a little-endian
    // machine.
    for (int32_t* v : {&t.tm_sec, &t.tm_min, &t.tm_hour, &t.tm_mday, &t.tm_mon, &t.tm_year,
                       &t.tm_wday, &t.tm_yday, &t.tm_isdst})
        *v = net(*v);
}

// The recovery actions run on this server (all but the single-server one): false and the
// code when the action fails.
bool act_here(int action, int ignore, const std::string& alias, const std::string& source,
              DM_RECOVERY_INFO& view, int& code) {
    // Callers pass in a code that earlier lookups have used, so it starts again from AGT_OK here.
    code = AGT_OK;
    switch (action) {
        case 0: {
            // For a cancel, `ignore` does not reach the library: the value 1 asks for the event to
            // be raised, and that happens after the cancel has succeeded.
            const bool ok = DmCancleBuildMirror(alias.c_str(), &code);
            if (ok && ignore == 1) DmAlertOutput(kEventCancelledByWeb, alias.c_str());
            return ok;
        }
        case 3:
            // Callers pass the info part of their answer as `view`, so the library writes straight
            // into the answer, in host order until finish() converts it.
            return DmViewMirror(alias.c_str(), &view, &code);
        case 4:
            return DmBuildMirror(alias.c_str(), ignore, &code);
        case 5:
        // One library call serves both actions, told apart by its third argument: action 5 passes
        // 1 and action 6 passes 3. Unlike action 4, it also needs the source server's name.
        case 6:
            return DmForceBuildMirror(source.c_str(), alias.c_str(), action == 5 ? 1 : 3, ignore,
                                      &code);
        // Action 1 would end here too, so both callers must deal with the single-server recovery
        // before they call this.
        default:
            code = kNoSuchAction;
            return false;
    }
}

// The answer of an action run here; a view travels in network order.
void finish(AGENT_RESULT_RECOVERY_WEB& r, const std::string& alias, int action, bool ok, int code) {
    // The size is written again because callers may have zeroed the whole answer just before, as
    // they do after a single-server recovery.
    r.header.iDataSize = kRecoveryResultSize;
    if (!ok) {
        AGT_LOG(MOXLOG_LEVEL_ERROR, "<%s> recovery  action <%d> failed!errno<0x%x>", alias.c_str(),
                action, code);
        r.header.iStatus = code;
        return;
    }
    // Action 3 is the one that fills `info`. The fields are converted in place, so finish() must
    // run once per answer, and not on one passed on from another server, which has been through
    // this step there.
    if (action == 3) {
        r.info.status = net(r.info.status);
        r.info.percent = net(r.info.percent);
        r.info.current_iteration = net(r.info.current_iteration);
        r.info.total_iteration = net(r.info.total_iteration);
        tm_to_net(r.info.used_time);
        tm_to_net(r.info.left_time);
    }
    r.header.iStatus = AGT_OK;
}

}  // namespace

// Activates a mirror or hybrid disk on this server, found by its index. The answer's size is set
// before the first check so that each early return sends a complete header; the other handlers
// keep the same order. The connector must be up before the library calls.
Answer agentCmdActiveMirror(const Request& req, Result& res) {
    res.header().iDataSize = sizeof(AGENT_RESULT);
    Connector connector;
    if (!connector.ok()) {
        res.header().iStatus = AGT_ERR_CONNECTOR;
        return Answer::send;
    }
    const int index = index_of(req);
    const int option = req.body_int(offsetof(AGENT_REQUEST_ACTIVE_MIRROR, flagOption));
    int type = 0, code = 0;
    if (!TarvosGetShmNmpTypeFromIndex(index, &type, &code)) {
        res.header().iStatus = AGT_ERR_LOOKUP;
        return Answer::send;
    }
    // A hybrid disk is activated here if this server is one of its current ones. The library's
    // plain "not current" code reaches the requester unchanged, while other failures of the check
    // become AGT_ERR_LOOKUP. A mirror skips this test.
    if (type == HD_TYPE && !HdIsMySrvCurSrv(index, &code)) {
        res.header().iStatus = code == kNotCurrentServer ? kNotCurrentServer : AGT_ERR_LOOKUP;
        return Answer::send;
    }
    PG_NMPINFO info{};
    // The activation needs the `info` that the first call fills, and the short circuit skips it
    // when that call fails. `code` then belongs to whichever of the two failed.
    if (!JupGetNmpInfo(index, &info, &code) || !JupActiveMirror(index, &info, option, &code)) {
        AGT_LOG(MOXLOG_LEVEL_ERROR, "activation<%d> of nmp<%d> failed. errno<0x%x>", option, index,
                code);
        res.header().iStatus = code;
        return Answer::send;
    }
    res.header().iStatus = AGT_OK;
    return Answer::send;
}

// Handles a recovery request for a mirror in one of three ways. If the mirror is not defined here,
// the request goes to another server under the same id. Action 1 goes to the source server as a
// single-server request, and its status is turned into this answer. The remaining actions run here
// through act_here() and finish().
Answer agentCmdRecoveryWeb(const Request& req, Result& res) {
    // `r` is a typed view of the bytes in `res`, not a copy: what pass_on() writes or clears there
    // shows in `r` as well.
    auto& r = res.as<AGENT_RESULT_RECOVERY_WEB>();
    r.header.iDataSize = kRecoveryResultSize;
    const int action = req.body_int(offsetof(AGENT_REQUEST_RECOVERY_WEB, actionFlag));
    const int ignore = req.body_int(offsetof(AGENT_REQUEST_RECOVERY_WEB, ignoreflag));
    const std::string alias =
        req.body_text(offsetof(AGENT_REQUEST_RECOVERY_WEB, mdalias), AGT_ALIAS_SIZE);
    const std::string source =
        req.body_text(offsetof(AGENT_REQUEST_RECOVERY_WEB, sourceserver), AGT_WEB_SRV_NAME);
    Connector connector;
    if (!connector.ok()) {
        r.header.iStatus = AGT_ERR_CONNECTOR;
        return Answer::send;
    }
    int defined = 0, code = 0;
    if (!TarvosGetShmNmpLocalDefined(alias.c_str(), &defined, &code)) {
        r.header.iStatus = AGT_ERR_LOOKUP;
        return Answer::send;
    }
    if (defined != 1) {
        // Another server acts; never this one again, or the request would circle here.
        std::string target;
        // Cancel and view go to the first server in the mirror's definition, whatever source the
        // request names. The actions that move data go to the source the operator chose. Action 2,
        // for example, fits neither branch and is refused without being sent.
        if (action == 0 || action == 3) {
            int index = 0;
            PG_SERVERS_NAMES names{};
            if (!TarvosGetNmpindexFromNmpalias(alias.c_str(), &index, &code)) {
                r.header.iStatus = AGT_ERR_LOOKUP;
                return Answer::send;
            }
            if (!TarvosGetShmServerName(index, &names, &code)) {
                r.header.iStatus = kServerNamesUnreadable;
                return Answer::send;
            }
            target = names.svname[0];
        } else if (action == 1 || (action >= 4 && action <= 6)) {
            target = source;
        } else {
            r.header.iStatus = kNoSuchAction;
            return Answer::send;
        }
        char host[256] = {};
        // Example: action 4 arrives for a mirror not defined here, with this host as its source.
        // The target equals `host`, so the answer is kNotOnServer. An unreadable host name gives
        // the same code, since the comparison could not be made.
        if (!JupGetHostName(host, &code) || target.empty() || target == host) {
            r.header.iStatus = kNotOnServer;
            return Answer::send;
        }
        // The result can be ignored: `res` holds either the other server's answer or the kNoComm
        // answer that pass_on() built.
        pass_on(target.c_str(), AGT_WEB_RECOVERY, req, res, kRecoveryResultSize);
        return Answer::send;
    }
    // The body goes out unchanged because agentCmdSingleForceRecovery reads the alias from this
    // same request layout.
    if (action == 1) {
        if (!pass_on(source.c_str(), AGT_REQ_SINGLE_FORCE_RECOVERY, req, res,
                     kRecoveryResultSize)) {
            AGT_LOG(MOXLOG_LEVEL_ERROR,
                    "nmp<%s>recovery(actionflag<%d>) on server<%s> failed due to "
                    "communication error",
                    alias.c_str(), action, source.c_str());
            return Answer::send;
        }
        // The status must be read before the buffer is cleared. The answer is then rebuilt by
        // finish(), which logs a failure here too, with this request's action number.
        code = res.header().iStatus;
        res.bytes.fill(0);
        finish(r, alias, action, code == AGT_OK, code);
        return Answer::send;
    }
    const bool ok = act_here(action, ignore, alias, source, r.info, code);
    finish(r, alias, action, ok, code);
    return Answer::send;
}

// Handles a recovery request for a hybrid disk. Apart from a view, the request first moves to the
// source server, so past that point `source` is this host. The current servers are then confirmed
// in the way the action needs, before anything is changed.
Answer agentCmdRecoveryHdWeb(const Request& req, Result& res) {
    auto& r = res.as<AGENT_RESULT_RECOVERY_WEB>();
    r.header.iDataSize = kRecoveryResultSize;
    const int action = req.body_int(offsetof(AGENT_REQUEST_HDRECOVERY_WEB, actionflag));
    const int ignore = req.body_int(offsetof(AGENT_REQUEST_HDRECOVERY_WEB, ignoreflag));
    const std::string alias =
        req.body_text(offsetof(AGENT_REQUEST_HDRECOVERY_WEB, mdalias), AGT_WEB_HD_ALIAS);
    const std::string source =
        req.body_text(offsetof(AGENT_REQUEST_HDRECOVERY_WEB, sourceserver), AGT_WEB_SRV_NAME);
    const std::string dest =
        req.body_text(offsetof(AGENT_REQUEST_HDRECOVERY_WEB, destserver), AGT_WEB_SRV_NAME);
    Connector connector;
    if (!connector.ok()) {
        r.header.iStatus = AGT_ERR_CONNECTOR;
        return Answer::send;
    }
    char host[256] = {};
    int code = 0;
    if (!JupGetHostName(host, &code)) {
        r.header.iStatus = code;
        return Answer::send;
    }
    // This comes before the action is checked, so an unknown action naming another source is
    // passed on and its answer comes from there.
    if (source != host && action != 3) {
        // The source server acts; a view is answered by whichever current server is asked.
        pass_on(source.c_str(), AGT_WEB_HD_RECOVERY, req, res, kRecoveryResultSize);
        return Answer::send;
    }
    PG_SERVERS_NAMES names{};
    bool ok = false;
    switch (action) {
        case 0:
        case 1:
        case 3:
            // The confirmation also fills `names`, which the single-server recovery below relies
            // on. A change under way keeps its own code so the requester can tell it from other
            // failures, which are merged into AGT_ERR_CUR_UNCONFIRMED.
            if (!DmNormalConfirmCurrent(0, alias.c_str(), &names, &code)) {
                r.header.iStatus = code == AGT_ERR_CUR_SRV_CHANGING ? AGT_ERR_CUR_SRV_CHANGING
                                                                    : AGT_ERR_CUR_UNCONFIRMED;
                return Answer::send;
            }
            if (action != 1) {
                ok = act_here(action, ignore, alias, source, r.info, code);
                break;
            }
            if (!is_one_of(names, source)) {
                AGT_LOG(MOXLOG_LEVEL_ERROR, "Server(%s) is not (%s)'s current server.errno<0x%0x>",
                        source.c_str(), alias.c_str(), kNotCurrentServer);
                r.header.iStatus = kNotCurrentServer;
                return Answer::send;
            }
            {
                // The single-server recovery is the mirror request 49 of this server's own
                // agent, which the gate there lets through only on a current server.
                AGENT_REQUEST_RECOVERY_WEB single{};
                // The hybrid-disk request has its own layout, so a mirror request is built field
                // by field instead of using pass_on(). The two words are copied as raw bytes to
                // keep the byte order they arrived in, because they go out on the wire again.
                std::memcpy(&single.actionFlag,
                            req.bytes.data() + offsetof(AGENT_REQUEST_HDRECOVERY_WEB, actionflag),
                            sizeof single.actionFlag);
                std::memcpy(&single.ignoreflag,
                            req.bytes.data() + offsetof(AGENT_REQUEST_HDRECOVERY_WEB, ignoreflag),
                            sizeof single.ignoreflag);
                cs::copy_field(single.mdalias, alias);
                cs::copy_field(single.sourceserver, source);
                if (!JupCallAgent(source.c_str(), AGT_REQ_SINGLE_FORCE_RECOVERY, &single,
                                  res.bytes.data(), sizeof single, kRecoveryResultSize)) {
                    code = kNoComm;
                } else {
                    code = res.header().iStatus;
                }
                // The inner answer has given its status and is dropped; finish() then writes a
                // fresh one from `ok` and `code`.
                res.bytes.fill(0);
                ok = code == AGT_OK;
            }
            break;
        case 4:
        case 5:
        case 6:
            // Here `names` is input: the pair the operator named, source first, which the library
            // is asked to confirm as the two current servers.
            cs::copy_field(names.svname[0], source);
            cs::copy_field(names.svname[1], dest);
            // A change of a current server under way is reported even by a call that
            // otherwise confirms both.
            if (!HdConfirmBothCurSrv(alias.c_str(), &names, &code) ||
                code == AGT_ERR_CUR_SRV_CHANGING) {
                AGT_LOG(MOXLOG_LEVEL_ERROR, "HdConfirmBothCurSrv(%s,%s,%s) error<0x%x>",
                        alias.c_str(), source.c_str(), dest.c_str(), code);
                r.header.iStatus =
                    code == AGT_ERR_CUR_SRV_CHANGING ? AGT_ERR_CUR_SRV_CHANGING : kNotBothCurrent;
                return Answer::send;
            }
            ok = act_here(action, ignore, alias, source, r.info, code);
            break;
        // `ok` is still false, so finish() logs the action and sends kNoSuchAction.
        default:
            code = kNoSuchAction;
            break;
    }
    finish(r, alias, action, ok, code);
    return Answer::send;
}

// The receiving end of action 1 from both recovery handlers. It takes just the alias from the
// request; the action, ignore flag and source it may carry are not read. Both senders compare the
// returned status with AGT_OK.
Answer agentCmdSingleForceRecovery(const Request& req, Result& res) {
    res.header().iDataSize = kRecoveryResultSize;
    Connector connector;
    if (!connector.ok()) {
        res.header().iStatus = AGT_ERR_CONNECTOR;
        return Answer::send;
    }
    const std::string alias =
        req.body_text(offsetof(AGENT_REQUEST_RECOVERY_WEB, mdalias), AGT_ALIAS_SIZE);
    int code = AGT_OK;
    if (!DmSingleForceBuildMirror(alias.c_str(), 0, FALSE, &code))
        AGT_LOG(MOXLOG_LEVEL_ERROR,
                "DmSingleForceBuildMirror(%s, NULL, 0, FALSE,...) errno. "
                "errno<0x%x>",
                alias.c_str(), code);
    res.header().iStatus = code;
    return Answer::send;
}

// Checks that the named server belongs to the mirror or hybrid disk, then hands the request to
// that server's agent. There is no shortcut for this host: naming it sends the request through the
// connector as well.
Answer agentCmdIsolateMirrorWeb(const Request& req, Result& res) {
    res.header().iDataSize = sizeof(AGENT_RESULT);
    Connector connector;
    if (!connector.ok()) {
        res.header().iStatus = AGT_ERR_CONNECTOR;
        return Answer::send;
    }
    const std::string alias =
        req.body_text(offsetof(AGENT_REQUEST_ISOLATE_WEB, mdalias), AGT_ALIAS_SIZE);
    const std::string server =
        req.body_text(offsetof(AGENT_REQUEST_ISOLATE_WEB, servername), AGT_WEB_SRV_NAME);
    PG_SERVERS_NAMES names{};
    int type = 0, code = 0;
    if (!DmNormalConfirmCurrent(0, alias.c_str(), &names, &code)) {
        res.header().iStatus = code;
        return Answer::send;
    }
    // The names left by the confirmation are cleared so that the membership test below rests on
    // what shared memory gives for this alias.
    names = PG_SERVERS_NAMES{};
    if (!TarvosGetShmNmpTypeFromAlias(alias.c_str(), &type, &code) ||
        !TarvosGetShmSrvNameFromAlias(alias.c_str(), &names, &code)) {
        res.header().iStatus = AGT_ERR_LOOKUP;
        return Answer::send;
    }
    if (!is_one_of(names, server)) {
        // The same mismatch has two meanings: a mirror is not defined on that server, while a
        // hybrid disk may be but does not have it as a current server. Hence the two codes.
        if (type == MD_TYPE) {
            AGT_LOG(MOXLOG_LEVEL_ERROR, "NMP(%s) not defined on server(%s).", alias.c_str(),
                    server.c_str());
            res.header().iStatus = kNotOnServer;
        } else {
            AGT_LOG(MOXLOG_LEVEL_ERROR,
                    "The Current Server of hybrid disk (%s) is not specified server(%s).",
                    alias.c_str(), server.c_str());
            res.header().iStatus = kNotCurrentServer;
        }
        return Answer::send;
    }
    // After a successful call the header is the one received from the other agent, so the size is
    // set again. On failure pass_on() has already set it.
    if (pass_on(server.c_str(), AGT_REQ_ISOLATE_MIRROR, req, res, sizeof(AGENT_RESULT)))
        res.header().iDataSize = sizeof(AGENT_RESULT);
    return Answer::send;
}

// Activation by alias, as the web manager asks for it. The request is not passed on by this
// handler: DmActiveMirror gets the name of the server that is to act.
Answer agentCmdActiveWeb(const Request& req, Result& res) {
    res.header().iDataSize = sizeof(AGENT_RESULT);
    Connector connector;
    if (!connector.ok()) {
        res.header().iStatus = AGT_ERR_CONNECTOR;
        return Answer::send;
    }
    const std::string alias =
        req.body_text(offsetof(AGENT_REQUEST_ACTIVE_WEB, mdalias), AGT_ALIAS_SIZE);
    // The field at 1116 names the server that acts (the source server).
    const std::string source =
        req.body_text(offsetof(AGENT_REQUEST_ACTIVE_WEB, servername), AGT_WEB_SRV_NAME);
    const int option = req.body_int(offsetof(AGENT_REQUEST_ACTIVE_WEB, actionflag));
    int type = 0, code = 0;
    if (!TarvosGetShmNmpTypeFromAlias(alias.c_str(), &type, &code)) {
        // The library's 0x360008 becomes 0x230004 for the requester; other lookup failures become
        // AGT_ERR_LOOKUP.
        res.header().iStatus = code == kLibraryAliasUnknown ? kAliasUnknown : AGT_ERR_LOOKUP;
        return Answer::send;
    }
    // The server's membership is checked here for a mirror. A hybrid disk goes straight to the
    // library call.
    if (type == MD_TYPE) {
        PG_SERVERS_NAMES names{};
        if (!TarvosGetShmSrvNameFromAlias(alias.c_str(), &names, &code)) {
            res.header().iStatus = AGT_ERR_LOOKUP;
            return Answer::send;
        }
        if (!is_one_of(names, source)) {
            AGT_LOG(MOXLOG_LEVEL_ERROR, "NMP(%s) not defined on server(%s).", alias.c_str(),
                    source.c_str());
            res.header().iStatus = kNotOnServer;
            return Answer::send;
        }
    }
    // The status sent is `code` alone, so a value left by the lookups must not survive into it.
    code = AGT_OK;
    DmActiveMirror(option, source.c_str(), alias.c_str(), &code);
    res.header().iStatus = code;
    return Answer::send;
}

Answer agentCmdGetDiffPercnetWeb(const Request& req, Result& res) {
    auto& r = res.as<AGENT_RESULT_GETDIFFPER_WEB>();
    // `r` is a reference, so sizeof gives the size of the whole answer structure, not of a
    // pointer.
    r.header.iDataSize = sizeof r;
    Connector connector;
    if (!connector.ok()) {
        r.header.iStatus = AGT_ERR_CONNECTOR;
        return Answer::send;
    }
    const std::string alias =
        req.body_text(offsetof(AGENT_REQUEST_MDALIAS_WEB, mdalias), AGT_ALIAS_SIZE);
    PG_SERVERS_NAMES names{};
    DM_MIRROR_DIFF_PERCENT diff{};
    int code = 0;
    // The percentages are read once the current servers are confirmed; if that fails, the second
    // call is skipped and its failure code is the one sent.
    if (!DmNormalConfirmCurrent(0, alias.c_str(), &names, &code) ||
        !DmGetDiffPercentAnyMode(alias.c_str(), &diff, 1, &code)) {
        AGT_LOG(MOXLOG_LEVEL_ERROR, "difference percentages of <%s> error<0x%x>", alias.c_str(),
                code);
        r.header.iStatus = code;
        return Answer::send;
    }
    for (int side = 0; side < 2; ++side) {
        const PG_NMP_DIFF_PERCENT& d = diff.pgNmpDiffPercent[side];
        // The copy takes the size of the answer's field, so the library's name field must be at
        // least that long. Names travel as bytes; the numbers beside them are put in network
        // order.
        std::memcpy(r.per[side].serverName, d.serverName, sizeof r.per[side].serverName);
        r.per[side].diffpercent = net(d.diffpercent);
        r.per[side].fspercent = net(d.fspercent);
    }
    r.diffpercent = net(diff.diffpercent);
    r.header.iStatus = AGT_OK;
    return Answer::send;
}

}  // namespace agt
