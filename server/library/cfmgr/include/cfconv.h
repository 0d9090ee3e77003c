// Text encoding conversion and tree copies of a configuration directory, shared by the
// configuration manager library and the configuration command (each compiles it in with
// its own environment: modes, trace sink, how a missing copy destination is created and
// whether operator lines are written).
//
// Workstations hold a configuration in Shift_JIS with CR LF line ends, servers in EUC-JP
// with LF. The converters work on chunks of at most CFCONV_CHUNK bytes that end at a line
// end or at the limit; a character cut by the limit is carried into the next chunk, so a
// copy never splits one. Everything is lstat-based: links inside a tree are never
// followed, copied or written through.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

#define CFCONV_CHUNK 1023

// Copy modes of cpdir and of a configuration directory copy.
#define CFCONV_PLAIN 0
#define CFCONV_S2U 1
#define CFCONV_U2S 2

// Result codes.
#define CFCONV_ERR_LOAD 11
#define CFCONV_ERR_CHANGE 12
#define CFCONV_ERR_GRPLIST 21
#define CFCONV_ERR_RSCLIST 22
#define CFCONV_ERR_EMPTY_MISSING 53
#define CFCONV_ERR_EMPTY_NOTDIR 54
#define CFCONV_ERR_SRC_MISSING 55
#define CFCONV_ERR_SRC_ISDIR 56
#define CFCONV_ERR_DIR_MISSING 57
#define CFCONV_ERR_DIR_NOTDIR 58
#define CFCONV_ERR_U2S 59
#define CFCONV_ERR_S2U 60
#define CFCONV_ERR_MKDIR 93
#define CFCONV_ERR_RMDIR 94
#define CFCONV_ERR_UNLINK 95
#define CFCONV_ERR_OPEN_SRC 96
#define CFCONV_ERR_OPEN_DST 97
#define CFCONV_ERR_READ 98
#define CFCONV_ERR_WRITE 99

// The mode a plain copy of EUC-JP text to SJIS gets: what the web manager's downloads
// have always been given.
#define CFCONV_U2S_MODE 0666

struct CfConvEnv {
    mode_t confmode = 0600;  // copies named "mox.conf" or "mox.conf.prev"
    mode_t filemode = 0755;  // other copied files
    mode_t dirmode = 0755;   // created directories
    // Trace sink (level, source, line, function, text); null traces nothing.
    void (*trace)(int level, const char* file, int line, const char* func,
                  const char* text) = nullptr;
    // The command's operator lines ("open the %s failed.", "%s does not exist"); null in
    // the library.
    void (*oper)(const char* text) = nullptr;
    // The command creates a missing tree-copy destination with one mkdir (its parent must
    // exist); the library creates it with its parents.
    bool single_mkdir = false;
};

// One direction of conversion over a byte stream; carries an unfinished character from
// one chunk into the next. `out` must hold 2 * (len + 2) bytes. Returns the bytes written.
class CfConverter {
  public:
    explicit CfConverter(int mode) : mode_(mode) {}
    size_t put(const unsigned char* in, size_t len, unsigned char* out);
    // The carried bytes at the end of the input, copied unchanged.
    size_t finish(unsigned char* out);

  private:
    int mode_;
    unsigned char carry_[2] = {};
    size_t ncarry_ = 0;
};

// The byte-level converters over exactly len bytes (no byte beyond is read; a character
// cut at the end is copied unchanged). Return the bytes written; out holds 2 * len.
size_t stou(const unsigned char* in, unsigned char* out, size_t len);
size_t utos(const unsigned char* in, unsigned char* out, size_t len);
// Bytes of in[0..len) that form whole characters for the direction.
size_t cfconv_whole(int mode, const unsigned char* in, size_t len);

int cpfile_s2u(const CfConvEnv& env, const char* src, const char* dst);
int cpfile_u2s(const CfConvEnv& env, const char* src, const char* dst);
int cpfile(const CfConvEnv& env, const char* src, const char* dst);
int cpdir(const CfConvEnv& env, const char* src, const char* dst, int mode);
int emptydir(const CfConvEnv& env, const char* dir);
// Creates an absolute path with its missing parents, each chmod'ed to the directory mode.
int execmkdir(const CfConvEnv& env, const char* path);
// The mode a copy named dst gets.
mode_t cfconv_filemode(const CfConvEnv& env, const char* dst);

// A configuration file loaded by path and made current until the owner ends; the
// installed configuration is current again afterwards. load: 0, CFCONV_ERR_LOAD or
// CFCONV_ERR_CHANGE.
struct MOXXML_XMLDOC;
class CfPathConfig {
  public:
    CfPathConfig() = default;
    CfPathConfig(const CfPathConfig&) = delete;
    CfPathConfig& operator=(const CfPathConfig&) = delete;
    ~CfPathConfig();
    int load(const CfConvEnv& env, const std::string& path);

  private:
    MOXXML_XMLDOC* doc_ = nullptr;
};

// Removes from workdir/scripts what workdir/mox.conf does not name: directories of
// unnamed groups, resources and monitors, plain files at the group and monitor levels;
// "monitor.s" and "cluster.s" stay. 0, or 11, 12, 21, 22 when the configuration or its
// lists cannot be read (a failure while listing monitors ends it with 0).
int cfconv_cleandir(const CfConvEnv& env, const char* workdir);
