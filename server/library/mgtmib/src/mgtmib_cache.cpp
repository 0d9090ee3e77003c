// Copies of the cluster's data that the objects answer from. A refresh runs when a request
// finds its kind's copy older than the lifetime; it drops the server and group copies when
// the cluster is down or a new configuration was delivered (semaphore 16), waits out a
// placeholder configuration, and drops any copy whose refresh failed, so that nothing is
// answered from half-read data. Lists of servers and groups are read once per copy.
#include <errno.h>
#include <unistd.h>

#include <cstring>
#include <new>
#include <string>

#include "apicl.h"
#include "mgtmib.h"
#include "moxipc.h"
#include "moxxml.h"

// Keeps three global copies, for the cluster, its servers and its groups, where a null pointer
// means there is nothing to answer from. An instance_update function first passes refresh_front,
// which settles client, configuration and cluster state, and then calls its nochk function, which
// fills the copy or drops it on an error. Groups depend on servers, so their refresh renews the
// server copy first. instance_init must come before a refresh; the lifetime is not checked by the
// refreshes themselves but by is_elapsed_ttl_time, which a caller asks separately.
std::unique_ptr<ClusterGeneral_t> g_general;
std::unique_ptr<ClusterServer_t> g_server;
std::unique_ptr<ClusterGroup_t> g_group;
CacheHooks g_cache_hooks = {sem_attach, sem_detach, sem_wait_mibchgconf};

namespace {

// The two strings are borrowed from the caller of instance_init and are read again at later
// refreshes and by reconnects, so they must stay valid until instance_term has finished.
struct InstanceConf_t {
    const char* modtype = nullptr;
    const char* hostname = nullptr;
    uint32_t tout_sec = 0;
    uint32_t retry_times = 0;
};

// One flag for each party interested in a configuration change. A delivered notice sets the flags
// together, and each party clears only its own, so one reader does not take the notice away from
// another.
struct ChangeConfReciever_t {
    int32_t id;
    int32_t is_changed;
};

InstanceConf_t g_instance_conf;
bool g_is_xml_initialized = false;
bool g_is_api_initialized = false;
bool g_is_initialized = false;
// Remembers that the last look found a placeholder configuration, so that the change to a real one
// can be seen once and the API client restarted.
bool g_prev_is_dummy_conf = false;
ACAPICL_HANDLE g_acapi_handle = nullptr;
ChangeConfReciever_t g_chgconf_reciever[5] = {{1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}};
// Receiver 1 makes the general refresh read name and comment again; receiver 4 makes the reload
// check load the configuration again.
constexpr int kReceiverGeneral = 1;
constexpr int kReceiverReload = 4;

// The lifetime in clock ticks, set by init_times.
unsigned long g_wait_clk = 0;
// Indexed by TtlKind: the tick count at which each kind was last found out of date.
uint32_t g_ref_time[3] = {0, 0, 0};

// The status is 64 bits wide so that the end mark -1 can't equal an API status: 0xffffffff widens
// to 4294967295, not to -1.
struct StatusPair {
    int64_t status;
    int mib;
};
constexpr StatusPair status_convert_table[] = {
    {0, 1},       {1, 2},       {2, 3},  {3, 4},   {4, 5},        {0x101, 6}, {0x102, 7},
    {0x10001, 8}, {0x10002, 9}, {9, 10}, {10, 11}, {0x10000, 12}, {15, 14},   {-1, -1},
};

// An API text into a cache field: at most the field less one byte, always terminated.
template <size_t N, size_t M>
void copy_text(char (&to)[N], const char (&from)[M]) {
    // The scan stays inside the source even when it has no terminator. From 32 bytes into 16 at
    // most 15 are copied; from 16 into 256 up to 16 are, and the terminator follows them.
    const size_t len = strnlen(from, M < N ? M : N - 1);
    std::memcpy(to, from, len < N ? len : N - 1);
    to[len < N ? len : N - 1] = '\0';
}

// A zeroed buffer of at least `size` bytes, aligned for the API records.
class Record {
  public:
    // Whole 64-bit words give the alignment, and the extra word means that even a size of 0 has
    // storage: 20 bytes become 3 + 1 words.
    explicit Record(size_t size) : words_((size + 7) / 8 + 1, 0), size_(size) {}
    template <class T>
    T* as() {
        return reinterpret_cast<T*>(words_.data());
    }
    int* size() {
        // Set afresh at each call, because the API may write to the size it is given. The pointer
        // leads into this object and is valid only while the Record lives.
        int_size_ = static_cast<int>(size_);
        return &int_size_;
    }

