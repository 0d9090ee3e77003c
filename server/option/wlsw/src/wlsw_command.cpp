// The client command lines, the script file and the classification of output lines. Every
// configured value reaches the shell as one single-quoted word; only the administrator's
// java options are pasted as they are. The password must be on weblogic.Admin's command
// line, so traces get a copy of the line with "****" in its place.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "moxcommon.h"
#include "wlsw.h"

int gstatus = kWlsUndecided;

namespace {

constexpr std::size_t kCommandMax = 1023;
constexpr std::size_t kShellMax = 7167;

std::string gpyfile;  // the script this run wrote, removed at its end

bool set(const char* value) {
    return value[0] != '\0';
}

std::string url(const char* scheme) {
    return std::string(scheme) + "://" + shell_word(gconfig.stripaddress) + ":" +
           std::to_string(gconfig.iport);
}

int too_long(std::size_t needed) {
    MONTRACE(1, "buffer too small(%zu)", needed);
    return OTHER_ERR;
}

bool exists(const char* path) {
    return access(path, F_OK) == 0;
}

}  // namespace

std::string shell_word(const std::string& value) {
    std::string out = "'";
    for (char c : value) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

std::string python_text(const std::string& value) {
    std::string out;
    for (char c : value) {
        if (c == '\\' || c == '\'') out += '\\';
        out += c;
    }
    return out;
}

std::string shell_line(const std::string& command) {
    return ". " + shell_word(gconfig.strdomainenv) + "; export LANG=C; " + command;
}

int make_command_line_admin(std::string* command, std::string* shown) {
    std::string creds;
    std::string creds_shown;
    if (set(gconfig.strusrname) && set(gconfig.strpasswd)) {
        creds = " -username " + shell_word(gconfig.strusrname) + " -password " +
                shell_word(gconfig.strpasswd) + " PING";
        creds_shown = " -username " + shell_word(gconfig.strusrname) + " -password **** PING";
    } else if (set(gconfig.strconfigfile) && set(gconfig.strkeyfile)) {
        creds = " -userconfigfile " + shell_word(gconfig.strconfigfile) + " -userkeyfile " +
                shell_word(gconfig.strkeyfile) + " PING";
        creds_shown = creds;
    } else {
        MONTRACE(1, "weblogic.Admin PING command parameter error");
        return OTHER_ERR;
    }
    std::string head = "java ";
    if (gconfig.iauthority == 0) {
        head += " weblogic.Admin -url " + url("t3");
    } else if (gconfig.iauthority == 2) {
        head +=
            " -Dweblogic.security.TrustKeyStore=CustomTrust "
            "-Dweblogic.security.CustomTrustKeyStoreFileName=" +
            shell_word(gconfig.strkeystorefile) +
            " -Dweblogic.security.CustomTrustKeyStoreType=JKS "
            "-Dweblogic.security.SSL.ignoreHostnameVerification=true weblogic.Admin -url " +
            url("t3s");
    } else {
        head +=
            " -Dweblogic.security.TrustKeyStore=DemoTrust "
            "-Dweblogic.security.SSL.ignoreHostnameVerification=true weblogic.Admin -url " +
            url("t3s");
    }
    *command = head + creds + " 2>&1";
    *shown = head + creds_shown + " 2>&1";
    if (command->size() > kCommandMax) return too_long(command->size());
    if (shell_line(*command).size() > kShellMax) return too_long(shell_line(*command).size());
    return SUCCESS;
}

int get_py_file_path(char* path, int size) {
    if (ginstallpath[0] == '\0') return OTHER_ERR;
    const std::string dir = std::string(ginstallpath) + "/work/wlsw/";
    if (access(dir.c_str(), F_OK) != 0 && mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
        MONTRACE(1, "mkdir failed. (filedir=%s,ret=%d)", dir.c_str(), errno);
        return OTHER_ERR;
    }
    const int n =
        std::snprintf(path, static_cast<std::size_t>(size), "%s.%s.py", dir.c_str(), gmonname);
    return n < size ? SUCCESS : OTHER_ERR;
}

int make_py_file(const char* path) {
    std::string creds;
    if (set(gconfig.strusrname) && set(gconfig.strpasswd))
        creds = " username='" + python_text(gconfig.strusrname) + "', password='" +
                python_text(gconfig.strpasswd) + "' ";
    else
        creds = " userConfigFile='" + python_text(gconfig.strconfigfile) + "', userKeyFile='" +
                python_text(gconfig.strkeyfile) + "' ";
    const std::string address = python_text(gconfig.stripaddress);
    const std::string link = std::string(gconfig.iauthority == 0 ? " url='t3://" : " url='t3s://") +
                             address + ":" + std::to_string(gconfig.iport) + "' ";
    if (creds.size() > kCommandMax || link.size() > kCommandMax) return too_long(creds.size());
    const std::string text = "connect(" + creds + "," + link + ")\ndisconnect()\nexit()";
    // A stale file (or anything planted in its place) goes first; the new one is ours alone.
    unlink(path);
    const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        MONTRACE(1, "fail to create py file(%d)", errno);
        return OTHER_ERR;
    }
    gpyfile = path;
    const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    if (!written) {
        MONTRACE(1, "fail to create py file(%d)", errno);
        return OTHER_ERR;
    }
    return SUCCESS;
}

