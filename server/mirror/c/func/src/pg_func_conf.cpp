// Configuration access of the library: the module table (policy, log type and log keys of
// each calling program), the counted configuration contexts every reader opens around its
// reads, and the value getters all readers rest on. A key is looked up in the cluster
// configuration first and then in the loaded policies, so the policy files carry defaults.
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#include "cs_enum.h"
#include "mdfunc_int.h"
#include "mdfunc_shm.h"
#include "moxxml.h"

namespace mdfunc {
namespace {

struct ModuleEntry {
    int module;
    const char* policy;
    const char* type_key;    // null: the fixed type below
    const char* fixed_type;  // the file-system-check logs
    const char* level_key;
    const char* size_key;
};

constexpr std::array<ModuleEntry, 20> kModules{{
    {1, "mdagent", "/root/mdagent/type", nullptr, "/root/mdagent/log/level",
     "/root/mdagent/log/size"},
    {2, "mdadmn", "/root/mdadmn/type", nullptr, "/root/mdadmn/log/level", "/root/mdadmn/log/size"},
    {3, "mdfunc", "/root/mdfunc/type", nullptr, "/root/mdfunc/log/level", "/root/mdfunc/log/size"},
    {5, "md", "/root/resource/md/type", nullptr, "/root/md/log/level", "/root/md/log/size"},
    {6, "mdw", "/root/monitor/mdw/type", nullptr, "/root/mdw/log/level", "/root/mdw/log/size"},
    {7, "mdnw", "/root/monitor/mdnw/type", nullptr, "/root/mdnw/log/level", "/root/mdnw/log/size"},
    {8, "mdstat", "/root/mdstat/type", nullptr, "/root/mdstat/log/level", "/root/mdstat/log/size"},
    {9, "mdinit", "/root/mdinit/type", nullptr, "/root/mdinit/log/level", "/root/mdinit/log/size"},
    {10, "mdctrl", "/root/mdctrl/type", nullptr, "/root/mdctrl/log/level", "/root/mdctrl/log/size"},
    {11, "mdchng", "/root/mdchng/type", nullptr, "/root/mdchng/log/level", "/root/mdchng/log/size"},
    {12, "hd", "/root/resource/hd/type", nullptr, "/root/hd/log/level", "/root/hd/log/size"},
    {13, "hdw", "/root/monitor/hdw/type", nullptr, "/root/hdw/log/level", "/root/hdw/log/size"},
    {14, "hdnw", "/root/monitor/hdnw/type", nullptr, "/root/hdnw/log/level", "/root/hdnw/log/size"},
    {15, "hdstat", "/root/hdstat/type", nullptr, "/root/hdstat/log/level", "/root/hdstat/log/size"},
    {16, "hdinit", "/root/hdinit/type", nullptr, "/root/hdinit/log/level", "/root/hdinit/log/size"},
    {17, "hdctrl", "/root/hdctrl/type", nullptr, "/root/hdctrl/log/level", "/root/hdctrl/log/size"},
    {18, "hdchng", "/root/hdchng/type", nullptr, "/root/hdchng/log/level", "/root/hdchng/log/size"},
    {19, "hd", nullptr, "hd_fsck", "/root/hd/log/level", "/root/hd/log/size"},
    {20, "md", nullptr, "md_fsck", "/root/md/log/level", "/root/md/log/size"},
    {21, "mdperf", "/root/mdperf/type", nullptr, "/root/mdperf/log/level", "/root/mdperf/log/size"},
}};

const ModuleEntry* find_module(int module) {
    for (const ModuleEntry& e : kModules)
        if (e.module == module) return &e;
    return nullptr;
}

constexpr int kDefaultLogLevel = 4;
constexpr int kDefaultLogSize = 10000000;

}  // namespace

ConfigContext::ConfigContext(std::initializer_list<const char*> policies) {
    for (const char* p : policies)
        if (p != nullptr && *p != '\0') policies_.push_back(p);
    if (!TarvosInitConfig2(policies_.data(), static_cast<int>(policies_.size()), &code_))
        policies_.clear();
}

ConfigContext::~ConfigContext() {
    if (code_ != MDFUNC_OK) return;
    int ignored = 0;
    TarvosTerminateConfig2(policies_.data(), static_cast<int>(policies_.size()), &ignored);
}

bool get_int(const char* path, int& value, int& code) {
    return TarvosGetIntValue(path, &value, &code);
}

bool get_text(const char* path, CText& value, int& code) {
    char* text = nullptr;
    if (!TarvosGetCharValue(path, &text, &code)) return false;
    value.reset(text);
    return true;
}

bool get_text(const char* path, std::string& value, int& code) {
    CText text;
    if (!get_text(path, text, code)) return false;
    value = text.get();
    return true;
}

const char* resource_root(int type) {
    return type == MD_TYPE ? "/root/resource/md" : "/root/resource/hd";
}

// The resource type of an alias is the one the configuration segment records for it.
bool mirror_base(const char* alias, MirrorBase& out, int& code) {
    if (alias == nullptr || *alias == '\0') {
        code = MDFUNC_ERR_PARAM;
        return false;
    }
    int type = MD_TYPE;
    if (!TarvosGetShmNmpTypeFromAlias(alias, &type, &code)) return false;
    out.type = type == MD_TYPE ? MD_TYPE : HD_TYPE;
    out.base = std::string(resource_root(out.type)) + "@" + alias;
    out.policy = out.type == MD_TYPE ? "md" : "hd";
    out.regtype = out.policy;
    code = MDFUNC_OK;
    return true;
}

bool short_hostname(char (&name)[MOX_HOSTNAME_LEN]) {
    if (gethostname(name, sizeof name) != 0) return false;
    name[sizeof name - 1] = '\0';
    if (char* dot = std::strchr(name, '.')) *dot = '\0';
    return true;
}

int enum_count(const std::string& path, int& count) {
    int size = 0;
    int rc = xmllib_enum_value(path.c_str(), nullptr, &size);
    if (rc == MOX_XMLERR_NOTENOUGH_SIZE) rc = MOX_XMLERR_SUCCESS;
    count = rc == MOX_XMLERR_SUCCESS ? size / MOXXML_ENUM_ENTRY_LEN : 0;
    return rc;
}

int enum_entries(const std::string& path, std::vector<std::string>& out) {
    out.clear();
    int count = 0;
    int rc = enum_count(path, count);
    if (rc != MOX_XMLERR_SUCCESS || count == 0) return rc;
    std::vector<char> buffer;
    int size = count * MOXXML_ENUM_ENTRY_LEN;
    rc = cs::read_enumeration(path.c_str(), &buffer, &size);
    if (rc != MOX_XMLERR_SUCCESS) return rc;
    for (int i = 0; i < size / MOXXML_ENUM_ENTRY_LEN; ++i) {
        const char* slot = buffer.data() + static_cast<size_t>(i) * MOXXML_ENUM_ENTRY_LEN;
        out.emplace_back(slot, strnlen(slot, MOXXML_ENUM_ENTRY_LEN));
    }
    return rc;
}

}  // namespace mdfunc

