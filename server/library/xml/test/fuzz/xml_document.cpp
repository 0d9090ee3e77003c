// Configuration files as another server sends them: the document is loaded by path,
// made current, read through a table of the look-ups the daemons make, and unloaded,
// leaving the default configuration current again for the next input.
#include <cstdio>
#include <string>

#include "fuzz_support.h"
#include "xml_fuzz_fixture.h"

namespace {

const char* const kDoc = "/tmp/fuzz-xml.conf";

const char* const kTexts[] = {
    "/root/cluster/name",
    "/root/server@s1/device@0/info",
    "/root/server@s2/parameters/x",
    "/root/group@g1/resource@fip@f1",
    "/root/rc/name",
    "/root/server/priority",
};
const char* const kNumbers[] = {"/root/cluster/api/port", "/root/server@s1/priority"};
const char* const kLists[] = {"/root/server", "/root/server@s1/device", "/root/group"};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::xml_fixture();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (FILE* f = std::fopen(kDoc, "wb")) {
        std::fwrite(data, 1, size, f);
        std::fclose(f);
    }
    MOXXML_XMLDOC* doc = nullptr;
    if (xmllib_load_pathconfig(kDoc, &doc) != MOX_XMLERR_SUCCESS) return 0;
    xmllib_change_config(doc);
    char text[256];
    for (const char* path : kTexts) {
        int len = sizeof text;
        xmllib_get_value(path, MOXXML_VALUE_STRING, text, &len);
    }
    for (const char* path : kNumbers) {
        int32_t value = 0;
        int len = sizeof value;
        xmllib_get_value(path, MOXXML_VALUE_INT, &value, &len);
    }
    for (const char* path : kLists) {
        int len = 0;
        xmllib_enum_value(path, nullptr, &len);
        std::string entries(static_cast<size_t>(len > 0 && len < (1 << 20) ? len : 0), '\0');
        len = static_cast<int>(entries.size());
        xmllib_enum_value(path, entries.data(), &len);
    }
    xmllib_change_config(nullptr);
    xmllib_unload_pathconfig(doc);
    return 0;
}
