// The library's frame: the policy "rdl", the log of module "rdl", and the initialisation
// that the other calls run lazily when the control daemon's own call failed.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "moxxml.h"
#include "rdl_local.h"

#include "cs_text.h"
namespace {

// The values used wherever the policy gives none.
constexpr uint32_t kLevel = 4;
constexpr uint32_t kSize = 1000000;
constexpr double kWeight = 0.7;
constexpr double kMargin = 0.2;

std::mutex g_init_mutex;
int g_init_flg = 1;  // 1 while not initialised
RDL_POL_INFO g_pol{kLevel, kSize, kWeight, kMargin};
LOGLIB_OBJ* g_log = nullptr;
char g_installpath[RD_INSTALL_PATH_LEN];
// The 8 extra bytes hold "/log/" and the terminating zero behind the longest install path.
char g_logdir[RD_INSTALL_PATH_LEN + 8];
RD_COM_INFO g_com{};

// Marks the values that fell back to their defaults. The policy is read before the log is open, so
// rdl_api_init reports them from here afterwards.
struct Defaults {
    bool level = false, size = false, weight = false, margin = false;
};

// A decimal kept as text: asked for its size first, as the policy holds it in any length.
bool read_decimal(const char* path, double& out) {
    // The call without a buffer is expected to fail with MOX_XMLERR_NOTENOUGH_SIZE and to leave
    // the needed length in size; any other answer counts as no value. out is written only on
    // success.
    int size = 0;
    if (xmllib_get_value(path, MOXXML_VALUE_STRING, nullptr, &size) != MOX_XMLERR_NOTENOUGH_SIZE ||
        size <= 0)
        return false;
    std::vector<char> text(static_cast<size_t>(size) + 1, '\0');
    if (xmllib_get_value(path, MOXXML_VALUE_STRING, text.data(), &size) != 0) return false;
    out = std::strtod(text.data(), nullptr);
    return true;
}

// Starts from the defaults again, so that a repeated initialisation keeps nothing from an earlier
// policy. Each way out calls xmllib_term, and the policy is unloaded before that.
Defaults read_policy() {
    Defaults d;
    g_pol = RDL_POL_INFO{kLevel, kSize, kWeight, kMargin};
    auto all_defaults = [&] { d.level = d.size = d.weight = d.margin = true; };
    if (xmllib_init("rdl") != 0) {
        all_defaults();
        // A failed first use still counts as one.
        xmllib_term();
        return d;
    }
    if (xmllib_load_policy("rdl") != 0) {
        all_defaults();
        xmllib_term();
        return d;
    }
    int value = 0;
    int size = sizeof value;
    if (xmllib_get_value("/root/rdl/log/level", MOXXML_VALUE_INT, &value, &size) == 0)
        g_pol.log_level = static_cast<uint32_t>(value);
    else
        d.level = true;
    // The size goes in by pointer and may have been changed by the call before, so it is set anew.
    size = sizeof value;
    if (xmllib_get_value("/root/rdl/log/size", MOXXML_VALUE_INT, &value, &size) == 0)
        g_pol.max_log_size = static_cast<uint32_t>(value);
    else
        d.size = true;
    if (!read_decimal("/root/rdl/predict/weight", g_pol.predict_data_weight)) {
        g_pol.predict_data_weight = kWeight;
        d.weight = true;
    }
    if (!read_decimal("/root/rdl/elect/margin", g_pol.elect_margin)) {
        g_pol.elect_margin = kMargin;
        d.margin = true;
    }
    xmllib_unload_policy("rdl");
    xmllib_term();
    return d;
}

// Does nothing while no log is open, so the helpers can be called before initialisation and after
// rdl_term. Text beyond 1023 characters is cut.
void write_line(int level, const char* file, int line, const char* func, const char* format,
                va_list args) {
    if (g_log == nullptr) return;
    char text[1024];
    std::vsnprintf(text, sizeof text, format, args);
    // The finished text goes through "%s", so a percent sign in a server name is not taken for a
    // format again.
    log_write(g_log, level, 0, file, line, func, "%s", text);
}

}  // namespace

const RDL_POL_INFO& rdl_policy() {
    return g_pol;
}

LOGLIB_OBJ* rdl_log() {
    return g_log;
}

void rdl_info_log_write(const char* file, int line, const char* func, const char* format, ...) {
    va_list args;
    va_start(args, format);
    write_line(4, file, line, func, format, args);
    va_end(args);
}

void rdl_error_log_write(const char* file, int line, const char* func, const char* format, ...) {
    va_list args;
    va_start(args, format);
    write_line(1, file, line, func, format, args);
    va_end(args);
}

// The message must bring its own trailing space: "semget failure. " with errno 28 gives "semget
// failure. errno = 28".
void rdl_error_code_log_write(const char* file, int line, const char* func, const char* message) {
    // Kept first and put back last, because formatting and logging may change errno while
    // rdl_open_sem and rdl_attach_shm still decide by it whether to retry.
    const int error = errno;
    char text[256];
    std::snprintf(text, sizeof text, "%serrno = %d", message, error);
    rdl_error_log_write(file, line, func, "%s", text);
    errno = error;
}

// Neither locks nor touches g_init_flg: rdl_ensure_init and rdl_init hold g_init_mutex around it
// and clear the flag when it returns 0.
int rdl_api_init(void) {
    const Defaults d = read_policy();
    if (rd_get_installpath(&g_com) != 0) return 2;
    cs::copy_field(g_installpath, g_com.install_path);
    std::snprintf(g_logdir, sizeof g_logdir, "%s/log/", g_installpath);
    if (rd_log_init("rdl", &g_log, static_cast<int>(g_pol.log_level),
                    static_cast<int>(g_pol.max_log_size), g_logdir) != 0) {
        // Whatever a failed open left in the handle is dropped, as write_line takes any non-null
        // handle for an open log.
        g_log = nullptr;
        return 3;
    }
    g_com.log_hdl_p = g_log;
    if (d.level) RDL_ERROR("log_level get failure. Set default value. log_level = %d", kLevel);
    if (d.size) RDL_ERROR("log_size get failure. Set default value. log_size = %d", kSize);
    if (d.weight)
        RDL_ERROR("predict_data_weight get failure. Set default value. predict_data_weight = %1.1f",
                  kWeight);
    if (d.margin)
        RDL_ERROR("elect_margin get failure. Set default value. elect_margin = %1.1f", kMargin);
    RDL_INFO("rdl_api_init End.");
    return 0;
}

// A failure leaves the flag at 1, so the next call that needs the library tries the whole
// initialisation again.
int rdl_ensure_init() {
    std::lock_guard lock(g_init_mutex);
    if (g_init_flg == 0) return 0;
    const int ret = rdl_api_init();
    if (ret == 0) g_init_flg = 0;
    return ret;
}

int rdl_init(void) {
    std::lock_guard lock(g_init_mutex);
    if (g_init_flg == 0) {
        RDL_INFO("rdl_init has already been completed.");
    } else {
        const int ret = rdl_api_init();
        if (ret != 0) return ret;
        g_init_flg = 0;
    }
    RDL_INFO("rdl_init end.");
    return 0;
}

int rdl_term(void) {
    std::lock_guard lock(g_init_mutex);
    if (g_init_flg != 0) return 0;
    RDL_INFO("rdl_term start.");
    // The start line has to be written before this call. The handle and flag are reset whatever it
    // returns, so a later call initialises afresh even when closing failed.
    const int ret = log_term(g_log);
    g_log = nullptr;
    g_com.log_hdl_p = nullptr;
    g_init_flg = 1;
    return ret;
}