  private:
    std::vector<uint64_t> words_;
    size_t size_;
    int int_size_ = 0;
};

void free_general() {
    if (!g_general) MGTMIB_LOG(4, "   : g_general is already freed.");
    g_general.reset();
}

void free_server_and_group() {
    if (!g_server) MGTMIB_LOG(4, "   : g_server is already freed.");
    if (!g_group) MGTMIB_LOG(4, "   : g_group is already freed.");
    g_server.reset();
    g_group.reset();
}

void free_all() {
    free_general();
    free_server_and_group();
}

// Starts the client and creates the one handle. If the handle can't be created, the client is
// ended again, so a later refresh can begin from nothing. An unreachable host is no failure here,
// since acapicl_create_handle still returns 0 for it.
int init_acapicl() {
    if (g_is_api_initialized) {
        MGTMIB_LOG(4, "OK : acapicl is already initialized.");
        return 0;
    }
    if (int rc = acapicl_init(g_instance_conf.modtype); rc != 0) {
        MGTMIB_LOG(1, "NG : acapicl_init() ret = 0x%X", rc);
        return rc;
    }
    if (int rc = acapicl_create_handle(g_instance_conf.hostname, &g_acapi_handle); rc != 0) {
        MGTMIB_LOG(1, "NG : acapicl_create_handle() ret = 0x%X", rc);
        acapicl_term(g_instance_conf.modtype);
        return rc;
    }
    // Set before the timeout and the retry count: a failure of either is logged, and the client is
    // used all the same.
    g_is_api_initialized = true;
    if (int rc = acapicl_settout(g_instance_conf.tout_sec); rc != 0)
        MGTMIB_LOG(1, "NG : acapicl_settout() ret = 0x%X", rc);
    if (int rc = acapicl_setretry(g_acapi_handle, g_instance_conf.retry_times); rc != 0)
        MGTMIB_LOG(1, "NG : acapicl_setretry() ret = 0x%X", rc);
    return 0;
}

// Goes on after a failed step so that both the handle and the client are given up; if both fail,
// the code of acapicl_term is returned. The flag is cleared in either case, which lets
// refresh_front start the client again.
int term_acapicl() {
    if (!g_is_api_initialized) {
        MGTMIB_LOG(4, "OK : acapicl is already terminated.");
        return 0;
    }
    int result = 0;
    if (int rc = acapicl_free_handle(g_acapi_handle); rc != 0) {
        MGTMIB_LOG(1, "NG : acapicl_free_handle() ret = 0x%X", rc);
        result = rc;
    }
    g_acapi_handle = nullptr;
    if (int rc = acapicl_term(g_instance_conf.modtype); rc != 0) {
        MGTMIB_LOG(1, "NG : acapicl_term() ret = 0x%X", rc);
        result = rc;
    }
    g_is_api_initialized = false;
    return result;
}

// Returns 1 for a placeholder, 0 for a real configuration and 2 when the configuration library is
// not started. Callers compare with 1, so neither 2 nor a failed read counts as a placeholder.
int is_dummy_config() {
    if (!g_is_xml_initialized) {
        MGTMIB_LOG(1, "NG : xml is not initialized.");
        return 2;
    }
    int32_t value = 0;
    int size = sizeof value;
    const int rc = xmllib_get_value("/root/dummyconf", MOXXML_VALUE_INT, &value, &size);
    // The usual case: a real configuration does not have this path.
    if (rc == MOX_XMLERR_NOTEXIST_PATH) {
        MGTMIB_LOG(8, "OK : config is NOT dummy. ret = 0x%X", rc);
        return 0;
    }
    if (rc != 0) {
        MGTMIB_LOG(1, "NG : xmllib_get_value(%s) ret = 0x%X", "/root/dummyconf", rc);
        return 0;
    }
    if (value != 0) {
        MGTMIB_LOG(4, "   : <<DETECT DUMMY CONFIG>> val = %d", value);
        return 1;
    }
    return 0;
}

void update_config_changed_state() {
    if (int rc = g_cache_hooks.sem_attach(); rc != 0) {
        MGTMIB_LOG(1, "NG : sem_attach() ret = 0x%X", rc);
        // When the notice can't be asked for, a change is assumed, so that it is not missed. Only
        // the reload flag is set; the general refresh then keeps the name and comment it has.
        for (auto& r : g_chgconf_reciever)
            if (r.id == kReceiverReload) r.is_changed = 1;
        return;
    }
    if (g_cache_hooks.sem_wait_mibchgconf(0) == 0) {
        MGTMIB_LOG(4, "   : <<DETECT CHANGED CONFIG>>");
        // The flags stay set until their receivers ask, which may be at different refreshes.
        for (auto& r : g_chgconf_reciever) r.is_changed = 1;
    } else {
        MGTMIB_LOG(8, "   : not changed config.");
    }
    if (int rc = g_cache_hooks.sem_detach(); rc != 0)
        MGTMIB_LOG(1, "NG : sem_detach() ret = 0x%X", rc);
}

// Collects a new notice first, then reads and clears the flag of this id alone. If the reload
// check finds a notice for id 4, the flag of id 1 is set as well, and the general refresh still
// sees it later in the same pass. An unknown id gives 0.
int is_changed_config(int id) {
    update_config_changed_state();
    for (auto& r : g_chgconf_reciever) {
        if (r.id == id) {
            const int changed = r.is_changed;
            r.is_changed = 0;
            return changed;
        }
    }
    return 0;
}

int reload_config_if_changed_config() {
    if (!g_is_xml_initialized) {
        MGTMIB_LOG(1, "NG : xml is not initialized.");
        return 2;
    }
    // A placeholder is loaded again at each pass, which is how its replacement is noticed without
    // a notice. The notice is then not asked for, because the second condition is skipped.
    if (is_dummy_config() == 1 || is_changed_config(kReceiverReload) != 0) {
        if (int rc = xmllib_reload_config(); rc != 0) {
            MGTMIB_LOG(1, "NG : xmllib_reload_config() ret = 0x%X", rc);
        } else {
            MGTMIB_LOG(4, "OK : reloaded config.");
        }
        // Returned even when the reload failed, so the caller drops the server and group copies in
        // both cases.
        return MGTMIB_RELOADED;
    }
    return MGTMIB_UNCHANGED;
}

// Must run after the reload, since it judges the configuration now loaded. Going from placeholder
// to real ends the client and starts it again, so that it works with the new configuration.
int reinit_acapicl_if_dummy_to_normal_conf() {
    if (is_dummy_config() == 1) {
        g_prev_is_dummy_conf = true;
        return MGTMIB_DUMMY_CONF;
    }
    if (!g_prev_is_dummy_conf) return 0;
    MGTMIB_LOG(4, "   : <<DETECT SWITCHED TO NORMAL CONFIG>>");
    // Cleared before the restart is tried. If the restart fails, the client is marked as not
    // started, and the next refresh_front starts it.
    g_prev_is_dummy_conf = false;
    if (int rc = term_acapicl(); rc != 0) {
        MGTMIB_LOG(1, "NG : term_acapicl() ret = 0x%X", rc);
        return MGTMIB_ERR_API;
    }
    if (int rc = init_acapicl(); rc != 0) {
        MGTMIB_LOG(1, "NG : init_acapicl() ret = 0x%X", rc);
        return MGTMIB_ERR_API;
    }
    MGTMIB_LOG(4, "OK : reinit acapicl.");
    return 0;
}

// The front every refresh passes: initialised, API client started, cluster up (server and group
// only), configuration reloaded when changed, placeholder waited out.
int refresh_front(bool check_down) {
    // The result 0 lets the refresh go on, -1 ends it with success and no data, and any other
    // value is the error to return.
    if (!g_is_initialized) {
        MGTMIB_LOG(1, "NG : instance is not initialized.");
        return MGTMIB_ERR_NOTINIT;
    }
    // A placeholder configuration names no servers: the client starts once a real one is
    // there (the switch below).
    if (!g_is_api_initialized && is_dummy_config() != 1) {
        if (int rc = init_acapicl(); rc != 0) {
            MGTMIB_LOG(1, "NG : init_acapicl() ret = 0x%X", rc);
            return MGTMIB_ERR_API;
        }
    }
    // The general refresh skips this check because it has to report the down state itself. While
    // no client is started the handle is null, the status question fails, and that counts as down.
    if (check_down && is_cluster_down()) {
        MGTMIB_LOG(4, "   : free invalid instance because cluster is down.");
        free_server_and_group();
        return MGTMIB_ERR_CLSDOWN;
    }
    const int reload = reload_config_if_changed_config();
    if (reload == MGTMIB_RELOADED) {
        MGTMIB_LOG(4, "   : free invalid instance because config is changed.");
        // The general copy stays: its refresh reads name and comment again through its own change
        // flag.
        free_server_and_group();
    } else if (reload != MGTMIB_UNCHANGED) {
        MGTMIB_LOG(1, "NG : reload_config_if_changed_config() ret = 0x%X", reload);
    }
    const int dummy = reinit_acapicl_if_dummy_to_normal_conf();
    if (dummy == MGTMIB_DUMMY_CONF) {
        MGTMIB_LOG(4, "   : free all instance because config is dummy.");
        // A placeholder says nothing about the real cluster, so the general copy goes too and
        // requests find no data until a real configuration is loaded.
        free_all();
        return -1;  // done, result 0
    }
    if (dummy != 0) {
        MGTMIB_LOG(1, "NG : reinit_acapicl_if_dummy_to_normal_conf() ret = 0x%X", dummy);
        return dummy;
    }
    return 0;
}

// Asks for the overall status. On a failure color is left untouched, so callers must look at the
// result first.
int cluster_status(uint32_t* color) {
    MOX_CLS_STAT stat{};
    int size = sizeof stat;
    const int rc = acapicl_clsstat_get(g_acapi_handle, &stat, &size);
    if (rc != 0) {
        MGTMIB_LOG(1, "NG : acapicl_clsstat_get() ret = 0x%X, bufsize = %d", rc, size);
        return rc;
    }
    *color = stat.color;
    return 0;
}

// ---------------------------------------------------------------- general

int read_general_info(ClusterGeneral_t& g) {
    struct Key {
        const char* path;
        char* field;
        int size;
    } keys[] = {{"/root/cluster/name", g.cluster_name, sizeof g.cluster_name},
                {"/root/cluster/comment", g.cluster_comment, sizeof g.cluster_comment}};
    for (const Key& k : keys) {
        // Read into a buffer of its own, so a failed read leaves the field as it was. An error on
        // the second key can still leave a new name beside an old comment; the caller then drops
        // the whole copy.
        std::vector<char> buf(static_cast<size_t>(k.size), '\0');
        int size = k.size;
        if (int rc = xmllib_get_value(k.path, MOXXML_VALUE_STRING, buf.data(), &size); rc != 0) {
            MGTMIB_LOG(1, "NG : xmllib_get_value(%s) ret = 0x%X", k.path, rc);
            return rc;
        }
        std::memcpy(k.field, buf.data(), buf.size());
        // Ends the text even if the value filled the whole field.
        k.field[k.size - 1] = '\0';
    }
    return 0;
}

// Name and comment are read when the copy is created or the configuration has changed, while the
// status is asked at each refresh. Any failure drops the whole copy, so old texts are not shown
// with an unknown status.
int update_cluster_general_nochk() {
    int rc = 0;
    if (!g_general) {
        g_general = try_make<ClusterGeneral_t>();
        if (!g_general) {
            MGTMIB_LOG(1, "NG : calloc(1, %d) failed (err: %d).",
                       static_cast<int>(sizeof(ClusterGeneral_t)), ENOMEM);
            rc = MGTMIB_ERR_NOMEM;
        } else {
            rc = read_general_info(*g_general);
        }
    }
    // Asked only while rc is 0, so after a failed first read the change flag stays set for the
    // next refresh.
    if (rc == 0 && is_changed_config(kReceiverGeneral) != 0) {
        MGTMIB_LOG(4, "   : update general info because config is changed.");
        rc = read_general_info(*g_general);
    }
    uint32_t color = 0;
    if (rc == 0) rc = cluster_status(&color);
    if (rc == 0) {
        g_general->cluster_status = get_mib_cluster_status(color);
        MGTMIB_LOG(8, "   : cluster_status = 0x%X", g_general->cluster_status);
        return 0;
    }
    MGTMIB_LOG(1, "NG : free general instance because error is occured. err = 0x%X", rc);
    free_general();
    return rc;
}

// ---------------------------------------------------------------- servers

void fill_server(ClusterServerTable_t& e, const MOX_SRV_INFO_EX& info) {
    // The MIB index starts at 1 and the priority keeps the API's own count: index 0 gives
    // server_index 1 and priority 0.
    e.server_index = static_cast<int32_t>(info.index) + 1;
    e.server_priority = static_cast<int32_t>(info.index);
    copy_text(e.server_name, info.name);
    copy_text(e.server_comment, info.comment);
    copy_text(e.server_product_name, info.product);
    copy_text(e.server_product_version, info.version);
    copy_text(e.server_product_install_path, info.path);
    copy_text(e.server_platform_name, info.ostype);
}

// One server's information by its listed name, asked for its size first.
int read_server_info(ClusterServer_t& s, ClusterServerTable_t& e, const char* name) {
    int size = 0;
    int rc = acapicl_srvinfo_get_ex(g_acapi_handle, name, nullptr, &size);
    // With no buffer, only kApiBufferSmall is a usable answer; even 0 is refused. The least size
    // protects the reads of the fixed fields below.
    if (rc != kApiBufferSmall || size < static_cast<int>(sizeof(MOX_SRV_INFO_EX))) {
        MGTMIB_LOG(1, "NG : acapicl_srvinfo_get_ex() failed (ret: %#x).", rc);
        return MGTMIB_ERR_API;
    }
    Record info(static_cast<size_t>(size));
    if (rc = acapicl_srvinfo_get_ex(g_acapi_handle, name, info.as<MOX_SRV_INFO_EX>(), info.size());
        rc != 0) {
        MGTMIB_LOG(1, "NG : acapicl_srvinfo_get_ex() failed (ret: %#x).", rc);
        return MGTMIB_ERR_API;
    }
    const MOX_SRV_INFO_EX& i = *info.as<MOX_SRV_INFO_EX>();
    fill_server(e, i);
    // The local server is the one whose listed name equals the configured host name exactly,
    // including case. If none matches, the index of a new copy stays 0.
    if (std::strcmp(name, g_instance_conf.hostname) == 0)
        s.local_server_index = static_cast<int32_t>(i.index) + 1;
    return 0;
}

// Reads the server list in two steps, first its size and then the names, and fills one row for
// each. It runs once for a copy, so a server added later appears only after the copy has been
// dropped.
int alloc_server_table(ClusterServer_t& s) {
    int size = 0;
    int rc = acapicl_srv_enum(g_acapi_handle, nullptr, &size);
    if (rc != kApiBufferSmall || size < 0) {
        MGTMIB_LOG(1, "NG : acapicl_srv_enum() failed (ret: %#x).", rc);
        return MGTMIB_ERR_API;
    }
    // Only whole records count; the second request then asks for exactly that many bytes.
    const size_t count = static_cast<size_t>(size) / sizeof(MOX_NAME);
    Record names(count * sizeof(MOX_NAME));
    int asked = static_cast<int>(count * sizeof(MOX_NAME));
    if (rc = acapicl_srv_enum(g_acapi_handle, names.as<MOX_NAME>(), &asked); rc != 0) {
        MGTMIB_LOG(1, "NG : acapicl_srv_enum() failed (ret: %#x).", rc);
        return MGTMIB_ERR_API;
    }
    s.srvnum = static_cast<uint32_t>(count);
    s.table.assign(count, ClusterServerTable_t{});
    // Set before the rows are filled. That holds only because the caller drops the whole copy when
    // a row fails, so a half-filled table is not taken for a complete one.
    s.has_table = true;
    for (size_t i = 0; i < count; ++i) {
        char name[256];
        copy_text(name, names.as<MOX_NAME>()[i].name);
        if (rc = read_server_info(s, s.table[i], name); rc != 0) return rc;
    }
    MGTMIB_LOG(8, "OK : %s() srvnum = %d", __func__, static_cast<int>(s.srvnum));
    return 0;
}

int read_server_status(ClusterServer_t& s) {
    // Room for the fixed header and one entry per server. The entries are found directly behind
    // the header.
    Record stat(sizeof(MOX_ALLSRV_STAT_EX) + s.srvnum * sizeof(MOX_SRV_STAT_EX));
    if (int rc =
            acapicl_srvstat_all_get_ex(g_acapi_handle, stat.as<MOX_ALLSRV_STAT_EX>(), stat.size());
        rc != 0) {
        MGTMIB_LOG(1, "NG : acapicl_srvstat_all_get_ex() failed (ret: %#x).", rc);
        return MGTMIB_ERR_API;
    }
    auto* entries =
        reinterpret_cast<const MOX_SRV_STAT_EX*>(stat.as<uint8_t>() + sizeof(MOX_ALLSRV_STAT_EX));
    // Matched by position: entry i is taken as the status of row i, so the table must keep the
    // order of the server list.
    for (uint32_t i = 0; i < s.srvnum; ++i)
        s.table[i].server_status = get_mib_cluster_status(entries[i].stat2);
    return 0;
}

// The list is read once, but each server's information and status are read at each refresh. Memory
// exhaustion is caught here and becomes an error code, so that no exception reaches the agent's C
// code.
int update_cluster_server_nochk() {
    int rc = 0;
    try {
        if (!g_server) g_server = std::make_unique<ClusterServer_t>();
        ClusterServer_t& s = *g_server;
        if (!s.has_table) {
            if (rc = alloc_server_table(s); rc != 0)
                MGTMIB_LOG(1, "NG : alloc_server_table() failed (ret: %d).", rc);
        }
        // A cluster without servers is not an error: the copy is dropped and 0 returned, so a
        // caller must test g_server even after success.
        if (rc == 0 && s.srvnum == 0) {
            MGTMIB_LOG(4, "   : free server instance because srvnum is 0.");
            g_server.reset();
            return 0;
        }
        for (uint32_t i = 0; rc == 0 && i < s.srvnum; ++i) {
            char name[256];
            // A copy is needed because read_server_info overwrites server_name in this row and
            // compares the requested name afterwards.
            copy_text(name, s.table[i].server_name);
            rc = read_server_info(s, s.table[i], name);
        }
        if (rc == 0) rc = read_server_status(s);
    } catch (const std::bad_alloc&) {
        MGTMIB_LOG(1, "NG : calloc(1, %d) failed (err: %d).", 0, ENOMEM);
        rc = MGTMIB_ERR_NOMEM;
    }
    if (rc != 0) {
        MGTMIB_LOG(1, "NG : free server instance because error is occured. err = 0x%X", rc);
        g_server.reset();
    }
    return rc;
}

// ---------------------------------------------------------------- groups

int alloc_group_table(ClusterGroup_t& g) {
    // The number of servers sizes the group records below, so the server copy has to be refreshed
    // first. A cluster without servers ends here, since its copy is null.
    if (!g_server) {
        MGTMIB_LOG(1, "NG : g_server is null.");
        return MGTMIB_ERR_PARAM;
    }
    int size = 0;
    int rc = acapicl_grp_enum(g_acapi_handle, nullptr, nullptr, &size);
    if (rc != kApiBufferSmall || size < 0) {
        MGTMIB_LOG(1, "NG : apicl_grp_enum() failed (ret: %#x).", rc);
        return MGTMIB_ERR_API;
    }
    const size_t count = static_cast<size_t>(size) / sizeof(MOX_NAME);
    Record names(count * sizeof(MOX_NAME));
    int asked = static_cast<int>(count * sizeof(MOX_NAME));
    if (rc = acapicl_grp_enum(g_acapi_handle, nullptr, names.as<MOX_NAME>(), &asked); rc != 0) {
        MGTMIB_LOG(1, "NG : apicl_grp_enum() failed (ret: %#x).", rc);
        return MGTMIB_ERR_API;
    }
    g.grpnum = static_cast<uint32_t>(count);
    g.table.assign(count, ClusterGroupTable_t{});
    g.has_table = true;
    const uint32_t srvnum = g_server->srvnum;
    for (size_t i = 0; i < count; ++i) {
        char name[256];
        copy_text(name, names.as<MOX_NAME>()[i].name);
        // Sized from the server count instead of by a question: 4 bytes for each server follow the
        // fixed part, so 3 servers add 12.
        Record info(sizeof(MOX_GRP_INFO) + srvnum * 4);
        if (rc = acapicl_grpinfo_get(g_acapi_handle, name, info.as<MOX_GRP_INFO>(), info.size());
            rc != 0) {
            MGTMIB_LOG(1, "NG : acapicl_grpinfo_get() failed (ret: %#x).", rc);
            return MGTMIB_ERR_API;
        }
        const MOX_GRP_INFO& gi = *info.as<MOX_GRP_INFO>();
        ClusterGroupTable_t& e = g.table[i];
        // Taken from the place in the list, unlike the server index, which comes from the API
        // record.
        e.group_index = static_cast<int32_t>(i) + 1;
        copy_text(e.group_name, gi.name);
        copy_text(e.group_comment, gi.comment);
        char type[32];
        copy_text(type, gi.type);
        // The type is turned into the MIB's number. One group of another type fails the whole
        // refresh, and the caller drops the copy with the rows already filled.
        if (std::strcmp(type, "failover") == 0) {
            e.group_type = 1;
        } else if (std::strcmp(type, "cluster") == 0) {
            e.group_type = 2;
        } else if (std::strcmp(type, "virtualmachine") == 0) {
            e.group_type = 3;
        } else {
            MGTMIB_LOG(1, "NG : invalid group type.");
            return MGTMIB_ERR_GRPTYPE;
        }
    }
    MGTMIB_LOG(8, "OK : %s() grpnum = %d", __func__, static_cast<int>(g.grpnum));
    return 0;
}

// Tells whether a group counts as being on a server. These are raw API statuses, not the converted
// MIB numbers, so the check must come before any conversion.
bool is_current(uint32_t status) {
    return status == 1 || status == 4 || status == 0x10001 || status == 0x10002;
}

int read_group_status(ClusterGroup_t& g) {
    // The group table outlives a server list that has since become empty.
    if (!g_server) {
        MGTMIB_LOG(1, "NG : g_server is null.");
        return MGTMIB_ERR_PARAM;
    }
    // One entry per group behind the header, matched to the table by position as for the servers.
    Record stat(sizeof(MOX_ALLGRP_STAT) + g.grpnum * sizeof(MOX_GRP_STAT));
    if (int rc = acapicl_grpstat_all_get(g_acapi_handle, stat.as<MOX_ALLGRP_STAT>(), stat.size());
        rc != 0) {
        MGTMIB_LOG(1, "NG : acapicl_grpstat_all_get() failed (ret: %#x).", rc);
        return MGTMIB_ERR_API;
    }
    auto* entries =
        reinterpret_cast<const MOX_GRP_STAT*>(stat.as<uint8_t>() + sizeof(MOX_ALLGRP_STAT));
    for (uint32_t i = 0; i < g.grpnum; ++i)
        g.table[i].group_status = get_mib_cluster_status(entries[i].stat);
    const ClusterServer_t& s = *g_server;
    for (uint32_t i = 0; i < g.grpnum; ++i) {
        // Here the fixed part is followed by one 32-bit status for each server, in the order of
        // the server table.
        Record per(sizeof(MOX_GRPSRV_STAT) + s.srvnum * 4);
        if (int rc = acapicl_grpstat_srv_get(g_acapi_handle, g.table[i].group_name,
                                             per.as<MOX_GRPSRV_STAT>(), per.size());
            rc != 0) {
            MGTMIB_LOG(1, "NG : acapicl_grpstat_srv_get() failed (ret: %#x).", rc);
            return MGTMIB_ERR_API;
        }
        auto* on = reinterpret_cast<const uint32_t*>(per.as<uint8_t>() + sizeof(MOX_GRPSRV_STAT));
        // Stays -1 when no server has the group.
        g.table[i].group_current_server_index = -1;
        for (uint32_t j = 0; j < s.srvnum; ++j) {
            // The first server that matches wins: for the statuses 2, 1, 1 the group is placed on
            // the second server, and its server_index is stored.
            if (is_current(on[j])) {
                g.table[i].group_current_server_index = s.table[j].server_index;
                break;
            }
        }
    }
    return 0;
}

// Names, comments and types are read only when the table is built, while the status and current
// server are read at each refresh. An empty list drops the copy with result 0, and an error drops
// it with the code.
int update_cluster_group_nochk() {
    int rc = 0;
    try {
        if (!g_group) g_group = std::make_unique<ClusterGroup_t>();
        ClusterGroup_t& g = *g_group;
        if (!g.has_table) {
            if (rc = alloc_group_table(g); rc != 0)
                MGTMIB_LOG(1, "NG : alloc_group_table() failed (ret: %d).", rc);
        }
        if (rc == 0 && g.grpnum == 0) {
            MGTMIB_LOG(4, "   : free group instance because grpnum is 0.");
            g_group.reset();
            return 0;
        }
        if (rc == 0) rc = read_group_status(g);
    } catch (const std::bad_alloc&) {
        MGTMIB_LOG(1, "NG : calloc(1, %d) failed (err: %d).", 0, ENOMEM);
        rc = MGTMIB_ERR_NOMEM;
    }
    if (rc != 0) {
        MGTMIB_LOG(1, "NG : free group instance because error is occured. err = 0x%X", rc);
        g_group.reset();
    }
    return rc;
}

}  // namespace

