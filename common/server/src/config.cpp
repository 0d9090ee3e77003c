// Settings of the web manager: read once at start from mox.conf and the policies (all,
// cluster, selvane, logc, vuvadi), with the client address lists and the MIME table built
// from them; passwords and two values re-read per use. MD5 comes from libcrypto, loaded
// at run time so that a server without it still serves everything but the mobile pages.
#include <arpa/inet.h>
#include <dirent.h>
#include <dlfcn.h>
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "cs_enum.h"
#include "moxxml.h"
#include "moxxml_read.h"
#include "webmc.h"

WebConfig g_conf;
Passwords g_passwd;
int g_lib_flag = 1;
extern std::mutex init_mutex;

namespace {

using MD5Init = int (*)(void*);
using MD5Update = int (*)(void*, const void*, size_t);
using MD5Final = int (*)(unsigned char*, void*);
MD5Init MOX_MD5Init = nullptr;
MD5Update MOX_MD5Update = nullptr;
MD5Final MOX_MD5Final = nullptr;
void* md5handle = nullptr;

bool bind_md5(void* h) {
    MOX_MD5Init = reinterpret_cast<MD5Init>(dlsym(h, "MD5_Init"));
    MOX_MD5Update = reinterpret_cast<MD5Update>(dlsym(h, "MD5_Update"));
    MOX_MD5Final = reinterpret_cast<MD5Final>(dlsym(h, "MD5_Final"));
    return MOX_MD5Init && MOX_MD5Update && MOX_MD5Final;
}

// A walk of the directory in place of a "find" child: same result, no shell.
int init_linux_MD5_lib(const char* dir) {
    DIR* d = opendir(dir);
    if (!d) return -1;
    int rv = -1;
    while (dirent* e = readdir(d)) {
        if (std::strncmp(e->d_name, "libcrypto.so", 12) != 0) continue;
        std::string path = std::string(dir) + e->d_name;
        std::printf("libname(%s)\n", e->d_name);
        void* h = dlopen(path.c_str(), RTLD_NOW);
        if (!h) {
            std::fprintf(stderr, "error init libcrypto %s\n", path.c_str());
            g_lib_flag = 0;
            continue;
        }
        if (!bind_md5(h)) {
            g_lib_flag = 0;
            dlclose(h);
            continue;
        }
        md5handle = h;
        g_lib_flag = 1;
        std::printf("Init md5 lib OK  g_lib_flag = %d \n", g_lib_flag);
        rv = 0;
        break;
    }
    closedir(d);
    return rv;
}

// Only failures are reported (standard error): a working binding prints nothing, so that
// "-stop" without a running instance stays silent.
void web_config_init() {
    g_conf = WebConfig{};
    g_lib_flag = 1;
    bool opened = false;
    for (int i = 1; i <= 15 && !md5handle && !opened; ++i) {
        std::string name = "libcrypto.so." + std::to_string(i);
        void* h = dlopen(name.c_str(), RTLD_NOW);
        if (!h) continue;
        opened = true;
        if (bind_md5(h)) {
            md5handle = h;
            return;
        }
        const char* why = dlerror();
        std::fprintf(stderr, "%s\nerror init libcrypto\n", why ? why : "");
        dlclose(h);
        g_lib_flag = 0;
    }
    if (md5handle) return;
    if (!opened) {
        const char* why = dlerror();
        std::fprintf(stderr, "%s\nerror init libcrypto\n", why ? why : "");
    }
    g_lib_flag = 0;
    static const struct {
        const char* dir;
        const char* name;
    } dirs[] = {{"/lib/", "MOX_MD5_LIBR_DIR_L"},
                {"/usr/lib/", "MOX_MD5_LIBR_DIR_U"},
                {"/lib64/", "MOX_MD5_LIBR_DIR_L64"},
                {"/usr/lib64/", "MOX_MD5_LIBR_DIR_U64"}};
    for (const auto& d : dirs) {
        if (init_linux_MD5_lib(d.dir) == 0) return;
        std::fprintf(stderr, "init_linux_MD5_lib(%s) failed.\n", d.name);
    }
}

bool get_int(const char* key, int& out, bool required = true) {
    moxxml::Read r = moxxml::read_int(key, out);
    if (r.ok()) return true;
    if (required) std::printf("read [%s] failed.\n", key);
    return !required;
}

bool get_text(const char* key, std::string& out, bool required = true) {
    char buf[1024];
    moxxml::Read r = moxxml::read_text(key, buf);
    if (r.ok()) {
        out = buf;
        return true;
    }
    if (required) std::printf("%s [%s].\n", "read value error", key);
    return !required;
}

// A directory below base, joined with one "/" and ending in "/".
bool get_path(const char* key, std::string& out, const std::string& base) {
    std::string v;
    if (!get_text(key, v)) return false;
    while (!v.empty() && v.front() == '/') v.erase(0, 1);
    std::string b = base;
    while (!b.empty() && b.back() == '/') b.pop_back();
    out = b + "/" + v;
    while (out.size() > 1 && out.back() == '/' && out[out.size() - 2] == '/') out.pop_back();
    if (out.back() != '/') out += '/';
    return true;
}

std::vector<std::string> enum_values(const char* key, int* rc) {
    std::vector<std::string> out;
    int size = 0;
    *rc = xmllib_enum_value(key, nullptr, &size);
    if (*rc == MOX_XMLERR_NOTEXIST_PATH) {
        *rc = 0;
        return out;
    }
    if (*rc != MOX_XMLERR_NOTENOUGH_SIZE) {
        if (*rc == 0) return out;
        std::printf("%s [%s] .\n", "bad xml path", key);
        *rc = -1;
        return out;
    }
    std::vector<char> buf;
    *rc = cs::read_enumeration(key, &buf, &size);
    if (*rc != 0 || size < MOXXML_ENUM_ENTRY_LEN) {
        std::printf("%s [%s] .\n", "read value error", key);
        *rc = -1;
        return out;
    }
    for (int i = 0; i < size / MOXXML_ENUM_ENTRY_LEN; ++i) {
        const char* e = buf.data() + i * MOXXML_ENUM_ENTRY_LEN;
        out.emplace_back(e, strnlen(e, MOXXML_ENUM_ENTRY_LEN));
    }
    return out;
}

int config_mime(std::vector<mime>& out) {
    for (int n = 1;; ++n) {
        char k1[128], k2[128], k3[128];
        const char* base = "/root/vuvadi/http/mime/addtype";
        std::snprintf(k1, sizeof k1, "%s%d/type/content", base, n);
        std::snprintf(k2, sizeof k2, "%s%d/ext", base, n);
        std::snprintf(k3, sizeof k3, "%s%d/type/request", base, n);
        mime m;
        std::string cls;
        char buf[1024];
        moxxml::Read a = moxxml::read_text(k1, buf);
        if (a.ok()) m.name = buf;
        moxxml::Read b = moxxml::read_text(k2, buf);
        if (b.ok()) m.ext = buf;
        moxxml::Read c = moxxml::read_text(k3, buf);
        if (c.ok()) cls = buf;
        if (a.not_set() || b.not_set() || c.not_set()) return 0;
        if (!a.ok() || !b.ok() || !c.ok()) return -1;
        m.class_ = strcasecmp(cls.c_str(), "CLASS_FILE") == 0      ? CLASS_FILE
                   : strcasecmp(cls.c_str(), "CLASS_COMMAND") == 0 ? CLASS_COMMAND
                   : strcasecmp(cls.c_str(), "CLASS_SPECIAL") == 0 ? CLASS_SPECIAL
                                                                   : CLASS_OTHER;
        out.push_back(std::move(m));
    }
}

int config_security_client(ClientLists& out, const char* list_key) {
    int flag = 0;
    if (!moxxml::read_int("/root/vuvadi/security/clientlist/iprest", flag).ok()) {
        std::printf("%s [%s] .\n", "bad xml path", "/root/vuvadi/security/clientlist/iprest");
        return -1;
    }
    g_conf.security_check = flag;
    if (flag == 0) return 0;
    int rc = 0;
    std::vector<std::string> values = enum_values(list_key, &rc);
    if (rc != 0) return -1;
    out.present = true;
    out.list = cs::parse_client_list(values);
    return 0;
}

int load_once(bool (*body)()) {
    std::lock_guard lock(init_mutex);
    if (xmllib_init("vuvadi") != 0) return -1;
    int rv = xmllib_load_config() == 0 && body() ? 0 : -1;
    xmllib_unload_config();
    xmllib_term();
    return rv;
}

}  // namespace

