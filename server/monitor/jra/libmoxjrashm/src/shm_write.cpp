// Results of the JVM monitor's Java side stored as for any other monitor: the code as the
// record's result and a fixed text as its description.
#include <jni.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "cs_text.h"
#include "jra_common.h"
#include "montrace.h"
#include "mox_export.h"
#include "shmrm.h"

namespace {
constexpr int kDescriptSize = 128;
}

MOX_API int shmw_WriteMessage(const char* name, int code, char* buf, int size, int argc,
                              const char* const* argv) {
    const char* text = nullptr;
    switch (code) {
        case 0:
            text = "Command succeeded.";
            break;
        case 11:
            text = "An error was detected in accessing the monitor target.";
            break;
        case 12:
            std::snprintf(buf, static_cast<size_t>(size),
                          "JVM status changed to abnormal. cause = %s!.",
                          argc > 0 && argv[0] != nullptr ? argv[0] : " \"\" ");
            break;
        case 13:
            text = "Status of Weblogic queue changed to abnormal.";
            break;
        case 99:
            text = "";
            break;
        default:
            MONTRACE(1, "illegal msgId(%d).", code);
            return 1;
    }
    if (text != nullptr) cs::copy_field(buf, static_cast<size_t>(size), text);
    const char* shown = name != nullptr && name[0] ? name : "-";
    if (code != 0) {
        MONTRACE(1, "monitor %s failed!(%d)", shown, code);
        MONTRACE(1, "msg : %s", buf);
    } else {
        MONTRACE(4, "monitor %s success!", shown);
    }
    return 0;
}

MOX_API int WriteMessage(const char* type, const char* name, int code, int argc,
                         const char* const* argv) {
    traceopen("jra");
    MONTRACE(4, "type = %s, rscname = %s, msgId = %u, argNum = %u", type ? type : "(null)",
             name ? name : "(null)", static_cast<unsigned>(code), static_cast<unsigned>(argc));
    int rc = 1;
    if (type == nullptr || name == nullptr) {
        MONTRACE(1, "illegal argument.");
        traceclose();
        return 1;
    }
    if (int r = shmrm_init(); r != 0) {
        MONTRACE(1, "shmrm_init() failed(err:%u).", static_cast<unsigned>(r));
        traceclose();
        return 1;
    }
    char buf[kDescriptSize] = {};
    if (int r = shmw_WriteMessage(name, code, buf, sizeof buf, argc, argv); r != 0) {
        MONTRACE(1, "shmw_WriteMessage() failed(err:%d).", r);
    } else if (int s = shmrm_setmonret(type, name, code); s != 0) {
        MONTRACE(1, "shmrm_setmonret() failed(err:%d).", s);
    } else if (int d = shmrm_setdescript(nullptr, type, name, buf, sizeof buf); d != 0) {
        MONTRACE(1, "set_descript() failed(err:%u).", static_cast<unsigned>(d));
    } else {
        rc = 0;
    }
    shmrm_term();
    traceclose();
    return rc;
}

MOX_API jint Java_com_vek_jp_ha_jvmwarden_logger_MoxLogWriter_WriteMoxLog(JNIEnv* env, jobject,
                                                                          jint code, jstring jname,
                                                                          jstring jcause) {
    if (jname == nullptr || jcause == nullptr) return 0;
    const char* name = env->GetStringUTFChars(jname, nullptr);
    const char* cause = env->GetStringUTFChars(jcause, nullptr);
    int rc = 0;
    if (name != nullptr && cause != nullptr) {
        const char* argv[1] = {cause};
        const int argc = std::strcmp(cause, "0") == 0 ? 0 : 1;
        rc = WriteMessage("jraw", name, code, argc, argv);
    } else {
        env->ExceptionClear();
    }
    if (name != nullptr) env->ReleaseStringUTFChars(jname, name);
    if (cause != nullptr) env->ReleaseStringUTFChars(jcause, cause);
    return rc;
}
