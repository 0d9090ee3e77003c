// The JVM monitor's settings handed to Java as "key = value" lines, one array per table:
// the common tables below "/root/jra", the monitor tables once per "jraw" monitor.
#include <jni.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cs_text.h"
#include "jra_common.h"
#include "montrace.h"
#include "mox_export.h"
#include "moxxml.h"

namespace {

const char* const kCommonKey[] = {"log.level",
                                  "log.count",
                                  "log.maxsize",
                                  "log.timerotation.point",
                                  "log.timerotation.interval",
                                  "log.rotation.common",
                                  "jvm.count",
                                  "connect.wait",
                                  "connect.retry",
                                  "reconnect.compare",
                                  "measure.retry",
                                  "change.count",
                                  "measure.interval.value",
                                  "measure.interval.gc",
                                  "wl.queue.measure.interval",
                                  "wl.queue.retry",
                                  "wl.queue.change.count",
                                  "wl.queue.average.interval",
                                  "admin.port",
                                  "action.wait"};

const char* const kLbCommonKey[] = {"log.level",
                                    "log.count",
                                    "log.maxsize",
                                    "lb.admin.port",
                                    "lb.healthcheck.html.check",
                                    "lb.healthcheck.html.dir",
                                    "lb.healthcheck.html.up",
                                    "lb.healthcheck.html.down",
                                    "lb.healthcheck.html.retry",
                                    "lb.healthcheck.html.interval"};

const char* const kMonitorKey[] = {"monname",
                                   "targetnum",
                                   "jvm.name",
                                   "jvm.servertype",
                                   "jvm.port",
                                   "jvm.user.id",
                                   "jvm.user.passwd",
                                   "jvm.processname",
                                   "jvm.action.down.runcommand",
                                   "memory.heapgroup.action.down.runcommand",
                                   "memory.heap.check",
                                   "memory.nonheapgroup.action.down.runcommand",
                                   "memory.nonheap.check",
                                   "memory.codecash.check",
                                   "memory.eden.check",
                                   "memory.survivor.check",
                                   "memory.tenured.check",
                                   "memory.perm.check",
                                   "memory.perm.ro.check",
                                   "memory.perm.rw.check",
                                   "memory.metaspace.check",
                                   "memory.vmsize.check",
                                   "memory.vmsize.action.down.runcommand",
                                   "jrockit.memory.nursery.check",
                                   "jrockit.memory.oldspace.check",
                                   "jrockit.memory.classmemory.check",
                                   "thread.count.check",
                                   "thread.dl.check",
                                   "thread.action.down.runcommand",
                                   "gc.time.check",
                                   "gc.cont.check",
                                   "gc.action.down.runcommand",
                                   "wl.wm.check",
                                   "wl.wm.pending.requests.chkthreshold",
                                   "wl.wm.pending.requests.chkincrement",
                                   "wl.wm.pending.requests.avg.chkthreshold",
                                   "wl.tp.pending.requests.chkthreshold",
                                   "wl.tp.pending.requests.chkincrement",
                                   "wl.tp.pending.requests.avg.chkthreshold",
                                   "wl.tp.throughput.chkthreshold",
                                   "wl.tp.throughput.chkincrement",
                                   "wl.tp.throughput.avg.chkthreshold",
                                   "wl.action.down.runcommand",
                                   "memory.heap.threshold",
                                   "memory.nonheap.threshold",
                                   "memory.codecash.threshold",
                                   "memory.eden.threshold",
                                   "memory.survivor.threshold",
                                   "memory.tenured.threshold",
                                   "memory.perm.threshold",
                                   "memory.perm.ro.threshold",
                                   "memory.perm.rw.threshold",
                                   "memory.vmsize.threshold",
                                   "thread.count.threshold",
                                   "gc.time.threshold",
                                   "gc.cont.threshold",
                                   "jrockit.memory.nursery.threshold",
                                   "jrockit.memory.oldspace.threshold",
                                   "jrockit.memory.classmemory.threshold",
                                   "wl.work.manager",
                                   "wl.wm.pending.requests.threshold",
                                   "wl.wm.pending.requests.increment",
                                   "wl.tp.pending.requests.threshold",
                                   "wl.tp.pending.requests.increment",
                                   "wl.tp.throughput.threshold",
                                   "wl.tp.throughput.increment",
                                   "wl.wm.pending.requests.avg.threshold",
                                   "wl.tp.pending.requests.avg.threshold",
                                   "wl.tp.throughput.avg.threshold",
                                   "action.down.runcommand",
                                   "action.up.runcommand",
                                   "memory.heap.maxsize",
                                   "memory.nonheap.maxsize",
                                   "memory.codecash.maxsize",
                                   "memory.eden.maxsize",
                                   "memory.survivor.maxsize",
                                   "memory.tenured.maxsize",
                                   "memory.metaspace.maxsize",
                                   "jvmtype"};

const char* const kLbWeightKey[] = {"monname",
                                    "targetnum",
                                    "jvm.name",
                                    "lb.memory.perf.check",
                                    "lb.memory.perf.name",
                                    "lb.memory.perf.upper",
                                    "lb.memory.perf.lower"};

static_assert(sizeof kCommonKey / sizeof *kCommonKey == 20);
static_assert(sizeof kLbCommonKey / sizeof *kLbCommonKey == 10);
static_assert(sizeof kMonitorKey / sizeof *kMonitorKey == 79);
static_assert(sizeof kLbWeightKey / sizeof *kLbWeightKey == 7);

constexpr const char* kSecretKey = "jvm.user.passwd";

template <size_t N>
constexpr int count_of(const char* const (&)[N]) {
    return static_cast<int>(N);
}

bool has_perf(const char* key) {
    return std::strstr(key, ".perf") != nullptr;
}

// One text value in two calls (size, then value); an empty one is "".
bool read_text(const std::string& path, std::string& out) {
    int size = 0;
    int r = xmllib_get_value(path.c_str(), MOXXML_VALUE_STRING, nullptr, &size);
    if (r != MOX_XMLERR_NOTENOUGH_SIZE || size <= 0) {
        MONTRACE(1, "xmllib_get_value(%s) failed(err:%d).", path.c_str(), r);
        return false;
    }
    std::vector<char> buf(static_cast<size_t>(size));
    if ((r = xmllib_get_value(path.c_str(), MOXXML_VALUE_STRING, buf.data(), &size)) != 0) {
        MONTRACE(1, "xmllib_get_value(%s) failed(err:%d).", path.c_str(), r);
        return false;
    }
    out.assign(buf.data());
    return true;
}

std::string key_path(const char* base, const char* key) {
    std::string p = std::string(base) + "/" + key;
    for (size_t i = std::strlen(base) + 1; i < p.size(); ++i)
        if (p[i] == '.') p[i] = '/';
    return p;
}

}  // namespace

