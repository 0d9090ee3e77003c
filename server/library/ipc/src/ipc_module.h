// The lifecycle every IPC module of this library shares, written once.
//
// A module (sem, semevt, shmcm, shmrm, shmnm, shmevt, shmosm) is one object:
//   settings  -> key file under the install path -> ftok key
//   create    -> get-or-reuse (EIDRM retries), initial contents, count 0
//   attach    -> get existing, map, count + 1     (under the module's lock mutex)
//   detach    -> count - 1, unmap and close the log at 0
//   delete    -> remove the object; key files stay
// A module describes itself with a ModuleDesc (names, codes) and derives from
// TypedModule<Info> with its settings record, overriding the hooks it needs.
#pragma once

#include <pthread.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <functional>

struct LOGLIB_OBJ;

namespace moxipc {

// Width of the settings record's text fields.
inline constexpr size_t IPC_PATH_MAX = 1024;

// Log levels written by this library.
enum Level : int { kError = 1, kWarning = 2, kInfo = 4, kDetail = 8, kCheck = 32 };

// A module's lifecycle result codes, one per failure row.
struct ResultCodes {
    int not_init;        // no object held (detach, delete)
    int xml_init;        // xmllib_init failed
    int ftok;            // ftok failed
    int get;             // semget / shmget failed
    int shmat;           // shmat failed
    int settings;        // settings step failed
    int load_config;     // xmllib_load_config failed
    int lock;            // lock mutex failed
    int keyfile_step;    // key file step failed (create, attach)
    int keydir;          // key directory not creatable
    int keyfile_create;  // key file not creatable
    int policy_all;      // policy "all" not loadable
    int install_path;    // install path unreadable
};

struct ModuleDesc {
    const char* word;             // "sem": function names, policy keys
    const char* source;           // "src/sem": source name of trace lines
    const char* default_keyfile;  // "sem.key"
    int project_id;               // ftok project letter
    uint32_t default_ipcmode;
    ResultCodes rc;
};

// The settings record's fields common to every module.
struct KeyFields {
    char* ipath;
    char* keydir;
    char* keyfile;
    char* keypath;
    uint32_t* dirmode;
    uint32_t* filemode;
    uint32_t* ipcmode;
};

template <class Info>
KeyFields key_fields(Info& info) {
    return {info.ipath,    info.keydir,    info.keyfile, info.keypath,
            &info.dirmode, &info.filemode, &info.ipcmode};
}

// A lock of the library, taken before a fork and given back after it (ipc_fork.cpp), for
// the life of its owner.
void fork_register(pthread_mutex_t* mutex, bool recursive);
void fork_unregister(pthread_mutex_t* mutex);

// Log handle and mutexes of one module; every module and the library-wide trio have one.
class ModuleLog {
  public:
    explicit ModuleLog(const char* source) : source_(source) { fork_register(&log_mutex_, false); }
    ~ModuleLog() { fork_unregister(&log_mutex_); }
    ModuleLog(const ModuleLog&) = delete;
    ModuleLog& operator=(const ModuleLog&) = delete;

    // Opens the "ipc" log (needs the configuration library initialised); no-op when open.
    int open();
    int close();
    bool is_open() const;
    void vwrite(int level, const char* src, int line, const char* func, const char* fmt,
                va_list ap);
    void write(int level, int line, const char* func, const char* fmt, ...)
        __attribute__((format(printf, 5, 6)));
    const char* source() const { return source_; }

  private:
    const char* source_;
    LOGLIB_OBJ* handle_ = nullptr;
    pthread_mutex_t log_mutex_ = PTHREAD_MUTEX_INITIALIZER;
};

#define IPC_LOG(log, level, ...) (log).write((level), __LINE__, __func__, __VA_ARGS__)

// Writes the entry line now and the exit line with the result given to ret().
class Trace {
  public:
    Trace(ModuleLog& log, const char* func, int line = 0);
    Trace(const Trace&) = delete;
    Trace& operator=(const Trace&) = delete;
    int ret(int rc, int line = 0);