// ---------------------------------------------------------------- interface

int get_mib_cluster_status(uint32_t status) {
    // Looks the status up in order until the end mark: 0x101 gives 6 and 0 gives 1.
    for (const StatusPair& p : status_convert_table) {
        if (p.status == -1) break;
        if (p.status == static_cast<int64_t>(status)) return p.mib;
    }
    // A status not in the table, such as 5, gets the same number as status 9.
    return 10;
}

// A failed question counts as down, and so does a module that is not initialised. The codes 10 and
// 2 are suspend and offline; acapicl_clsstat_get has then already asked a second time over a new
// connection.
int is_cluster_down() {
    if (!g_is_initialized) {
        MGTMIB_LOG(1, "NG : instance is not initialized.");
        return 1;
    }
    uint32_t color = 0;
    if (cluster_status(&color) != 0) return 1;
    return color == 10 || color == 2 ? 1 : 0;
}

// Turns the configured lifetime into ticks, so the configuration must be loaded first. With 100
// ticks a second a ttl of 500 gives 500 ticks, which is 5 seconds.
void init_times() {
    long per_sec = sysconf(_SC_CLK_TCK);
    if (per_sec <= 0) {
        MGTMIB_LOG(1, "NG : sysconf(_SC_CLK_TCK) failed(errno:%d) -> use %ld", errno, 100L);
        per_sec = 100;
    }
    g_wait_clk = static_cast<unsigned long>(per_sec / 100) * g_mgtmib_conf.ttl;
    MGTMIB_LOG(4, "   : wait clock = %lu clk per sec = %ld", g_wait_clk, per_sec);
}

