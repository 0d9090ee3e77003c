// Alerts of the JVM monitor: the catalogue of the module "jra" gives each event its text
// and destinations; up to two texts fill it.
#include <jni.h>

#include <cstring>

#include "montrace.h"
#include "mox_export.h"
#include "moxlog.h"

MOX_API int WriteMessage(int eventid, int argc, const char* const* argv) {
    traceopen("jra");
    MONTRACE(4, "msgId = %u, argNum = %u", static_cast<unsigned>(eventid),
             static_cast<unsigned>(argc));
    LOGLIB_OBJ* h = nullptr;
    if (int r = log_init("jra", &h, MOXLOG_LEVEL_EVENT, 0, nullptr); r != 0 || h == nullptr) {
        MONTRACE(1, "log_init() failed(err:%d).", r);
        traceclose();
        return 1;
    }
    int rc = 0;
    int w = 0;
    if (argc <= 0)
        w = log_event_args(h, eventid, __FILE__, __LINE__, __func__, "");
    else if (argc == 1)
        w = log_event_args(h, eventid, __FILE__, __LINE__, __func__, "s", argv[0]);
    else
        w = log_event_args(h, eventid, __FILE__, __LINE__, __func__, "ss", argv[0], argv[1]);
    if (w != 0) {
        MONTRACE(1, "log_write() failed(err:%d).", w);
        rc = 1;
    }
    if (int t = log_term(h); t != 0) {
        MONTRACE(1, "log_term() failed(err:%u).", static_cast<unsigned>(t));
        rc = 1;
    }
    traceclose();
    return rc;
}

MOX_API jint Java_com_vek_jp_ha_jvmwarden_logger_AlertHandler_WriteAlertLog(JNIEnv* env, jobject,
                                                                            jint eventid,
                                                                            jstring jfirst,
                                                                            jstring jsecond) {
    if (jfirst == nullptr || jsecond == nullptr) return 0;
    const char* first = env->GetStringUTFChars(jfirst, nullptr);
    const char* second = env->GetStringUTFChars(jsecond, nullptr);
    int rc = 0;
    if (first != nullptr && second != nullptr) {
        const char* argv[2] = {first, second};
        const int argc = std::strcmp(first, "0") == 0 ? 0 : std::strcmp(second, "0") == 0 ? 1 : 2;
        rc = WriteMessage(eventid, argc, argv);
    } else {
        env->ExceptionClear();
    }
    if (first != nullptr) env->ReleaseStringUTFChars(jfirst, first);
    if (second != nullptr) env->ReleaseStringUTFChars(jsecond, second);
    return rc;
}