int md5_hex(const void* data, size_t len, char out[33]) {
    out[0] = '\0';
    if (!g_lib_flag || !MOX_MD5Init) return -1;
    alignas(16) unsigned char ctx[512];
    unsigned char dig[16];
    MOX_MD5Init(ctx);
    MOX_MD5Update(ctx, data, len);
    MOX_MD5Final(dig, ctx);
    for (int i = 0; i < 16; ++i) std::snprintf(out + 2 * i, 3, "%02x", dig[i]);
    return 0;
}

int config() {
    web_config_init();
    WebConfig& c = g_conf;
    if (xmllib_init("vuvadi") != 0) {
        std::printf("%s.\n", "can not initialized");
        return -1;
    }
    struct Term {
        ~Term() { xmllib_term(); }
    } term;
    if (xmllib_load_config() != 0) {
        std::printf("%s.\n", "can not load config");
        return -1;
    }
    struct Unload {
        ~Unload() { xmllib_unload_config(); }
    } unload;
    get_int("/root/dummyconf", c.dummy, false);
    if (xmllib_load_policy("all") != 0) {
        std::printf("%s.\n", "can not load policy");
        return -1;
    }
    bool ok = get_text("/root/all/path", c.sysroot) && get_text("/root/all/edition", c.edition) &&
              get_text("/root/all/charset", c.charset, false) &&
              get_text("/root/all/charsetlist", c.charset_list, false);
    if (c.edition.size() > 15) c.edition.resize(15);
    if (ok && !moxxml::read_int("/root/cluster/timeinfo/use", c.support_timeinfo).ok()) {
        if (xmllib_load_policy("cluster") != 0) {
            std::printf("%s\n", "can not load policy");
            ok = false;
        } else {
            if (!moxxml::read_int("/root/cluster/timeinfo/use", c.support_timeinfo).ok()) {
                std::printf("config_int() error\n");
                ok = false;
            }
            xmllib_unload_policy("cluster");
        }
    }
    ok = ok && get_int("/root/all/num/server", c.srvmaxnum) &&
         get_int("/root/all/num/group", c.grpmaxnum) &&
         get_int("/root/all/num/resource", c.rscmaxnum) &&
         get_int("/root/all/num/monitor", c.monmaxnum) &&
         get_int("/root/all/num/hbr", c.hbrmaxnum) && get_int("/root/all/num/npr", c.nprmaxnum) &&
         get_int("/root/all/core", c.core_limit);
    xmllib_unload_policy("all");
    if (!ok) return -1;

    if (xmllib_load_policy("selvane") != 0) {
        std::printf("%s.\n", "can not load policy");
        return -1;
    }
    ok = get_text("/root/selvane/product", c.islite, false);
    if (c.islite.empty()) {
        std::printf("config_string_ex() error\n");
        ok = false;
    }
    xmllib_unload_policy("selvane");
    if (!ok) return -1;

    if (xmllib_load_policy("logc") != 0) {
        std::printf("%s.\n", "can not load policy");
        return -1;
    }
    ok = get_text("/root/logc/archive/path", c.logc_file_path) &&
         get_text("/root/logc/archive/name", c.logc_file_name);
    xmllib_unload_policy("logc");
    if (!ok) return -1;
    // Its own header line: the content type's value ends at the CR LF.
    c.download_content =
        "application/octet-stream\r\nContent-disposition: attachment; filename=" + c.logc_file_name;
    c.pid_filename = c.sysroot + "/tmp/reviv.pid";

    if (xmllib_load_policy("vuvadi") != 0) {
        std::printf("%s.\n", "can not load policy");
        return -1;
    }
    struct UnloadPolicy {
        ~UnloadPolicy() { xmllib_unload_policy("vuvadi"); }
    } unload_policy;
    struct IntKey {
        const char* key;
        int* var;
    };
    const IntKey ints[] = {
        {"/root/vuvadi/use", &c.vuvadi_use},
        {"/root/vuvadi/client/updatemethod", &c.update_method},
        {"/root/vuvadi/client/objectnumber", &c.cluster_object_num},
        {"/root/vuvadi/mobile/use", &c.permit_mobile},
        {"/root/vuvadi/client/mintimeout", &c.client_min_timeout_s},
        {"/root/vuvadi/clusterlist/searchthreadnum", &c.max_search_thread},
        {"/root/vuvadi/clusterlist/conecttimeout", &c.max_thread_time},
        {"/root/vuvadi/clusterlist/waittimeout", &c.max_thread_wait},
        {"/root/vuvadi/clusterlist/clustertimeout", &c.get_clusterinfo_timeout},
        {"/root/vuvadi/clusterlist/clientmanager/timeout", &c.clm_client_resp_timeout},
        {"/root/vuvadi/clusterlist/refreshnum", &c.refreshnum},
        {"/root/vuvadi/server/socket/bufsize", &c.socket_bufsize},
        {"/root/vuvadi/server/timeoutratio/adjustratio", &c.adjustratio},
        {"/root/vuvadi/server/timeoutratio/networkratio", &c.networkratio},
        {"/root/vuvadi/server/logc/timeout/getfile", &c.logc_timeout_getfile},
        {"/root/vuvadi/server/logc/timeout/process", &c.logc_timeout_process},
    };
    for (const IntKey& k : ints)
        if (!get_int(k.key, *k.var)) return -1;
    ok = get_path("/root/vuvadi/server/cmdpath", c.serverroot, c.sysroot) &&
         get_path("/root/vuvadi/http/dir/root", c.rootdir, c.sysroot) &&
         get_path("/root/vuvadi/http/dir/html", c.htmldir, c.rootdir) &&
         get_path("/root/vuvadi/http/dir/image", c.imagedir, c.rootdir) &&
         get_path("/root/vuvadi/http/dir/script", c.scriptdir, c.rootdir) &&
         get_text("/root/vuvadi/http/defaultfile", c.default_uri) &&
         get_text("/root/vuvadi/security/mobile/adminid", c.mobile_admin_name) &&
         get_text("/root/vuvadi/security/mobile/userid", c.mobile_user_name);
    if (!ok) return -1;
    const IntKey ints2[] = {
        {"/root/vuvadi/http/port", &c.selfport},
        {"/root/vuvadi/server/bufsize/input", &c.input_bufsize},
        {"/root/vuvadi/server/bufsize/output", &c.output_bufsize},
        {"/root/vuvadi/server/maxclient", &c.maxclient},
        {"/root/vuvadi/server/maxobjectsize", &c.maxobjectsize},
        {"/root/vuvadi/server/timeout", &c.timeout},
        {"/root/vuvadi/server/watchtimeout", &c.watchtimeout},
        {"/root/vuvadi/server/mdagenttimeout", &c.wm_timeout},
        {"/root/vuvadi/client/pollinginterval", &c.server_interval},
        {"/root/vuvadi/client/timeoutratio", &c.timeoutratio},
        {"/root/vuvadi/client/dispalertnumber", &c.num_alertlog},
        {"/root/vuvadi/server/log/level", &c.log_level},
        {"/root/vuvadi/server/log/size", &c.log_size},
        {"/root/vuvadi/client/refreshinterval", &c.refresh_interval},
        {"/root/vuvadi/client/retryinterval", &c.retry_interval},
        {"/root/vuvadi/server/mdmenucheck", &c.md_menu_check},
        {"/root/vuvadi/client/opttimeout", &c.operate_timeout},
        {"/root/vuvadi/client/readtimeoutflag", &c.read_timeout_flag},
    };
    for (const IntKey& k : ints2)
        if (!get_int(k.key, *k.var)) return -1;
    int entity = static_cast<int>(c.entity_limit);
    get_int("/root/vuvadi/server/bufsize/entity", entity, false);
    c.entity_limit = entity > 0 ? entity : 0;
    get_int("/root/vuvadi/server/headtimeout", c.head_timeout, false);
    if (c.input_bufsize < 64 || c.output_bufsize < 4096 || c.maxclient < 1 || c.maxclient > 4096 ||
        c.selfport <= 0 || c.selfport > 65535) {
        std::printf("%s [%s].\n", "read value error", "/root/vuvadi/server");
        return -1;
    }
    if (config_mime(c.mimes) != 0) return -1;
    if (config_security_client(c.full, "/root/vuvadi/security/clientlist/ip") != 0 ||
        config_security_client(c.readonly, "/root/vuvadi/security/clientlist/ipro") != 0)
        return -1;
    // Entity and answer files must never be reachable as pages or images.
    std::string tmp = c.rootdir + "tmp/";
    for (const std::string* d : {&c.htmldir, &c.imagedir})
        if (tmp.rfind(*d, 0) == 0) {
            std::printf("%s [%s].\n", "read value error", "/root/vuvadi/http/dir");
            return -1;
        }
    return 0;
}

