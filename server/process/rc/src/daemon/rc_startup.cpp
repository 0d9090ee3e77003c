// Start-up helpers: the parent check (only a parent positively seen to be another program
// than the process manager is refused) and the policies of every type of a category.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cs_run.h"
#include "gmint.h"
#include "moxxml.h"
#include "rc.h"

namespace {

// Reads a path value of a policy loaded for the purpose; false when anything failed.
bool policy_value(const char* policy, const char* key, char* buf, int size) {
    int ret = xmllib_load_policy(policy);
    if (ret != 0) {
        RCTR(1, "xmllib_load_policy(%s) failed(ret:%d)", policy, ret);
        return false;
    }
    ret = rc_get_str(key, buf, size);
    if (ret != 0) RCTR(1, "xmllib_get_value(%s) failed(ret:%d)", key, ret);
    if (int r = xmllib_unload_policy(policy); r != 0)
        RCTR(1, "xmllib_unload_policy(%s) failed(ret:%d)", policy, r);
    return ret == 0;
}

}  // namespace

int rc_check_exec(void) {
    char inst[1024] = "";
    char pm[1024] = "";
    if (!policy_value("all", "/root/all/path", inst, sizeof inst) ||
        !policy_value("pm", "/root/pm/path", pm, sizeof pm))
        return 0;
    std::string expected = std::string(inst) + "/" + pm;
    const std::string parent = cs::process_exe(getppid());
    if (expected != parent) {
        RCTR(1, "parent:%s,pm:%s", parent.c_str(), expected.c_str());
        return 1;
    }
    return 0;
}

namespace {

// The types listed at "/root/<category>/types"; none when the list is absent.
bool category_types(const char* category, std::vector<std::string>* types) {
    char path[256];
    std::snprintf(path, sizeof path, "/root/%s/types", category);
    int ret = rc_enum_names(path, types);
    if (ret == 4) return true;
    if (ret != 0) {
        RCTR(1, "xmllib_enum_value(%s) failed(%#x).", path, static_cast<unsigned>(ret));
        return false;
    }
    return true;
}

}  // namespace

int rc_load_policies(const char* category) {
    std::vector<std::string> types;
    if (!category_types(category, &types)) return -1;
    int ret = 0;
    for (size_t i = 0; i < types.size(); ++i) {
        if ((ret = xmllib_load_policy(types[i].c_str())) != 0) {
            RCTR(1, "xmllib_load_policy(%s) failed(%#x).", types[i].c_str(),
                 static_cast<unsigned>(ret));
            while (i-- > 0) xmllib_unload_policy(types[i].c_str());
            return -1;
        }
    }
    return 0;
}

int rc_unload_policies(const char* category) {
    std::vector<std::string> types;
    if (!category_types(category, &types)) return -1;
    int ret = 0;
    for (const std::string& t : types)
        if ((ret = xmllib_unload_policy(t.c_str())) != 0) {
            RCTR(1, "xmllib_unload_policy(%s) failed(%#x).", t.c_str(), static_cast<unsigned>(ret));
            return -1;
        }
    return 0;
}
