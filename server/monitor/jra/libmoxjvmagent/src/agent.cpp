// The JVMTI agent: started with the virtual machine or later from Java, it runs the
// monitor's installer once the machine is ready and counts the instances and bytes of
// every loaded class on request. It never throws into Java; its errors go to syslog.
#include <jni.h>
#include <jvmti.h>
#include <syslog.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mox_export.h"

#include "cs_text.h"
namespace {

struct GlobalAgentData {
    int32_t busy;  // 1 while the agent is not ready or a census runs
    jrawMonitorID lock;
};

jvmtiEnv* jvmti = nullptr;
GlobalAgentData globalData = {1, nullptr};
GlobalAgentData* gdata = &globalData;

struct ClassItem {
    char* signature;
    int32_t count;
    int32_t bytes;
};

const char kAgentClass[] = "com/vek/jp/ha/jvmwarden/agent/JVMAgent";

const char* error_name(jvmtiError err) {
    char* name = nullptr;
    if (jvmti != nullptr && jvmti->GetErrorName(err, &name) == JVMTI_ERROR_NONE &&
        name != nullptr) {
        // Names are static texts of the machine; the copy is kept for the message.
        static thread_local char copy[128];
        cs::copy_field(copy, name);
        jvmti->Deallocate(reinterpret_cast<unsigned char*>(name));
        return copy;
    }
    return "(unknown)";
}

void write_syslog(const char* text) {
    openlog("HAJVMWarden", LOG_PID | LOG_CONS, LOG_USER);
    syslog(LOG_ERR, "AGENT ERROR: %s.", text);
    closelog();
}

void JNICALL vm_init(jvmtiEnv*, JNIEnv* env, jthread);

}  // namespace

MOX_API void hasyslog(const char* format, ...) __attribute__((format(printf, 1, 2)));

MOX_API void hasyslog(const char* format, ...) {
    char text[1024];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    write_syslog(text);
}

MOX_API int check_jvmti_error(jvmtiError err, const char* format) {
    if (err == JVMTI_ERROR_NONE) return 0;
    // The format is ours, with its one "%s".
    char text[1024];
    const char* name = error_name(err);
    const char* at = std::strstr(format, "%s");
    if (at == nullptr)
        cs::copy_field(text, format);
    else
        std::snprintf(text, sizeof text, "%.*s%s%s", static_cast<int>(at - format), format, name,
                      at + 2);
    write_syslog(text);
    return -1;
}

namespace {

void start_agent(JavaVM* vm) {
    gdata->busy = 1;
    jvmti = nullptr;
    jvmtiEnv* env = nullptr;
    const jint r = vm->GetEnv(reinterpret_cast<void**>(&env), JVMTI_VERSION_1_0 | 0x0021);
    if (r != JNI_OK) {
        hasyslog("Failed to get JVMTI Env:%d", static_cast<int>(r));
        return;
    }
    if (env == nullptr) {
        hasyslog("No jvmtiEnv* returned from GetEnv");
        return;
    }
    jvmti = env;
    jvmtiCapabilities caps;
    std::memset(&caps, 0, sizeof caps);
    if (check_jvmti_error(jvmti->GetCapabilities(&caps), "GetCapabilities():%s") != 0) return;
    caps.can_tag_objects = 1;
    if (check_jvmti_error(jvmti->AddCapabilities(&caps), "AddCapabilities():%s") != 0) return;
    if (check_jvmti_error(jvmti->CreateRawMonitor("agent lock", &gdata->lock),
                          "CreateRawMonitor():%s") != 0)
        return;
    jvmtiEventCallbacks callbacks;
    std::memset(&callbacks, 0, sizeof callbacks);
    callbacks.VMInit = &vm_init;
    if (check_jvmti_error(jvmti->SetEventCallbacks(&callbacks, sizeof callbacks),
                          "SetEventCallbacks():%s") != 0)
        return;
    if (check_jvmti_error(
            jvmti->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_VM_INIT, nullptr),
            "SetEventNotificationMode():%s") != 0)
        return;
    gdata->busy = 0;
}

