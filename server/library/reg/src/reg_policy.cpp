// The registry description of the policy "reg" and the initial values it gives.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "moxxml.h"
#include "moxxml_read.h"
#include "reg_state.h"

namespace {

// False means that the text could not be read and that the failure is already logged, so callers
// only pick their return code.
bool get_text(const char* key, char* out, int size) {
    const moxxml::Read r = moxxml::read_text(key, {out, size_t(size)});
    if (!r.ok()) REGLOG_AT("reg_loadreg", 1, "xmllib_get_value(%s) failed(ret:%d)", key, r.code);
    return r.ok();
}

// A value that cannot be read reads as 0.
bool get_int(const char* key, int* out) {
    *out = 0;
    const moxxml::Read r = moxxml::read_int(key, *out);
    if (!r.ok()) REGLOG_AT("reg_loadreg", 1, "xmllib_get_value(%s) failed(ret:%d)", key, r.code);
    return r.ok();
}

// Needs t.type filled in. On an error after the allocation, prlist stays attached to t, half
// filled, and loadreg frees it through deletereg.
int load_values(reg_tlist& t) {
    char key[2200];
    std::snprintf(key, sizeof key, "/root/reg/%s/regnum", t.type);
    if (!get_int(key, &t.regnum) || t.regnum < 1) {
        if (t.regnum < 1)
            REGLOG_AT("reg_loadreg", 1, "xmllib_get_value(%s) failed(ret:%d)", key, 0);
        // regnum goes back to 0 so that it never promises entries while prlist is null;
        // initial_content loops up to regnum.
        t.regnum = 0;
        return REG_ERR_POLICY_VALUE;
    }
    // The zeroed memory matters: only one of ivalue and cvalue is read for each entry, and the
    // other keeps its 0 or empty text.
    t.prlist =
        static_cast<reg_rlist*>(std::calloc(static_cast<size_t>(t.regnum), sizeof(reg_rlist)));
    if (t.prlist == nullptr) {
        REGLOG_AT("reg_loadreg", 1, "malloc(%d) failed(errno:%d)",
                  static_cast<int>(t.regnum * sizeof(reg_rlist)), errno);
        t.regnum = 0;
        return REG_ERR_NOMEM;
    }
    for (int k = 0; k < t.regnum; ++k) {
        reg_rlist& r = t.prlist[k];
        char node[64];
        // Nodes count from 1, so k = 0 reads reg1. A type of at most 31 characters and a ten-digit
        // number need 10 + 31 + 4 + 10 = 55 characters, which fits node.
        std::snprintf(node, sizeof node, "/root/reg/%s/reg%d", t.type, k + 1);
        // Each call overwrites the shared key buffer, so a returned pointer is good only until the
        // next call. The reads below use it up one at a time, in order.
        auto at = [&](const char* leaf) {
            std::snprintf(key, sizeof key, "%s/%s", node, leaf);
            return key;
        };
        if (!get_text(at("name"), r.name, sizeof r.name) ||
            !get_text(at("comment"), r.comment, sizeof r.comment) ||
            !get_int(at("kind"), &r.kind) || !get_int(at("rscname"), &r.brscname)) {
            return REG_ERR_POLICY_VALUE;
        }
        // r.kind must be read before this, as it selects the type of "init". Any kind other than
        // REG_KIND_INT is read as text.
        const bool init_ok = r.kind == REG_KIND_INT
                                 ? get_int(at("init"), &r.ivalue)
                                 : get_text(at("init"), r.cvalue, sizeof r.cvalue);
        if (!init_ok || !get_text(at("path"), r.path, sizeof r.path)) return REG_ERR_POLICY_VALUE;
        // r.path is a step inside the policy, not a directory on disk: type t with path p looks up
        // /root/reg/t/p/file, and that leaf gives the file name.
        std::snprintf(key, sizeof key, "/root/reg/%s/%s/file", t.type, r.path);
        if (!get_text(key, r.fname, sizeof r.fname)) return REG_ERR_POLICY_VALUE;
    }
    return 0;
}

}  // namespace