  private:
    ModuleLog& log_;
    const char* func_;
};

// Configuration lookups with the module's logging and defaults. The configuration
// library must be initialised by the caller.
class Config {
  public:
    explicit Config(ModuleLog& log) : log_(log) {}
    // Reads text into buf (cap bytes); returns the configuration library's result and logs
    // "xmllib_get_value(%s) failed(ret:%d)" at level 1 on failure.
    int text(const char* key, char* buf, size_t cap);
    // Text with a default when unreadable.
    void text_or(const char* key, char* buf, size_t cap, const char* dflt);
    // Number with a default when unreadable (logged).
    int32_t number_or(const char* key, int32_t dflt);
    // Number read quietly (no failure line); returns the library's result.
    int number(const char* key, int32_t* out);
    int load_policy(const char* type);
    int unload_policy(const char* type);
    // Names of the entries of a path (256-byte entries); returns the library's result.
    int enum_value(const char* path, char* buf, int* size);

  private:
    void log_default(const char* key, int code);
    ModuleLog& log_;
};

// Configuration library opened for the duration of a create or attach.
class ConfigSession {
  public:
    explicit ConfigSession(ModuleLog& log) : log_(log) {}
    ~ConfigSession();
    ConfigSession(const ConfigSession&) = delete;
    ConfigSession& operator=(const ConfigSession&) = delete;
    // 0, or the code for xmllib_init / xmllib_load_config failure.
    int open(const ResultCodes& rc);
    // Unloads the configuration and terminates the library (failures only logged).
    void close();

  private:
    ModuleLog& log_;
    bool inited_ = false;
    bool loaded_ = false;
};

// Steps of reading the settings shared by every xxx_loadinfo. Hooks run while the
// policy "all" (after the install path) and the policy "ipc" (after the five key
// settings) are loaded, and after the three detail lines; a non-zero result of
// on_all ends the reading with that result.
struct SettingsHooks {
    std::function<int(Config&)> on_all;
    std::function<void(Config&)> on_ipc;
    std::function<void()> log_extra;
    // Default IPC mode when "/root/ipc/<word>/mode/ipc" is unreadable; 0: the module's.
    std::function<uint32_t(Config&)> default_ipcmode;
};

int load_settings(const ModuleDesc& desc, ModuleLog& log, KeyFields kf,
                  const SettingsHooks& hooks = {});
// The group that may use the objects the outside clusterware shares ("/root/cluster/ocw/
// group", its account's group) while "/root/cluster/ocw/use" is 1; -1 when the linkage is
// off or no group is named (the objects then stay root's), or the name is unknown (logged).
int32_t ocw_ipc_group(Config& conf, ModuleLog& log);
// The mode of those objects with the linkage on: the clusterware's group, never others.
inline constexpr uint32_t kOcwIpcMode = 0660;
int create_keyfile(const ModuleDesc& desc, ModuleLog& log, KeyFields kf);

// Per-process state of one module and its lifecycle.
class ObjectModule {
  public:
    enum class Kind { semaphore_set, segment };
    ObjectModule(const ModuleDesc& desc, Kind kind, int nsems = 0)
        : desc_(desc), log_(desc.source), kind_(kind), nsems_(nsems) {
        fork_register(&lock_mutex_, true);
    }
    virtual ~ObjectModule() { fork_unregister(&lock_mutex_); }
    ObjectModule(const ObjectModule&) = delete;
    ObjectModule& operator=(const ObjectModule&) = delete;

    const ModuleDesc& desc() const { return desc_; }
    ModuleLog& log() { return log_; }
    int id() const { return id_; }
    void* base() const { return base_; }
    size_t size() const { return size_; }
    int32_t refcount() const { return ref_; }