MOX_API void cfrd_ReleaseSetting(JNIEnv* env, jobjectArray array) {
    if (array == nullptr) return;
    const jsize n = env->GetArrayLength(array);
    for (jsize i = 0; i < n; ++i) {
        jobject e = env->GetObjectArrayElement(array, i);
        if (e == nullptr) continue;
        env->SetObjectArrayElement(array, i, nullptr);
        env->DeleteLocalRef(e);
    }
}

MOX_API jobjectArray cfrd_GetSetting(JNIEnv* env, int count, const char* const* keys,
                                     const char* base, const char* monname) {
    MONTRACE(8, "<<< ENTER >>>");
    jclass string_class = env->FindClass("java/lang/String");
    if (string_class == nullptr) {
        env->ExceptionClear();
        MONTRACE(1, "FindClass() failed.");
        return nullptr;
    }
    const bool weight = count > 3 && has_perf(keys[3]);
    jobjectArray array = env->NewObjectArray(weight ? count - 2 : count, string_class, nullptr);
    env->DeleteLocalRef(string_class);
    if (array == nullptr) {
        env->ExceptionClear();
        MONTRACE(1, "NewObjectArray() failed.");
        return nullptr;
    }
    std::string target, jvmname, shown;
    int skipped = 0, pairs = 0;
    bool ok = true;
    for (int i = 0; i < count && ok; ++i) {
        const char* key = keys[i];
        std::string value;
        if (std::strcmp(key, "monname") == 0) {
            if (monname == nullptr) {
                MONTRACE(1, "illegal monname.");
                ok = false;
                break;
            }
            value = monname;
        } else {
            const std::string path = key_path(base, key);
            if (path.size() > 1023) {
                MONTRACE(1, "copy(str:%s) failed.", key);
                ok = false;
                break;
            }
            MONTRACE(8, "key = %s", path.c_str());
            if (!read_text(path, value)) {
                ok = false;
                break;
            }
        }
        // Values to the trace, ten pairs a line; the password never.
        shown += std::string(shown.empty() ? "" : ", ") + key + " = " +
                 (std::strcmp(key, kSecretKey) == 0 ? "********" : value);
        if (++pairs == 10) {
            MONTRACE(4, "%s", shown.c_str());
            shown.clear();
            pairs = 0;
        }
        bool perf_follows = false;
        for (int j = i; j < count; ++j)
            if (has_perf(keys[j])) perf_follows = true;
        if (perf_follows && std::strcmp(key, "targetnum") == 0) {
            target = value;
            ++skipped;
            continue;
        }
        if (perf_follows && std::strcmp(key, "jvm.name") == 0) {
            jvmname = value;
            ++skipped;
            continue;
        }
        std::string line;
        if (has_perf(key)) {
            const std::string k = key;
            const size_t dot = k.rfind('.');
            const bool named = std::strcmp(key, "lb.memory.perf.name") == 0 ||
                               std::strcmp(key, "lb.gc.perf.name") == 0;
            line = k.substr(0, dot) + target + k.substr(dot) + " = " +
                   (named ? jvmname + ";" + value : value);
        } else {
            line = std::string(key) + " = " + value;
        }
        jstring s = env->NewStringUTF(line.c_str());
        if (s == nullptr) {
            env->ExceptionClear();
            MONTRACE(1, "NewStringUTF() failed.");
            ok = false;
            break;
        }
        env->SetObjectArrayElement(array, i - skipped, s);
        env->DeleteLocalRef(s);
    }
    if (!shown.empty()) MONTRACE(4, "%s", shown.c_str());
    if (!ok) {
        cfrd_ReleaseSetting(env, array);
        env->DeleteLocalRef(array);
        array = nullptr;
    }
    MONTRACE(8, "<<< EXIT >>> : 0x%08lx", reinterpret_cast<unsigned long>(array));
    return array;
}

