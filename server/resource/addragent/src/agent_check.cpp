// "--test": checks a resource of the configuration being applied with the type's checks
// of its values and appends the findings to the check result file.
#include <cstdio>
#include <string>

#include "addragent.h"
#include "chklog.h"
#include "tracersc.h"

namespace {

constexpr const char* kSuccess = "Success in a composition check.";
constexpr const char* kInvalidArgument = "Invalid argument.";
constexpr const char* kNoComment = "Path of Comment does not exist.";
constexpr const char* kCommentLength = "Length of Comment is out of range.";
constexpr const char* kInternal = "Internal error occurred.";

int comment_check(const char* rsc) {
    char path[256];
    std::snprintf(path, sizeof path, "/root/resource/%s@%s/comment", addr_kind->type, rsc);
    char comment[128];
    int size = sizeof comment;
    const int r = xmllib_get_value(path, MOXXML_VALUE_STRING, comment, &size);
    if (r == 0) return 0;
    TR(1, "xmllib_get_value(%s) failed. (ret=%d)", path, r);
    if (r == MOX_XMLERR_NOTENOUGH_SIZE)
        chk_log_write(1, 98, "%s", kCommentLength);
    else if (r == MOX_XMLERR_NOTEXIST_PATH)
        chk_log_write(1, 97, "%s", kNoComment);
    else
        chk_log_write(1, 99, "%s", kInternal);
    return 1;
}

int conf_check(const char* rsc) {
    int internal = 0;
    int result = 0;
    if (int r = addr_load_chkconf(); r != 0) {
        internal = r;
    } else if (comment_check(rsc) != 0) {
        addr_unload_chkconf();
        return 1;
    } else if (int pr = xmllib_load_policy(addr_kind->type); pr != 0) {
        TR(1, "xmllib_load_policy() failed. (ret=%d)", pr);
        internal = pr;
    } else {
        const int values = addr_kind->check_values(rsc);
        if (values == 99)
            internal = values;
        else
            result |= values;
        xmllib_unload_policy(addr_kind->type);
    }
    addr_unload_chkconf();
    if (internal != 0) {
        chk_log_write(1, 99, "%s", kInternal);
        return internal;
    }
    return result;
}

}  // namespace

int addr_test_main(int argc, char** argv) {
    const char* type = addr_kind->type;
    if (addr_init() != 0) {
        xmllib_term();
        return 1;
    }
    TR(4, "%s rsc configuration check. %s %s, MAKE: %s %s", type, "1.0", "-", __DATE__, __TIME__);
    char rdrct[1024] = "";
    char all[1024] = "";
    int r = addr_xml_get_path("cluster", "/root/cluster/check/rdrctpath", rdrct, sizeof rdrct);
    if (r == 0) r = addr_xml_get_path("all", "/root/all/path", all, sizeof all);
    if (r != 0) {
        TR(1, "%s_xml_get_path() failed. (ret=%d)", type, r);
        xmllib_term();
        traceclose();
        return 1;
    }
    char file[2100];
    std::snprintf(file, sizeof file, "%s/%s", all, rdrct);
    TR(8, "redirect file for configuration check : %s", file);
    int ret = 0;
    if (argc == 3) {
        const char* rsc = argv[2];
        tracetell(rsc);
        if (int c = chk_log_init(type, rsc, file); c != 0) {
            TR(1, "chk_log_init() faild. (ret=%d)", c);
            ret = 1;
        }
        if (conf_check(rsc) != 0)
            ret = 1;
        else if (chk_log_write(4, 1, "%s", kSuccess) != 0)
            ret = 1;
        if (chk_log_term(type, rsc) != 0) ret = 1;
    } else {
        chk_log_init(type, "", file);
        chk_log_write(1, 2, "%s", kInvalidArgument);
        chk_log_term(type, "");
        ret = 1;
    }
    xmllib_term();
    TR(4, "return(ret=%d)", ret);
    traceclose();
    return ret;
}