void JNICALL vm_init(jvmtiEnv*, JNIEnv* env, jthread) {
    jclass cls = env->FindClass(kAgentClass);
    if (cls == nullptr) {
        hasyslog("Failed to find class:%s", "com.vek.jp.ha.jvmwarden.agent.JVMAgent");
        env->ExceptionClear();
        return;
    }
    jmethodID install = env->GetStaticMethodID(cls, "install", "()V");
    if (install == nullptr) {
        hasyslog("Failed to get method:%s", "com.vek.jp.ha.jvmwarden.agent.JVMAgent#install");
        env->ExceptionClear();
        env->DeleteLocalRef(cls);
        return;
    }
    env->CallStaticVoidMethod(cls, install);
    if (env->ExceptionCheck()) {
        hasyslog("Failed to call method:%s", "com.vek.jp.ha.jvmwarden.agent.JVMAgent#install");
        env->ExceptionClear();
    }
    env->DeleteLocalRef(cls);
}

jvmtiIterationControl JNICALL count_object(jlong class_tag, jlong size, jlong*, void*) {
    if (class_tag != 0) {
        auto* item = reinterpret_cast<ClassItem*>(static_cast<intptr_t>(class_tag));
        item->count += 1;
        item->bytes = static_cast<int32_t>(static_cast<uint32_t>(item->bytes) +
                                           static_cast<uint32_t>(static_cast<uint64_t>(size)));
    }
    return JVMTI_ITERATION_CONTINUE;
}

// One census; the caller holds the agent lock and has set the busy flag.
void census(JNIEnv* env, jobject list) {
    jint nclasses = 0;
    jclass* classes = nullptr;
    ClassItem* items = nullptr;
    jint tagged = 0;
    if (check_jvmti_error(jvmti->GetLoadedClasses(&nclasses, &classes), "GetLoadedClasses():%s") !=
        0) {
        classes = nullptr;
        nclasses = 0;
    } else if ((items = static_cast<ClassItem*>(std::calloc(
                    static_cast<size_t>(nclasses ? nclasses : 1), sizeof(ClassItem)))) == nullptr) {
        hasyslog("calloc():%s", std::strerror(errno));
    } else {
        bool ok = true;
        for (jint i = 0; i < nclasses && ok; ++i) {
            char* sig = nullptr;
            if (check_jvmti_error(jvmti->GetClassSignature(classes[i], &sig, nullptr),
                                  "GetClassSignature():%s") != 0) {
                ok = false;
                break;
            }
            if (sig == nullptr) {
                hasyslog("No class signature found");
                ok = false;
                break;
            }
            items[i].signature = strdup(sig);
            if (check_jvmti_error(jvmti->Deallocate(reinterpret_cast<unsigned char*>(sig)),
                                  "Deallocate(signature):%s") != 0 ||
                items[i].signature == nullptr) {
                ok = false;
                break;
            }
            if (check_jvmti_error(
                    jvmti->SetTag(classes[i],
                                  static_cast<jlong>(reinterpret_cast<intptr_t>(&items[i]))),
                    "SetTag(1):%s") != 0) {
                ok = false;
                break;
            }
            tagged = i + 1;
        }
        if (ok)
            ok = check_jvmti_error(
                     jvmti->IterateOverHeap(JVMTI_HEAP_OBJECT_EITHER, &count_object, nullptr),
                     "IterateOverHeap():%s") == 0;
        for (jint i = 0; i < tagged; ++i)
            if (check_jvmti_error(jvmti->SetTag(classes[i], 0), "SetTag(0):%s") != 0) ok = false;
        jclass cls = ok ? env->GetObjectClass(list) : nullptr;
        if (ok && cls == nullptr) {
            hasyslog("Failed to find class:%s", "com.vek.jp.ha.jvmwarden.mbean.ObjectList");
            env->ExceptionClear();
            ok = false;
        }
        jmethodID append =
            ok ? env->GetStaticMethodID(cls, "append", "(Ljava/lang/String;II)V") : nullptr;
        if (ok && append == nullptr) {
            hasyslog("Failed to get method:%s", "com.vek.jp.ha.jvmwarden.mbean.ObjectList#append");
            env->ExceptionClear();
            ok = false;
        }
        for (jint i = 0; ok && i < nclasses; ++i) {
            jstring s = env->NewStringUTF(items[i].signature);
            if (s == nullptr) {
                hasyslog("Failed to call NewStringUTF(%s)", items[i].signature);
                env->ExceptionClear();
                break;
            }
            env->CallStaticVoidMethod(cls, append, s, static_cast<jint>(items[i].count),
                                      static_cast<jint>(items[i].bytes));
            env->DeleteLocalRef(s);
            if (env->ExceptionCheck()) {
                hasyslog("Failed to call method:%s",
                         "com.vek.jp.ha.jvmwarden.mbean.ObjectList#append");
                env->ExceptionClear();
                break;
            }
        }
        if (cls != nullptr) env->DeleteLocalRef(cls);
    }
    if (classes != nullptr) {
        if (jvmtiError e = jvmti->Deallocate(reinterpret_cast<unsigned char*>(classes));
            e != JVMTI_ERROR_NONE)
            hasyslog("Deallocate(classes):%s", error_name(e));
    }
    if (items != nullptr) {
        for (jint i = 0; i < nclasses; ++i) std::free(items[i].signature);
        std::free(items);
    }
}

}  // namespace