MOX_API jobjectArray getJNICmnArray(JNIEnv* env, const char* const* keys, int count) {
    traceopen("jra");
    MONTRACE(8, "<<< ENTER >>>");
    jobjectArray array = nullptr;
    if (int r = xml_init("jra"); r != 0) {
        MONTRACE(1, "xml_init() failed(err:%d).", r);
    } else if (int p = xmllib_load_policy("jra"); p != 0) {
        MONTRACE(1, "xmllib_load_policy(%s) failed(%d).", "jra", p);
    } else {
        array = cfrd_GetSetting(env, count, keys, "/root/jra", nullptr);
        if (array == nullptr) MONTRACE(1, "cfrd_GetSetting() failed.");
        if (int u = xmllib_unload_policy("jra"); u != 0)
            MONTRACE(1, "xmllib_unload_policy(%s) failed(%d).", "jra", u);
    }
    xml_term();
    MONTRACE(8, "<<< EXIT >>> : 0x%08lx", reinterpret_cast<unsigned long>(array));
    traceclose();
    return array;
}

MOX_API jobjectArray getJNIMonArray(JNIEnv* env, const char* const* keys, int count) {
    traceopen("jra");
    MONTRACE(8, "<<< ENTER >>>");
    jobjectArray outer = nullptr;
    char* names = nullptr;
    bool policy = false;
    int size = 0, monitors = 0;
    if (int r = xml_init("jraw"); r != 0) {
        MONTRACE(1, "xml_init() failed(err:%d).", r);
    } else if (int p = xmllib_load_policy("jraw"); p != 0) {
        MONTRACE(1, "xmllib_load_policy(%s) failed(%d).", "jraw", p);
    } else {
        policy = true;
        if (xml_getenumval("/root/monitor/jraw", &names, &size, &monitors) == 0 && monitors > 0) {
            jclass array_class = env->FindClass("[Ljava/lang/String;");
            if (array_class == nullptr) {
                env->ExceptionClear();
                MONTRACE(1, "FindClass() failed.");
            } else {
                outer = env->NewObjectArray(monitors, array_class, nullptr);
                env->DeleteLocalRef(array_class);
                if (outer == nullptr) {
                    env->ExceptionClear();
                    MONTRACE(1, "NewObjectArray() failed.");
                }
            }
            for (int i = 0; outer != nullptr && i < monitors; ++i) {
                std::string name(names + i * MOXXML_ENUM_ENTRY_LEN,
                                 strnlen(names + i * MOXXML_ENUM_ENTRY_LEN, MOXXML_ENUM_ENTRY_LEN));
                const std::string base = "/root/monitor/jraw@" + name + "/parameters";
                jobjectArray inner = cfrd_GetSetting(env, count, keys, base.c_str(), name.c_str());
                if (inner == nullptr) {
                    MONTRACE(1, "cfrd_GetSetting() failed.");
                    for (int j = 0; j < i; ++j) {
                        auto e = static_cast<jobjectArray>(env->GetObjectArrayElement(outer, j));
                        cfrd_ReleaseSetting(env, e);
                        env->SetObjectArrayElement(outer, j, nullptr);
                        env->DeleteLocalRef(e);
                    }
                    env->DeleteLocalRef(outer);
                    outer = nullptr;
                    break;
                }
                env->SetObjectArrayElement(outer, i, inner);
                env->DeleteLocalRef(inner);
            }
        }
    }
    if (policy) xmllib_unload_policy("jraw");
    xml_term();
    std::free(names);
    MONTRACE(8, "<<< EXIT >>> : 0x%08lx", reinterpret_cast<unsigned long>(outer));
    traceclose();
    return outer;
}