// A yes also moves the reference, so the caller must refresh then: asked again at once, the same
// kind answers no. With a ttl of 0 the answer is yes each time and no reference is touched.
int is_elapsed_ttl_time(TtlKind kind) {
    if (g_mgtmib_conf.ttl == 0) return 1;
    const uint32_t now = static_cast<uint32_t>(xmllib_times(nullptr));
    // The age is an unsigned 32-bit difference, which survives a wrap of the tick count: now 5 and
    // reference 0xfffffffb give 10. It must exceed the lifetime; an equal age still counts as
    // fresh.
    uint32_t& ref = g_ref_time[kind];
    // The reference moves only with a refresh: a manager polling faster than the lifetime
    // still sees data at most one lifetime old.
    if (static_cast<uint32_t>(now - ref) > g_wait_clk) {
        ref = now;
        return 1;
    }
    MGTMIB_LOG(16, "   : through. cur = %u prev = %u", now, ref);
    return 0;
}

int instance_init(const char* modtype, const char* hostname, uint32_t tout_sec,
                  uint32_t retry_times) {
    MGTMIB_TRACE();
    if (modtype == nullptr) {
        MGTMIB_LOG(1, "NG : modtype is null.");
        return MGTMIB_ERR_PARAM;
    }
    if (hostname == nullptr) {
        MGTMIB_LOG(1, "NG : hostname is null.");
        return MGTMIB_ERR_PARAM;
    }
    MGTMIB_LOG(4, "   : modtype = %s hostname = %s tout_sec = %u retry_times = %u", modtype,
               hostname, tout_sec, retry_times);
    // Stored before the configuration is loaded, and by pointer only.
    g_instance_conf = InstanceConf_t{modtype, hostname, tout_sec, retry_times};
    if (g_is_xml_initialized) {
        MGTMIB_LOG(4, "OK : xmllib is already initialized.");
    } else {
        int rc = xmllib_init(modtype);
        if (rc != 0) {
            MGTMIB_LOG(1, "NG : xmllib_init(%s)", modtype);
            xmllib_term();  // a failed use is still one
        } else if (rc = xmllib_load_config(); rc != 0) {
            // The library was started but has nothing loaded, so that start is undone and a later
            // instance_init can try again.
            MGTMIB_LOG(1, "NG : xmllib_load_config() ret = 0x%X", rc);
            xmllib_term();
        }
        if (rc != 0) {
            MGTMIB_LOG(1, "NG : init_xml() ret = 0x%X", rc);
            return rc;
        }
        g_is_xml_initialized = true;
    }
    // The API client starts with the first refresh, not here: the agent loads the module
    // before it daemonizes, and the client's threads would not survive that fork (the
    // agent's child would then wait for ever on them at the end, or on a lock one held).
    g_is_initialized = true;
    // Needs the configuration loaded above. Starting on a placeholder is remembered here, so the
    // first real configuration is treated as a switch.
    g_prev_is_dummy_conf = is_dummy_config() == 1;
    return 0;
}

