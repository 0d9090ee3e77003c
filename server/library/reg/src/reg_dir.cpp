// Directories of the store: creating one level, emptying a tree (never following symbolic
// links), removing values, objects and types, and the whole-file record locks.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "reg_state.h"

namespace {

// A directory listing in alphabetical order, freed with the object.
class Listing {
  public:
    // Members are initialised in declaration order, so entries_ becomes null before scandir fills
    // it while n_ is set. Declaring n_ first would wipe the pointer afterwards.
    explicit Listing(const char* dir) : n_(scandir(dir, &entries_, nullptr, alphasort)) {}
    ~Listing() {
        // scandir allocates each entry and the array separately. After a failure n_ is -1, the
        // loop does not run and free gets null.
        for (int i = 0; i < n_; ++i) std::free(entries_[i]);
        std::free(entries_);
    }
    // A copy would free the same entries a second time.
    Listing(const Listing&) = delete;
    Listing& operator=(const Listing&) = delete;
    // A directory that could not be read looks like an empty one.
    int size() const { return n_ < 0 ? 0 : n_; }
    const char* name(int i) const { return entries_[i]->d_name; }

  private:
    struct dirent** entries_ = nullptr;
    int n_;
};

// True for "." and ".." only; names such as ".x" or "..a" are ordinary entries.
bool dot(const char* name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// The directory must be empty before rmdir accepts it; if emptying fails, the directory itself
// stays.
int remove_tree(const std::string& dir) {
    if (int rc = reg_emptydir(dir.c_str()); rc != 0) {
        REGLOG_AT("reg_delete", 1, "reg_emptydir(%s) failed(ret:%d)", dir.c_str(), rc);
        return rc;
    }
    if (rmdir(dir.c_str()) != 0) {
        REGLOG_AT("reg_delete", 1, "rmdir(%s) failed(errno:%d)", dir.c_str(), errno);
        return REG_ERR_RMDIR;
    }
    return 0;
}

}  // namespace

MOX_API int reg_credir(const char* crepath) {
    struct stat st;
    if (lstat(crepath, &st) == 0) {
        REGLOG(8, "dir(%s) is exist", crepath);
        return 0;
    }
    // Creates one level, so the parent must exist. EEXIST counts as success because another
    // process may create the directory between the lstat and this call.
    if (mkdir(crepath, 0755) != 0 && errno != EEXIST) {
        REGLOG(1, "mkdir(%s) failed(errno:%d)", crepath, errno);
        return REG_ERR_CREDIR;
    }
    REGLOG(8, "dir(%s) is created", crepath);
    return 0;
}

// Works depth first and keeps dirpath itself. The first failure ends it at every level, and what
// was removed until then stays removed.
MOX_API int reg_emptydir(const char* dirpath) {
    REGLOG(8, "reg_emptydir(%s)", dirpath);
    struct stat st;
    if (lstat(dirpath, &st) != 0) {
        REGLOG(1, "%s is not exist", dirpath);
        return REG_ERR_DIR_MISSING;
    }
    if (!S_ISDIR(st.st_mode)) {
        REGLOG(1, "%s is not directory", dirpath);
        return REG_ERR_NOT_DIR;
    }
    Listing list(dirpath);
    for (int i = 0; i < list.size(); ++i) {
        if (dot(list.name(i))) continue;
        const std::string path = std::string(dirpath) + "/" + list.name(i);
        // Because lstat looks at the link itself, a symbolic link to a directory goes to unlink
        // and its target is untouched.
        if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            if (int rc = reg_emptydir(path.c_str()); rc != 0) {
                REGLOG(1, "reg_emptydir(%s) failed(ret:%d)", path.c_str(), rc);
                return rc;
            }
            if (rmdir(path.c_str()) != 0) {
                REGLOG(1, "rmdir(%s) failed(errno:%d)", path.c_str(), errno);
                return REG_ERR_RMDIR;
            }
        } else if (unlink(path.c_str()) != 0) {
            REGLOG(1, "unlink(%s) failed(errno:%d)", path.c_str(), errno);
            return REG_ERR_UNLINK;
        }
    }
    return 0;
}

MOX_API int reg_delete(const char* type, const char* rscname, const char* fname) {
    REG_ENTER(__func__, 4);
    REGLOG(4, "reg_delete(%s,%s,%s)", reg::shown(type), reg::shown(rscname), reg::shown(fname));
    if (!reg::initialised(__func__)) return REG_ERR_NOT_INIT;
    // Null means "not given", while an empty text is refused below; otherwise a blank object or
    // file name would widen the deletion to a whole type or object.
    const bool has_rsc = rscname != nullptr;
    const bool has_fname = fname != nullptr;
    if (type == nullptr || type[0] == '\0' || (has_rsc && rscname[0] == '\0') ||
        (has_fname && fname[0] == '\0') || !reg::valid_type(type) || !reg::valid_object(rscname) ||
        (has_fname && !reg::valid_fname(fname))) {
        REGLOG(1, "invalid arg");
        return REG_ERR_INVALID_ARG;
    }
    int rc = 0;
    if (!has_fname) {
        rc = remove_tree(reg::object_dir(type, rscname));
    } else {
        const std::string path = reg::value_path(type, rscname, fname);
        if (unlink(path.c_str()) != 0) {
            REGLOG(1, "unlink(%s) failed(errno:%d)", path.c_str(), errno);
            rc = REG_ERR_UNLINK;
        }
    }
    REG_EXIT(__func__, 4, rc);
    return rc;
}

// The zero start and length cover the whole file, however far it grows. The lock belongs to the
// process, so it does not keep its own threads apart, and closing any descriptor of the file drops
// it.
MOX_API int reg_flock(int flfd, const char* flregf) {
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    int err = 0;
    // Eleven attempts with a second before each but the first wait about 10 seconds at most.
    for (int attempt = 0; attempt < 11; ++attempt) {
        if (attempt > 0) sleep(1);
        if (fcntl(flfd, F_SETLK, &fl) == 0) return 0;
        err = errno;
    }
    REGLOG(1, "fcntl(LOCK,%s) failed(errno:%d)", reg::shown(flregf), err);
    return 0;
}

MOX_API int reg_funlock(int flfd, const char* flregf) {
    struct flock fl = {};
    fl.l_type = F_UNLCK;
    fl.l_whence = SEEK_SET;
    if (fcntl(flfd, F_SETLK, &fl) != 0) {
        REGLOG(1, "fcntl(UNLOCK,%s) failed(errno:%d)", reg::shown(flregf), errno);
    }
    return 0;
}