MOX_API int cfrd_GetSpecificSetting(char* buf, const char* path) {
    int size = 0;
    int r = xmllib_get_value(path, MOXXML_VALUE_STRING, nullptr, &size);
    if (r != MOX_XMLERR_NOTENOUGH_SIZE) return r;
    std::vector<char> value(static_cast<size_t>(size > 0 ? size : 1));
    if ((r = xmllib_get_value(path, MOXXML_VALUE_STRING, value.data(), &size)) != 0) return r;
    cs::copy_field(buf, 256, value.data());
    return 0;
}

MOX_API void cfrd_ReleaseSpecificSetting(char* buf) {
    std::free(buf);
}

MOX_API int getSpecificSetting(const char* path, char* result) {
    traceopen("jra");
    int rc = 1;
    if (xml_init("jra") == 0 && xmllib_load_policy("jra") == 0) {
        std::memset(result, 0, 256);
        rc = cfrd_GetSpecificSetting(result, path != nullptr && path[0] ? path : "/root/jra") == 0
                 ? 0
                 : 1;
        xmllib_unload_policy("jra");
    }
    xml_term();
    traceclose();
    return rc;
}

MOX_API int cfrd_GetLogInfo(const char* type, int* level, int* size) {
    *level = 4;
    *size = 1000000;
    if (xml_init(type) == 0) {
        int l = 0, s = 0, n = sizeof l;
        const std::string base = std::string("/root/monitor/") + type + "/log/";
        if (xml_getval((base + "level").c_str(), MOXXML_VALUE_INT, &l, &n) == 0) {
            n = sizeof s;
            if (xml_getval((base + "size").c_str(), MOXXML_VALUE_INT, &s, &n) == 0) {
                *level = l;
                *size = s;
            }
        }
    }
    return xml_term();
}

MOX_API jobjectArray Java_com_vek_jp_ha_jvmwarden_JVMWardenMain_getCommonSetting(JNIEnv* env,
                                                                                 jobject) {
    return getJNICmnArray(env, kCommonKey, count_of(kCommonKey));
}

MOX_API jobjectArray Java_com_vek_jp_ha_jvmwarden_JVMWardenMain_getMonitorSetting(JNIEnv* env,
                                                                                  jobject) {
    return getJNIMonArray(env, kMonitorKey, count_of(kMonitorKey));
}

MOX_API jobjectArray Java_com_vek_jp_ha_jvmwarden_lbadmin_LbAdminMain_getLBSetting(JNIEnv* env,
                                                                                   jobject) {
    return getJNICmnArray(env, kLbCommonKey, count_of(kLbCommonKey));
}

MOX_API jobjectArray
Java_com_vek_jp_ha_jvmwarden_lbadmin_LbAdminMain_getLBWeightSetting(JNIEnv* env, jobject) {
    return getJNIMonArray(env, kLbWeightKey, count_of(kLbWeightKey));
}
