// Registry names become file paths below the registry root, so a name must never climb out
// of it: "reg_delete("..", NULL, NULL)" would otherwise empty the whole work directory.
#include <cstring>
#include <string_view>

#include "cs_text.h"
#include "reg_state.h"

namespace reg {

namespace {
// Accepts a name only as a single path step, so a type or an object cannot name a deeper
// directory.
bool plain_step(std::string_view s, size_t max) {
    return s.size() <= max && cs::plain_file_name(s);
}
}  // namespace

bool valid_type(const char* type) {
    // The scan stops after 64 bytes, so an overlong argument is not read to its end.
    return type != nullptr && plain_step(std::string_view(type, strnlen(type, 64)), REG_TYPE_MAX);
}

bool valid_object(const char* rscname) {
    if (rscname == nullptr || rscname[0] == '\0') return true;
    return plain_step(std::string_view(rscname, strnlen(rscname, 64)), REG_TYPE_MAX);
}

bool valid_fname(const char* fname) {
    if (fname == nullptr) return false;
    // Reading one byte past the limit is enough to tell a name that is too long from one that just
    // fits. Unlike a type, a file name may have several steps, such as a/b.
    const std::string_view s(fname, strnlen(fname, REG_FNAME_MAX + 1));
    return !s.empty() && s.size() <= REG_FNAME_MAX && s.front() != '/' && !cs::has_parent_step(s);
}

// The path helpers join names unchecked and need a non-null type; run the valid_ checks first.
std::string type_dir(const char* type) {
    return std::string(regroot) + "/" + type;
}

// A null or empty object gives the type directory itself, so a value without an object lies
// directly in it.
std::string object_dir(const char* type, const char* rscname) {
    std::string dir = type_dir(type);
    if (rscname != nullptr && rscname[0] != '\0') dir += std::string("/") + rscname;
    return dir;
}

std::string value_path(const char* type, const char* rscname, const char* fname) {
    return object_dir(type, rscname) + "/" + fname;
}

int make_dirs(const char* type, const char* rscname) {
    std::string dir = type_dir(type);
    // The type directory comes first because the object directory lies inside it.
    int rc = reg_credir(dir.c_str());
    if (rc == 0 && rscname != nullptr && rscname[0] != '\0') {
        dir = object_dir(type, rscname);
        rc = reg_credir(dir.c_str());
    }
    if (rc != 0) {
        REGLOG(1, "reg_credir(%s) failed(ret:%d)", dir.c_str(), rc);
        return REG_ERR_MKDIR;
    }
    return 0;
}

bool names_match(const char* etype, const char* ersc, const char* efname, const char* type,
                 const char* rscname, const char* fname) {
    if (std::strcmp(etype, type) != 0 || std::strcmp(efname, fname) != 0) return false;
    // An empty rscname is not a wildcard as null is: it matches only entries stored without an
    // object.
    return rscname == nullptr || std::strcmp(ersc, rscname) == 0;
}

}  // namespace reg