void delete_py_file() {
    if (gpyfile.empty()) return;
    if (unlink(gpyfile.c_str()) != 0 && errno != ENOENT) MONTRACE(1, "failed to delete py file");
    gpyfile.clear();
}

int make_command_line_wlst(std::string* command, std::string* shown) {
    char path[1024];
    if (get_py_file_path(path, sizeof path) != SUCCESS) {
        MONTRACE(1, "fail to get py file path");
        return OTHER_ERR;
    }
    std::string line = "java ";
    if (set(gconfig.stroption)) line += gconfig.stroption;
    if (gconfig.iauthority == 0) {
        line += " -Djava.security.egd=file:/dev/./urandom weblogic.WLST ";
    } else if (gconfig.iauthority == 2) {
        if (!exists(gconfig.strkeystorefile)) {
            MONTRACE(1, "the key store file maybe not exist(%d)", errno);
            return OTHER_ERR;
        }
        line +=
            " -Djava.security.egd=file:/dev/./urandom -Dweblogic.security.TrustKeyStore="
            "CustomTrust -Dweblogic.security.CustomTrustKeyStoreFileName=" +
            shell_word(gconfig.strkeystorefile) +
            " -Dweblogic.security.CustomTrustKeyStoreType=JKS "
            "-Dweblogic.security.SSL.ignoreHostnameVerification=true weblogic.WLST ";
    } else {
        line +=
            " -Djava.security.egd=file:/dev/./urandom -Dweblogic.security.TrustKeyStore="
            "DemoTrust -Dweblogic.security.SSL.ignoreHostnameVerification=true "
            "weblogic.WLST ";
    }
    line += shell_word(path);
    if (!(set(gconfig.strusrname) && set(gconfig.strpasswd))) {
        if (!set(gconfig.strconfigfile) || !set(gconfig.strkeyfile)) {
            MONTRACE(1, "the parameter is policy file error");
            return OTHER_ERR;
        }
        if (!exists(gconfig.strconfigfile)) {
            MONTRACE(1, "the configfile maybe not exist(%d)", errno);
            return OTHER_ERR;
        }
        if (!exists(gconfig.strkeyfile)) {
            MONTRACE(1, "the keyfile maybe not exist(%d)", errno);
            return OTHER_ERR;
        }
    }
    line += " 2>&1";
    if (line.size() > kCommandMax) return too_long(line.size());
    if (shell_line(line).size() > kShellMax) return too_long(shell_line(line).size());
    if (int r = make_py_file(path); r != SUCCESS) {
        MONTRACE(1, "fail to create py file");
        return r;
    }
    *command = line;
    *shown = line;
    return SUCCESS;
}

int CheckWlsErr(const char* line, int method) {
    gstatus = kWlsUndecided;
    const auto has = [line](const char* text) { return std::strstr(line, text) != nullptr; };
    const bool ok = method == 1 ? has("RTT") && has("milliseconds")
                                : has("Successfully connected") && has(" belongs to domain");
    if (ok) {
        MONTRACE(8, "status 0K");
        gstatus = 0;
        return SUCCESS;
    }
    static const struct {
        const char* text;
        int status;
        int ret;
    } rows[] = {{"java.net.ConnectException", 6, CONNECT_ERR},
                {"failed to be authenticated", 2, AUTHORITY_ERR},
                {"specifies an unknown host", 3, CONNECT_ERR},
                {"javax.net.ssl.SSLKeyException", 2, AUTHORITY_ERR},
                {"java.net.SocketTimeoutException", 4, TIMEOUT_ERR}};
    for (const auto& row : rows) {
        if (!has(row.text)) continue;
        LogTrace_2(line, 40, 0, 1);
        gstatus = row.status;
        if (row.ret == CONNECT_ERR)
            std::snprintf(gshmbuf, sizeof gshmbuf, MSG_CONNECT, "WEBLOGIC", -1);
        else if (row.ret == AUTHORITY_ERR)
            std::snprintf(gshmbuf, sizeof gshmbuf, MSG_AUTHORITY);
        else
            std::snprintf(gshmbuf, sizeof gshmbuf, MSG_TIMEOUT);
        return row.ret;
    }
    return ACK_DATA_EXCEPTION_ERR;
}