MOX_API jint JNICALL Agent_OnLoad(JavaVM* vm, char*, void*) {
    start_agent(vm);
    return 0;
}

MOX_API void JNICALL Agent_OnUnload(JavaVM*) {}

MOX_API jint Java_com_vek_jp_ha_jvmwarden_agent_JVMAgent_loadAgent(JNIEnv* env, jclass) {
    if (jvmti != nullptr) return 0;
    JavaVM* vm = nullptr;
    if (jint r = env->GetJavaVM(&vm); r != 0 || vm == nullptr) {
        hasyslog("GetJavaVM()=%d", static_cast<int>(r));
        return -1;
    }
    start_agent(vm);
    if (gdata->busy == 1) return -1;
    vm_init(jvmti, env, nullptr);
    return 0;
}

MOX_API jint Java_com_vek_jp_ha_jvmwarden_mbean_ObjectList__1getObjectList(JNIEnv* env,
                                                                           jobject self) {
    if (jvmti == nullptr || gdata->lock == nullptr) return -1;
    if (jvmti->RawMonitorEnter(gdata->lock) != JVMTI_ERROR_NONE) {
        hasyslog("raw monitor enter");
        return -1;
    }
    if (gdata->busy != 1) {
        gdata->busy = 1;
        census(env, self);
        gdata->busy = 0;
    }
    if (jvmti->RawMonitorExit(gdata->lock) != JVMTI_ERROR_NONE) {
        hasyslog("raw monitor exit");
        return -1;
    }
    return 0;
}

namespace {
// A format from Java is used only when it asks for exactly one string (and any "%%");
// anything else would read arguments that are not there.
bool one_string_format(const char* f) {
    int strings = 0;
    for (const char* p = f; *p; ++p) {
        if (*p != '%') continue;
        if (p[1] == '%') {
            ++p;
            continue;
        }
        if (p[1] == 's') {
            ++strings;
            ++p;
            continue;
        }
        return false;
    }
    return strings == 1;
}
}  // namespace

MOX_API void Java_com_vek_jp_ha_jvmwarden_agent_HASyslog__1hasyslog(JNIEnv* env, jobject,
                                                                    jstring jformat, jstring jarg) {
    const char* format = jformat != nullptr ? env->GetStringUTFChars(jformat, nullptr) : nullptr;
    const char* arg = jarg != nullptr ? env->GetStringUTFChars(jarg, nullptr) : nullptr;
    if (format == nullptr || arg == nullptr) {
        env->ExceptionClear();
        hasyslog("Failed to write syslog.");
    } else if (one_string_format(format)) {
        char text[1024];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        std::snprintf(text, sizeof text, format, arg);
#pragma GCC diagnostic pop
        hasyslog("%s", text);
    } else {
        hasyslog("%s", format);
    }
    if (format != nullptr) env->ReleaseStringUTFChars(jformat, format);
    if (arg != nullptr) env->ReleaseStringUTFChars(jarg, arg);
}