using namespace mdfunc;

extern "C" {

BOOL TarvosInitConfig2(const char* const* policyFiles, int fileCount, int* lpErrCode) {
    if (policyFiles == nullptr || fileCount < 0) fileCount = 0;
    if (xmllib_init("mdfunc") != MOX_XMLERR_SUCCESS) {
        set_code(lpErrCode, MDFUNC_ERR_CONTEXT);
        return FALSE;
    }
    if (xmllib_load_config() != MOX_XMLERR_SUCCESS) {
        xmllib_term();
        set_code(lpErrCode, MDFUNC_ERR_CONTEXT);
        return FALSE;
    }
    for (int i = 0; i < fileCount; ++i) {
        if (xmllib_load_policy(policyFiles[i]) == MOX_XMLERR_SUCCESS) continue;
        for (int j = i - 1; j >= 0; --j) xmllib_unload_policy(policyFiles[j]);
        xmllib_unload_config();
        xmllib_term();
        set_code(lpErrCode, MDFUNC_ERR_CONTEXT);
        return FALSE;
    }
    set_code(lpErrCode, MDFUNC_OK);
    return TRUE;
}

BOOL TarvosTerminateConfig2(const char* const* policyFiles, int fileCount, int* lpErrCode) {
    if (policyFiles == nullptr || fileCount < 0) fileCount = 0;
    for (int i = 0; i < fileCount; ++i) xmllib_unload_policy(policyFiles[i]);
    xmllib_unload_config();
    xmllib_term();
    set_code(lpErrCode, MDFUNC_OK);
    return TRUE;
}

BOOL TarvosInitConfig(const char* policyFile, int* lpErrCode) {
    const bool none = policyFile == nullptr || *policyFile == '\0';
    return TarvosInitConfig2(none ? nullptr : &policyFile, none ? 0 : 1, lpErrCode);
}

BOOL TarvosTerminateConfig(const char* policyFile, int* lpErrCode) {
    const bool none = policyFile == nullptr || *policyFile == '\0';
    return TarvosTerminateConfig2(none ? nullptr : &policyFile, none ? 0 : 1, lpErrCode);
}

BOOL TarvosGetModuleType(int module, char** lpModuleType, int* lpErrCode) {
    MDF_TRACE(kSrcConf, kLevelTrace, "===enter===");
    BOOL result = FALSE;
    int code = MDFUNC_OK;
    const ModuleEntry* entry = find_module(module);
    if (entry == nullptr || lpModuleType == nullptr) {
        MDF_TRACE(kSrcConf, kLevelError, "parameter module<%d> is invalid", module);
        code = MDFUNC_ERR_PARAM;
    } else if (entry->type_key == nullptr) {
        *lpModuleType = strdup(entry->fixed_type);
        if (*lpModuleType == nullptr) {
            const int e = errno;
            MDF_TRACE(kSrcConf, kLevelError, "malloc error.errno(%d).msg(%s)", e, strerror(e));
            code = MDFUNC_ERR_NOMEM;
        } else {
            result = TRUE;
        }
    } else {
        ConfigContext ctx({entry->policy});
        if (!ctx.ok()) {
            MDF_TRACE(kSrcConf, kLevelError, "init config file error<0x%x>", ctx.code());
            code = MDFUNC_ERR_CONFIG;
        } else if (!TarvosGetCharValue(entry->type_key, lpModuleType, &code)) {
            MDF_TRACE(kSrcConf, kLevelError, "Get module<%d> type error<0x%x>", module, code);
        } else {
            code = MDFUNC_OK;
            result = TRUE;
        }
    }
    set_code(lpErrCode, code);
    MDF_TRACE(kSrcConf, kLevelTrace, "===exit=== module type<%s>", result ? *lpModuleType : "");
    return result;
}

BOOL TarvosGetLogConf(int module, LPPG_LOG_CONF lpLogConf, uint32_t* lpSize, int* lpErrCode) {
    const ModuleEntry* entry = find_module(module);
    if (entry == nullptr || lpSize == nullptr) {
        set_code(lpErrCode, MDFUNC_ERR_PARAM);
        return FALSE;
    }
    const uint32_t need = sizeof(PG_LOG_CONF) + 1;
    if (lpLogConf == nullptr || *lpSize < need) {
        *lpSize = need;
        set_code(lpErrCode, MDFUNC_ERR_SIZE);
        return FALSE;
    }
    ConfigContext ctx({entry->policy});
    if (!ctx.ok()) {
        set_code(lpErrCode, MDFUNC_ERR_CONFIG);
        return FALSE;
    }
    char* path = reinterpret_cast<char*>(lpLogConf + 1);
    path[0] = '\0';
    lpLogConf->logpath = path;
    int value = 0, code = 0;
    lpLogConf->level = get_int(entry->level_key, value, code) ? value : kDefaultLogLevel;
    lpLogConf->size = get_int(entry->size_key, value, code) ? value : kDefaultLogSize;
    set_code(lpErrCode, MDFUNC_OK);
    return TRUE;
}

BOOL TarvosGetIntValue(const char* lpPath, int* lpValue, int* lpErrCode) {
    int32_t value = 0;
    int size = sizeof value;
    const int rc = lpPath == nullptr ? MOX_XMLERR_OTHER
                                     : xmllib_get_value(lpPath, MOXXML_VALUE_INT, &value, &size);
    if (rc != MOX_XMLERR_SUCCESS) {
        MDF_TRACE(kSrcConf, kLevelError, "xmllib_get_value(%s,MOX_INT,...) failed, errno<0x%x>",
                  lpPath ? lpPath : "(null)", rc);
        set_code(lpErrCode,
                 rc == MOX_XMLERR_NOTEXIST_PATH ? MDFUNC_ERR_NOT_FOUND : MDFUNC_ERR_CONFIG);
        return FALSE;
    }
    if (lpValue != nullptr) *lpValue = value;
    set_code(lpErrCode, MDFUNC_OK);
    return TRUE;
}

// The value's text, allocated; the answer of xmllib in rc.
static char* read_allocated(const char* path, int& rc, int& code) {
    int size = 0;
    rc = path == nullptr ? MOX_XMLERR_OTHER
                         : xmllib_get_value(path, MOXXML_VALUE_STRING, nullptr, &size);
    if ((rc != MOX_XMLERR_SUCCESS && rc != MOX_XMLERR_NOTENOUGH_SIZE) || size <= 0) {
        if (rc == MOX_XMLERR_SUCCESS || rc == MOX_XMLERR_NOTENOUGH_SIZE) rc = MOX_XMLERR_OTHER;
        code = rc == MOX_XMLERR_NOTEXIST_PATH ? MDFUNC_ERR_NOT_FOUND : MDFUNC_ERR_CONFIG;
        return nullptr;
    }
    char* text = static_cast<char*>(calloc(static_cast<size_t>(size) + 1, 1));
    if (text == nullptr) {
        rc = MOX_XMLERR_SUCCESS;
        code = MDFUNC_ERR_NOMEM;
        return nullptr;
    }
    int room = size + 1;
    rc = xmllib_get_value(path, MOXXML_VALUE_STRING, text, &room);
    if (rc != MOX_XMLERR_SUCCESS) {
        free(text);
        code = MDFUNC_ERR_CONFIG;
        return nullptr;
    }
    code = MDFUNC_OK;
    return text;
}

BOOL TarvosGetCharValue(const char* lpPath, char** lpValue, int* lpErrCode) {
    int rc = 0, code = 0;
    char* text = read_allocated(lpPath, rc, code);
    if (text == nullptr) {
        if (code == MDFUNC_ERR_NOMEM) {
            const int e = errno;
            MDF_TRACE(kSrcConf, kLevelError, "malloc error. errno<%d> msg<%s>", e, strerror(e));
        } else {
            MDF_TRACE(kSrcConf, kLevelError,
                      "xmllib_get_value(%s,MOX_CHAR,...) failed, errno<0x%x>",
                      lpPath ? lpPath : "(null)", rc);
        }
        set_code(lpErrCode, code);
        return FALSE;
    }
    if (lpValue == nullptr) {
        free(text);
    } else {
        *lpValue = text;
    }
    set_code(lpErrCode, MDFUNC_OK);
    return TRUE;
}

BOOL TarvosGetString(const char* lpPath, char* string, int* lpErrCode) {
    int rc = 0, code = 0;
    char* text = read_allocated(lpPath, rc, code);
    if (text == nullptr) {
        if (code == MDFUNC_ERR_NOMEM) {
            const int e = errno;
            MDF_TRACE(kSrcConf, kLevelError, "malloc error, errno<%d>, msg<%s>", e, strerror(e));
        } else {
            MDF_TRACE(kSrcConf, kLevelError, "xmllib_get_value(%s,...), ret<0x%x>",
                      lpPath ? lpPath : "(null)", rc);
        }
        set_code(lpErrCode, code);
        return FALSE;
    }
    // The caller's buffer is sized for the value by contract; there is no size to check.
    if (string != nullptr) std::strcpy(string, text);
    free(text);
    set_code(lpErrCode, MDFUNC_OK);
    return TRUE;
}

BOOL convertDiskErrorActionStringToNum(const char* diskErrActStr,
                                       disk_error_action_value* diskErrActNum) {
    if (diskErrActStr == nullptr || diskErrActNum == nullptr) return FALSE;
    static constexpr std::array<std::pair<const char*, disk_error_action_value>, 3> kWords{{
        {"RESET", DISK_ERROR_ACTION_RESET},
        {"PANIC", DISK_ERROR_ACTION_PANIC},
        {"NONE", DISK_ERROR_ACTION_NONE},
    }};
    for (const auto& [word, value] : kWords) {
        if (strncmp(diskErrActStr, word, 32) == 0) {
            *diskErrActNum = value;
            return TRUE;
        }
    }
    return FALSE;
}

}  // extern "C"
