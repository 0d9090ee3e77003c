// Configuration steps counted in one bit set, so that a failed start is undone exactly as
// far as it went; the record helpers address monitors of the type in g_type.
#include "jra_common.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "montrace.h"
#include "moxxml.h"
#include "shmrm.h"

extern "C" {
char g_type[32] = "";
}

namespace {
int g_xmlstep = 0;
}

int xml_init(const char* type) {
    int r = xmllib_init(type);
    if (r != 0) {
        MONTRACE(1, "xmllib_init(%s) failed(%d).", type ? type : "(null)", r);
        return 4;
    }
    g_xmlstep |= JRA_XML_INIT;
    if ((r = xmllib_load_policy("all")) != 0) {
        MONTRACE(1, "xmllib_load_policy(all) failed(%d).", r);
        return 4;
    }
    g_xmlstep |= JRA_XML_ALL;
    if ((r = xmllib_load_config()) != 0) {
        MONTRACE(1, "xmllib_load_config() failed(%d).", r);
        return 4;
    }
    g_xmlstep |= JRA_XML_CONF;
    return 0;
}

int xml_term(void) {
    int result = 0;
    if (g_xmlstep & JRA_XML_CONF) {
        if (xmllib_unload_config() != 0) result = 4;
        g_xmlstep &= ~JRA_XML_CONF;
    }
    if (g_xmlstep & JRA_XML_ALL) {
        if (xmllib_unload_policy("all") != 0) result = 4;
        g_xmlstep &= ~JRA_XML_ALL;
    }
    if (g_xmlstep & JRA_XML_INIT) {
        if (xmllib_term() != 0) result = 4;
        g_xmlstep &= ~JRA_XML_INIT;
    }
    return result;
}

int xml_getval(const char* path, int type, void* buf, int* size) {
    return xmllib_get_value(path, type, buf, size) == 0 ? 0 : 4;
}

int xml_getenumsz(const char* path, int* size, int* count) {
    *size = 0;
    *count = 0;
    const int r = xmllib_enum_value(path, nullptr, size);
    if (r != MOX_XMLERR_NOTENOUGH_SIZE) {
        MONTRACE(1, "xmllib_get_value() failed(err:%d).", r);
        *size = 0;
        return 0;
    }
    if (*size <= 0) {
        MONTRACE(1, "size error.");
        return 99;
    }
    *count = *size / MOXXML_ENUM_ENTRY_LEN;
    return 0;
}

int xml_getenumval(const char* path, char** buf, int* size, int* count) {
    *buf = nullptr;
    if (int r = xml_getenumsz(path, size, count); r != 0) return r;
    if (*count == 0) return 0;
    char* names = static_cast<char*>(std::calloc(1, static_cast<size_t>(*size)));
    if (names == nullptr) {
        MONTRACE(1, "malloc(value:%d) failed(err:%d).", *size, errno);
        return 23;
    }
    if (int r = xmllib_enum_value(path, names, size); r != 0) {
        MONTRACE(1, "xmllib_enum_value(%s) failed(err:%d).", path, r);
        std::free(names);
        return 4;
    }
    *buf = names;
    return 0;
}

int shmrm_init(void) {
    return shmrm_attach() == 0 ? 0 : 30;
}

int shmrm_term(void) {
    return shmrm_detach() == 0 ? 0 : 31;
}

int get_descript(const char* name, char* buf, int size) {
    int n = size;
    return shmrm_getdescript(nullptr, g_type, name, buf, &n) == 0 ? 0 : 28;
}

int get_monret(const char* name, int* ret) {
    return shmrm_getmonret(g_type[0] ? g_type : nullptr, name, ret) == 0 ? 0 : 29;
}

int set_monret(const char* name, int ret) {
    return shmrm_setmonret(g_type[0] ? g_type : nullptr, name, ret) == 0 ? 0 : 33;
}

int set_monpid(const char* name) {
    return shmrm_setmonpid(g_type[0] ? g_type : nullptr, name, getpid()) == 0 ? 0 : 34;
}