namespace {
bool read_passwords() {
    struct K {
        const char* key;
        Secret* s;
        const char* absent;
    };
    const K keys[] = {
        {"/root/vuvadi/security/adminpwd", &g_passwd.admin,
         "Hasn't set admin password in config file or policy file"},
        {"/root/vuvadi/security/userpwd", &g_passwd.user,
         "Hasn't set user password in config file or policy file"},
        {"/root/vuvadi/security/mobile/adminpwd", &g_passwd.mobile_admin,
         "Hasn't set admin password in config file"},
        {"/root/vuvadi/security/mobile/userpwd", &g_passwd.mobile_user,
         "Hasn't set user password in config file"},
    };
    // Read again for every request (under load_once's lock): told when a password becomes
    // empty, not with every request.
    static bool told_empty[std::size(keys)] = {};
    for (const K& k : keys) {
        char buf[1024];
        moxxml::Read r = moxxml::read_text(k.key, buf);
        *k.s = Secret{};
        bool& told = told_empty[&k - keys];
        const bool empty = r.ok() && buf[0] == '\0';
        if (empty && !told)  // matched by an empty sign-in from anywhere: it is none
            WLOG(1, "%s is empty: it counts as no password", k.key);
        told = empty;
        if (empty) continue;
        if (r.ok()) {
            k.s->set = true;
            k.s->value = buf;
        } else {
            WLOG(8, "%s", k.absent);
        }
    }
    return true;
}
bool read_dynamic() {
    bool ok = true;
    if (!moxxml::read_int("/root/vuvadi/client/objectnumber", g_conf.cluster_object_num).ok()) {
        WLOG(1, "Get cluster object number failed.");
        ok = false;
    }
    if (!moxxml::read_int("/root/vuvadi/client/opttimeout", g_conf.operate_timeout).ok()) {
        WLOG(2, "Get operation timeout failed.");
        ok = false;
    }
    return ok;
}
}  // namespace

int config_passwd() {
    int rv = load_once(read_passwords);
    if (rv != 0) WLOG(1, "Failed to load config file when get the password, errcode = %d", rv);
    return rv;
}

int config_read_with(bool (*body)()) {
    return load_once(body);
}

int get_dynamic_config() {
    return load_once(read_dynamic);
}