namespace reg {

// Lists end with an entry of no type name, so a list never depends on the global typenum
// that another thread's load may be rewriting.
void deletereg(reg_tlist* list) {
    // Null is accepted because loadreg also comes here when the list itself could not be
    // allocated.
    if (list == nullptr) return;
    // Types whose values were not loaded still have a null prlist, which free ignores, so a partly
    // loaded list can be passed.
    for (int i = 0; list[i].type[0] != '\0'; ++i) std::free(list[i].prlist);
    std::free(list);
}

// On success the caller owns the list and frees it with deletereg; on failure *out is null. The
// configuration library must be open, which initial_content does through open_config.
int loadreg(reg_tlist** out) {
    REG_ENTER("reg_loadreg", 8);
    *out = nullptr;
    int rc = xmllib_load_policy("reg");
    if (rc != 0) {
        REGLOG_AT("reg_loadreg", 1, "xmllib_load_policy(reg) failed(ret:%d)", rc);
        return REG_ERR_POLICY;
    }
    int count = 0;
    reg_tlist* list = nullptr;
    rc = 0;
    // One entry more than count is allocated and left zeroed as the end mark: for 3 types there
    // are 4 entries, and list[3] has the empty type name that stops the walks.
    if (!get_int("/root/reg/typenum", &count) || count < 1) {
        rc = REG_ERR_POLICY_VALUE;
    } else if ((list = static_cast<reg_tlist*>(
                    std::calloc(static_cast<size_t>(count) + 1, sizeof(reg_tlist)))) == nullptr) {
        REGLOG_AT("reg_loadreg", 1, "malloc(%d) failed(errno:%d)",
                  static_cast<int>(count * sizeof(reg_tlist)), errno);
        rc = REG_ERR_NOMEM;
    } else {
        typenum = count;
        char key[64];
        // The first error ends this loop and keeps the next one from starting, so rc holds the
        // earliest failure.
        for (int i = 0; i < count && rc == 0; ++i) {
            std::snprintf(key, sizeof key, "/root/reg/type%d", i + 1);
            if (!get_text(key, list[i].type, sizeof list[i].type)) rc = REG_ERR_POLICY_VALUE;
        }
        for (int i = 0; i < count && rc == 0; ++i) rc = load_values(list[i]);
    }
    // The policy is unloaded after a failed read too; an unload failure is logged but does not
    // replace rc.
    if (int urc = xmllib_unload_policy("reg"); urc != 0) {
        REGLOG_AT("reg_loadreg", 1, "xmllib_unload_policy(reg) failed(ret:%d)", urc);
    }
    if (rc != 0) {
        deletereg(list);
        list = nullptr;
    }
    *out = list;
    REG_EXIT("reg_loadreg", 8, rc);
    return rc;
}

}  // namespace reg

namespace reg {

// The policy is loaded anew on each call and nothing is cached. kind and content are written only
// on success.
int initial_content(const char* func, const char* type, const char* fname, int* kind,
                    std::string* content) {
    bool config_loaded = false;
    if (int rc = open_config(func, &config_loaded); rc != 0) return rc;
    reg_tlist* list = nullptr;
    int rc = loadreg(&list);
    // Closed before rc is looked at, so both outcomes release the configuration; the list is
    // separate memory and stays usable.
    close_config(func, config_loaded);
    if (rc != 0) {
        REGLOG_AT(func, 1, "reg_loadreg() failed(ret:%d)", rc);
        return rc;
    }
    // Points into list, so kind and content must be copied out before deletereg.
    const reg_rlist* entry = nullptr;
    for (int i = 0; list[i].type[0] != '\0' && entry == nullptr; ++i) {
        if (std::strcmp(list[i].type, type) != 0) continue;
        for (int k = 0; k < list[i].regnum; ++k) {
            // The match is on the file name from the "file" leaf, not on the entry's name or path.
            if (std::strcmp(list[i].prlist[k].fname, fname) == 0) {
                entry = &list[i].prlist[k];
                break;
            }
        }
        // The first type of that name decides; when it lacks the file, the result is
        // REG_ERR_NOT_FOUND.
        break;
    }
    if (entry == nullptr) {
        REGLOG_AT(func, 1, "NOT FOUND: type:%s,reg:%s", type, fname);
        deletereg(list);
        return REG_ERR_NOT_FOUND;
    }
    *kind = entry->kind;
    if (entry->kind == REG_KIND_INT)
        *content = std::to_string(entry->ivalue);
    else
        content->assign(entry->cvalue, strnlen(entry->cvalue, sizeof entry->cvalue));
    // Leaves room for the terminating zero in a buffer of REG_VALUE_MAX bytes.
    if (content->size() > REG_VALUE_MAX - 1) content->resize(REG_VALUE_MAX - 1);
    deletereg(list);
    return 0;
}

}  // namespace reg

MOX_API int reg_clear_value(const char* type, const char* rscname, const char* fname) {
    REG_ENTER(__func__, 4);
    // The names are logged before they are checked and may be null, hence shown().
    REGLOG(4, "reg_clear_value(type:%s,rsc:%s,fname:%s)", reg::shown(type), reg::shown(rscname),
           reg::shown(fname));
    if (!reg::initialised(__func__)) return REG_ERR_NOT_INIT;
    if (!reg::valid_type(type) || !reg::valid_object(rscname) || !reg::valid_fname(fname)) {
        REGLOG(1, "invalid arg");
        return REG_ERR_INVALID_ARG;
    }
    int kind = 0;
    std::string content;
    int rc = reg::initial_content(__func__, type, fname, &kind, &content);
    if (rc != 0) return rc;
    if (kind == REG_KIND_INT) {
        // Turns the decimal text from initial_content back into a number, for example "42" into
        // 42, because an integer is handed to reg_set_value as 4 binary bytes.
        const int32_t v = static_cast<int32_t>(std::strtol(content.c_str(), nullptr, 10));
        REGLOG(4, "CALL: reg_set_value(type:%s,rsc:%s,reg:%s,kind:%d,value:%d)", type,
               reg::shown(rscname), fname, kind, v);
        rc = reg_set_value(type, rscname, fname, kind, 4, &v, 0);
    } else {
        REGLOG(4, "CALL: reg_set_value(type:%s,rsc:%s,reg:%s,kind:%d,value:%s)", type,
               reg::shown(rscname), fname, kind, content.c_str());
        rc = reg_set_value(type, rscname, fname, kind, REG_VALUE_MAX, content.c_str(), 0);
    }
    if (rc != 0) {
        REGLOG(1, "reg_set_value(type:%s,rsc:%s,reg:%s) failed(ret:%d)", type, reg::shown(rscname),
               fname, rc);
    }
    REG_EXIT(__func__, 4, rc);
    return rc;
}