// Drops the copies, ends the client, then unloads the configuration. Later steps run even if an
// earlier one fails, and the result is only 0 or 1; the codes are in the log. A second call finds
// nothing left to end and returns 0.
int instance_term() {
    MGTMIB_TRACE();
    g_general.reset();
    g_server.reset();
    g_group.reset();
    MGTMIB_LOG(4, "OK : free_all()");
    const int api = term_acapicl();
    MGTMIB_LOG(4, "%s : term_acapicl()", api == 0 ? "OK" : "NG");
    int xml = 0;
    if (g_is_xml_initialized) {
        xmllib_unload_config();
        xml = xmllib_term();
    } else {
        MGTMIB_LOG(4, "OK : xml is already terminated.");
    }
    MGTMIB_LOG(4, "%s : term_xml()", xml == 0 ? "OK" : "NG");
    g_is_xml_initialized = false;
    g_is_initialized = false;
    // A later instance must not be held back by the times of this one.
    for (uint32_t& r : g_ref_time) r = 0;
    return api != 0 || xml != 0 ? 1 : 0;
}

int instance_update_cluster_general() {
    MGTMIB_TRACE();
    const int front = refresh_front(false);
    // With a placeholder configuration the result is 0 although g_general is null, so success
    // alone does not promise data.
    if (front != 0) return front == -1 ? 0 : front;
    return update_cluster_general_nochk();
}

int instance_update_cluster_server() {
    MGTMIB_TRACE();
    // The down check comes with this front, so a stopped cluster gives MGTMIB_ERR_CLSDOWN and
    // drops the server and group copies.
    const int front = refresh_front(true);
    if (front != 0) return front == -1 ? 0 : front;
    return update_cluster_server_nochk();
}

int instance_update_cluster_group() {
    MGTMIB_TRACE();
    const int front = refresh_front(true);
    if (front != 0) return front == -1 ? 0 : front;
    // The group status uses the server count and the server_index values, so both must be current.
    // If this fails, the group copy is left as it was and the error is returned.
    if (int rc = update_cluster_server_nochk(); rc != 0) {
        MGTMIB_LOG(1, "NG : update_cluster_server_nochk() ret = 0x%X", rc);
        return rc;
    }
    return update_cluster_group_nochk();
}
