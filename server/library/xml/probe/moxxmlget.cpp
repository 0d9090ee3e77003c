// Test probe: reads one value through libmoxxml, as a daemon would.
//   moxxmlget [-t type] [-p policy]... [-f conffile] [-s server] [-i] [-e] [-I] [-m] [-L]
//             [-P] [-r] path
// -i reads an integer, -e enumerates, -s reads the server-specific value, -I prints the
// install path, -r reloads the configuration before the look-up, -m adds a line telling
// whether the parser plug-in was loaded, -L one naming the project's shared libraries
// mapped ("none" for a program that has them linked in), -P one with the parser's message
// about the last document it refused. Prints the
// value (or one entry per line) and exits with the result code.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "moxxml.h"

int main(int argc, char** argv) {
    const char* type = "probe";
    const char* file = nullptr;
    const char* server = nullptr;
    std::vector<const char*> policies;
    bool integer = false, enumerate = false, mapped = false, reload = false, ours = false,
         refusal = false;
    int opt;
    while ((opt = getopt(argc, argv, "t:p:f:s:ieImLPr")) != -1) {
        switch (opt) {
            case 't':
                type = optarg;
                break;
            case 'p':
                policies.push_back(optarg);
                break;
            case 'f':
                file = optarg;
                break;
            case 's':
                server = optarg;
                break;
            case 'i':
                integer = true;
                break;
            case 'e':
                enumerate = true;
                break;
            case 'm':
                mapped = true;
                break;
            case 'r':
                reload = true;
                break;
            case 'L':
                ours = true;
                break;
            case 'P':
                refusal = true;
                break;
            case 'I': {
                char path[1024];
                xmllib_get_installpath(path, sizeof path);
                std::puts(path);
                return 0;
            }
            default:
                std::fprintf(stderr,
                             "usage: moxxmlget [-t type] [-p policy]... [-f file] "
                             "[-s server] [-i] [-e] [-I] [-m] [-L] [-P] [-r] path\n");
                return 64;
        }
    }
    if (optind >= argc) return 64;
    const char* path = argv[optind];
    if (int rc = xmllib_init(type); rc != 0) {
        std::fprintf(stderr, "xmllib_init: %d\n", rc);
        return rc;
    }
    xmllib_load_config();
    if (reload && xmllib_reload_config() != 0) std::fprintf(stderr, "reload failed\n");
    MOXXML_XMLDOC* doc = nullptr;
    if (file && xmllib_load_pathconfig(file, &doc) != 0)
        std::fprintf(stderr, "cannot load %s\n", file);
    for (const char* p : policies) xmllib_load_policy(p);
    int rc;
    if (enumerate) {
        int size = 0;
        rc = xmllib_enum_value(path, nullptr, &size);
        std::vector<char> buf(size_t(size > 0 ? size : MOXXML_ENUM_ENTRY_LEN));
        if (rc == MOX_XMLERR_NOTENOUGH_SIZE) rc = xmllib_enum_value(path, buf.data(), &size);
        for (int i = 0; rc == 0 && i < size / MOXXML_ENUM_ENTRY_LEN; ++i)
            std::puts(&buf[size_t(i) * MOXXML_ENUM_ENTRY_LEN]);
    } else if (integer) {
        int32_t v = 0;
        int size = sizeof v;
        rc = xmllib_get_srvsep_value(server, path, MOXXML_VALUE_INT, &v, &size);
        if (rc == 0) std::printf("%d\n", v);
    } else {
        int size = 0;
        rc = xmllib_get_srvsep_value(server, path, MOXXML_VALUE_STRING, nullptr, &size);
        std::string v(size_t(size > 0 ? size : 1), '\0');
        if (rc == MOX_XMLERR_NOTENOUGH_SIZE)
            rc = xmllib_get_srvsep_value(server, path, MOXXML_VALUE_STRING, v.data(), &size);
        if (rc == 0) std::puts(v.c_str());
    }
    if (rc != 0) std::fprintf(stderr, "%s: result %d\n", path, rc);
    if (refusal) {
        char message[1024] = "";
        xmllib_last_parse_error(message, sizeof message);
        std::printf("refused: %s\n", message);
    }
    for (const char* p : policies) xmllib_unload_policy(p);
    if (doc) xmllib_unload_pathconfig(doc);
    xmllib_term();
    std::vector<std::string> maps;
    if (mapped || ours) {
        std::ifstream in("/proc/self/maps");
        for (std::string line; std::getline(in, line);) maps.push_back(line);
    }
    if (mapped) {
        bool loaded = false;
        for (const std::string& line : maps)
            loaded = loaded || line.find("moxxmlparse.so") != std::string::npos;
        std::printf("parser %s\n", loaded ? "loaded" : "not loaded");
    }
    if (ours) {
        std::string names;
        for (const std::string& line : maps) {
            const size_t at = line.find("/libmox");
            if (at == std::string::npos) continue;
            const std::string name = line.substr(at + 1);
            if (names.find(name) == std::string::npos) names += " " + name;
        }
        std::printf("ours mapped:%s\n", names.empty() ? " none" : names.c_str());
    }
    return rc;
}