    int lock();
    int unlock();
    // The group the next create gives the object (-1: its creator's).
    void set_ipc_group(int32_t gid) { ipc_gid_ = gid; }

    // The lifecycle entry points (each writes its own entry/exit lines).
    virtual int create() = 0;
    virtual int attach() = 0;
    int detach();
    int remove();
    // Create when this process holds nothing, otherwise count one more user; under
    // the lock mutex (the event semaphore set's entry).
    int create_or_count();

  protected:
    // Module hooks. The settings record lives on the caller's stack: see TypedModule.
    virtual int loadinfo_any(void* info, bool creating) = 0;
    virtual int createkeyf_any(void* info) = 0;
    virtual KeyFields keyfields_any(void* info) = 0;
    // Segment size in bytes from the settings just read.
    virtual size_t segment_size(const void* info) const {
        (void)info;
        return 0;
    }
    // Initial contents after the get step (a fresh segment is already zero).
    virtual void init_contents(bool fresh, const void* info) {
        (void)fresh;
        (void)info;
    }
    virtual void set_pointers(const void* info) { (void)info; }
    virtual void clear_pointers() {}
    // After an attach mapped the segment (the creator's initial contents are in place).
    virtual void after_attach(const void* info) { (void)info; }
    // Result when attach finds no object (shmosm has its own code for "absent").
    virtual int attach_get_failed(int err) const {
        (void)err;
        return desc_.rc.get;
    }
    virtual bool holds_object() const;
    virtual bool counts_attached() const;
    // Reference count after create: 0 (creator holds none until it attaches).
    virtual int32_t ref_after_create() const { return 0; }
    // Text between "file:<path>," and "key:" in the key line ("" or " ", as each module writes it).
    virtual const char* key_line_gap() const;

    int create_with(void* info);
    void set_owner_and_mode(uint32_t mode);
    int attach_with(void* info);

    const ModuleDesc& desc_;
    ModuleLog log_;
    Kind kind_;
    int nsems_;
    int id_ = -1;
    void* base_ = nullptr;
    size_t size_ = 0;
    int32_t ref_ = 0;
    int32_t ipc_gid_ = -1;
    // Recursive: the accessors take it for each record they copy, and a caller may hold
    // it (xxx_lock) across several of them.
    pthread_mutex_t lock_mutex_ = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;

  private:
    int get_object(int key, uint32_t mode, size_t size, bool* fresh);
    int map_segment(bool remove_on_failure);
};

// A module's lock held for one accessor: a record of several fields (texts with their
// words) is stored and copied whole, never half of it beside another thread's write.
template <int (*Lock)(), int (*Unlock)()>
class HeldSection {
  public:
    HeldSection() : held_(Lock() == 0) {}
    ~HeldSection() {
        if (held_) Unlock();
    }
    HeldSection(const HeldSection&) = delete;
    HeldSection& operator=(const HeldSection&) = delete;

  private:
    bool held_;
};

// The library-wide log of ipc_loginit / ipclog / ipc_logterm.
ModuleLog& library_log();

// Binds the lifecycle to a module's settings record type.
template <class Info>
class TypedModule : public ObjectModule {
  public:
    using ObjectModule::ObjectModule;

  protected:
    // The module's own xxx_loadinfo and xxx_createkeyf.
    virtual int loadinfo(Info& info, bool creating) = 0;
    virtual int createkeyf(Info& info) = 0;

    int loadinfo_any(void* info, bool creating) final {
        return loadinfo(*static_cast<Info*>(info), creating);
    }
    int createkeyf_any(void* info) final { return createkeyf(*static_cast<Info*>(info)); }
    KeyFields keyfields_any(void* info) final { return key_fields(*static_cast<Info*>(info)); }

  public:
    int create() final {
        Info info{};
        return create_with(&info);
    }
    int attach() final {
        Info info{};
        return attach_with(&info);
    }
};

}  // namespace moxipc
