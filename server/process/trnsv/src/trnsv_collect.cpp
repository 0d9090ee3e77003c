// Collection: a configured script packs files into an archive in a directory of the
// connection (requests 8 and 10 run it and report the archive's size), then the archive is
// sent in chunks of the send packet size (12, then 14 until it is all sent) and deleted.
// An exclusive script's collect lock is held from the size request to the end of the
// download or the first failure.
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "cs.h"
#include "trnsv.h"

namespace {

// Type names are compared over 8 characters at most, so the names of two rows must already differ
// within those.
struct TRNSV_LOGC_PATTERN {
    int seq;
    char pattern[32];
    uint32_t bpat;  // b1 is bit 31 ... b32 bit 0
};

// The row with seq 0 ends the search; new rows go before it and need a nonzero seq.
const TRNSV_LOGC_PATTERN gtrnsvlogtype[] = {
    {1, "type1", 0xfe000000u},
    {2, "type2", 0xff000000u},
    {3, "type3", 0xe8000000u},
    {4, "type4", 0xd8000000u},
    {0, "", 0},
};

// The archive paths of a script for a connection.
struct Archive {
    std::string w;  // work directory
    std::string a;  // archive name
    std::string f;  // archive file
    std::string p;  // program
};

// No path is stored in the connection: each handler derives them again from cn.tid, the script and
// the settings. Directory and name are joined as they stand, so wkdir must end in a slash:
// connection directory "/opt/p/work/t/collect/7", wkdir "logs/", host "srv1" and arname "all.tar"
// give "/opt/p/work/t/collect/7/logs/srv1-all.tar".
Archive archive_of(const TRNSV_CONNECT_INFO& cn, const TRNSV_SCRIPT_INFO& s) {
    Archive ar;
    ar.w = trnsv_conn_dir(cn, "collect") + "/" + trnsv_field(s.wkdir[0], sizeof s.wkdir[0]);
    ar.a = std::string(gtrnsvrscctrl.hostname) + "-" + trnsv_field(s.arname, sizeof s.arname);
    // Cut before the file path is built, so that the name given to the script and the file looked
    // up later agree. 255 bytes is the usual Linux limit for one file name.
    if (ar.a.size() > 255) ar.a.resize(255);
    ar.f = ar.w + ar.a;
    std::string line = trnsv_field(s.scrpath[0], sizeof s.scrpath[0]);
    ar.p = std::string(trnsv_settings()->allpol.instpath) + line.substr(0, line.find(' '));
    return ar;
}

int trnsv_get_logpattern(const char* type, char* buf, size_t size) {
    // buf must hold at least 33 bytes: 32 digits and the NUL that this zeroing supplies.
    std::memset(buf, 0, size);
    std::memset(buf, '0', 32);
    for (const auto* row = gtrnsvlogtype; row->seq != 0; ++row) {
        if (std::strncmp(row->pattern, type, 8) != 0) continue;
        // Character i shows bit i, lowest bit first: 0xfe000000 gives twenty-five '0' followed by
        // seven '1'.
        for (int i = 0; i < 32; ++i) buf[i] = (row->bpat >> i) & 1u ? '1' : '0';
        return 0;
    }
    TRNSVLOG(1, "unknown pattern. (type=%s)", trnsv_field(type, 8).c_str());
    return TRNSV_SYSTEM;
}

// What the log-type collection would gather, from the first line of the script's "-z" run.
int trnsv_get_logsrcsize(const std::string& prog, const char* syslog, int rotate,
                         const char* pattern, int timeout, uint64_t* size) {
    *size = 0;
    std::string out;
    int status = 0;
    if (!trnsv_run_output({prog, "-z", "-t", pattern, "-r", std::to_string(rotate), "-s", syslog},
                          false, timeout, &out, &status)) {
        TRNSVLOG(1, "popen() failed. (cmd=%s -z errno=%d)", prog.c_str(), errno);
        return TRNSV_SYSTEM;
    }
    // Without a newline find returns npos and the limit of 127 characters applies. A first line of
    // "4096" gives 4096; text that does not start with a digit leaves the 0 set above, and the
    // call still returns 0.
    out = out.substr(0, std::min<size_t>(out.find('\n'), 127));
    std::from_chars(out.data(), out.data() + out.size(), *size);
    return 0;
}

int trnsv_get_freespace(const std::string& path, uint32_t* total, uint32_t* avail) {
    *total = *avail = 0;
    struct stat st {};
    // A missing path is no error here: it reports zero free space, which req_size then refuses as
    // too little.
    if (stat(path.c_str(), &st) != 0) return errno == ENOENT ? 0 : TRNSV_SYSTEM;
    struct statfs fs {};
    if (statfs(path.c_str(), &fs) != 0) {
        TRNSVLOG(1, "statfs() failed. (ret=%d path=%s errno=%d)", -1, path.c_str(), errno);
        return TRNSV_SYSTEM;
    }
    // Results are in KiB: a block size of 4096 gives 4, so 1000 available blocks are reported as
    // 4000. f_bavail leaves out the blocks reserved for root.
    const uint64_t kib = static_cast<uint64_t>(fs.f_bsize) / 1024;
    *total = static_cast<uint32_t>(kib * fs.f_blocks);
    *avail = static_cast<uint32_t>(kib * fs.f_bavail);
    return 0;
}

// Steps both size requests share after their own checks: the script's collect lock, the
// install tree's work directory and the program, and the connection directory removed.
int prepare(TRNSV_CONNECT_INFO& cn, const TRNSV_SCRIPT_INFO& s) {
    const std::string work = std::string(trnsv_settings()->allpol.instpath) + "work/";
    // trnsv_require sets cn.nstatus on failure, so the caller only passes the code on. The collect
    // lock is already held at this point, and req_size releases it when this fails.
    if (int rc = trnsv_require(cn, work, true); rc != 0) return rc;
    if (int rc = trnsv_require(cn, archive_of(cn, s).p, false); rc != 0) return rc;
    return 0;
}

// The directory is named after cn.tid, so files left by an earlier collection under the same id
// have to go before the next one. A failed removal is only logged.
void remove_conn_dir(TRNSV_CONNECT_INFO& cn) {
    const std::string dir = trnsv_conn_dir(cn, "collect");
    if (int rc = cs_rmdir(dir.c_str(), gtrnsvloghdl); rc != 0)
        TRNSVLOG(1, "cs_rmdir() failed. (host=%s sock=%d ret=%d path=%s)", cn.szhost, cn.sock, rc,
                 dir.c_str());
}

// Checks of both size requests; by_type adds the log pattern, the rotate count and the free-space
// test. On 0 the collect lock stays held for res_size and the download; failures after the acquire
// set ret and fall through to the common release at the end.
int req_size(TRNSV_CONNECT_INFO& cn, bool by_type) {
    if (cn.req_size() != sizeof(TRANS_REQ_ARSIZE_INFO)) {
        TRNSVLOG(1, "invalid variables. (host=%s sock=%d sz=%u)", cn.szhost, cn.sock,
                 cn.req_size());
        cn.nstatus = TRANS_RES_STAT_FAIL_INSTRUCTMSG;
        return TRNSV_INVALID;
    }
    auto* req = reinterpret_cast<TRANS_REQ_ARSIZE_INFO*>(cn.req_data());
    // Converted in place and only once: res_size later reads the same buffer and uses
    // syslogrotatenum as it finds it. The request without a type uses only text fields and needs
    // no conversion.
    if (by_type) trnsv_conv_byteorder(req, TRANS_REQ_GET_LOG_ARSIZE);
    const std::shared_ptr<const TRNSV_SCRIPT_INFO> s = trnsv_script_or_refuse(cn, req->scrid);
    if (s == nullptr) return TRNSV_INVALID;
    if (int rc = trnsv_c_scrmutex_acquire(cn, s->id); rc != 0) return rc;
    int ret = 0;
    if (by_type) {
        char pattern[64];
        if (trnsv_get_logpattern(req->coltype, pattern, sizeof pattern) != 0) {
            TRNSVLOG(1, "invalid pattern. (host=%s sock=%d type=%s)", cn.szhost, cn.sock,
                     trnsv_field(req->coltype, sizeof req->coltype).c_str());
            cn.nstatus = TRANS_RES_STAT_FAIL_INSTRUCTMSG;
            ret = TRNSV_INVALID;
        } else if (req->syslogrotatenum < 0 || req->syslogrotatenum >= 100) {
            TRNSVLOG(1, "invalid rotate. (host=%s sock=%d rotate=%d)", cn.szhost, cn.sock,
                     req->syslogrotatenum);
            cn.nstatus = TRANS_RES_STAT_FAIL_INSTRUCTMSG;
            ret = TRNSV_INVALID;
        } else if ((ret = prepare(cn, *s)) == 0) {
            const std::string prog = archive_of(cn, *s).p;
            uint64_t srcsz = 0;
            uint32_t total = 0, avail = 0;
            const int timeout = s->timeout_exec > 0 ? s->timeout_exec : 60;
            if (int rc = trnsv_get_logsrcsize(prog, trnsv_settings()->pol.syslog_fpath,
                                              req->syslogrotatenum, pattern, timeout, &srcsz);
                rc != 0) {
                // A failed size run is only logged: ret stays 0 and the collection goes on without
                // the free-space test.
                TRNSVLOG(1, "trnsv_get_logsrcsize() failed. (host=%s sock=%d ret=%d path=%s)",
                         cn.szhost, cn.sock, rc, prog.c_str());
            } else if (int rc2 = trnsv_get_freespace(prog, &total, &avail); rc2 != 0) {
                TRNSVLOG(1, "trnsv_get_freespace() failed. (host=%s sock=%d ret=%d path=%s)",
                         cn.szhost, cn.sock, rc2, prog.c_str());
                cn.nstatus = TRANS_RES_STAT_FAIL_NOFREESPACE;
                ret = 13;
            } else if ((srcsz < 1024 && avail <= 1) || (srcsz >= 1024 && srcsz / 1024 >= avail)) {
                // Free space is in KiB, the source size in bytes. A source under 1024 bytes needs
                // at least 2 KiB free; a larger one needs more than its size in KiB, so 10240
                // bytes are refused with 10 free and accepted with 11.
                TRNSVLOG(1, "no free space. (host=%s sock=%d path=%s total=%u free=%u srcsz=%u)",
                         cn.szhost, cn.sock, prog.c_str(), total, avail,
                         static_cast<unsigned>(srcsz));
                cn.nstatus = TRANS_RES_STAT_FAIL_NOFREESPACE;
                ret = 13;
            }
        }
    } else {
        ret = prepare(cn, *s);
    }
    if (ret != 0) {
        trnsv_c_scrmutex_release(cn, s->id);
        return ret;
    }
    // Done after the checks, so a refused request deletes nothing.
    remove_conn_dir(cn);
    return 0;
}

// Runs the script and reports the archive's name and size. The lock taken by req_size stays held
// only on success, for the chunk requests that follow; a failed script, a lost client or a failed
// reply releases it.
int res_size(TRNSV_CONNECT_INFO& cn, bool by_type) {
    const auto* req = reinterpret_cast<const TRANS_REQ_ARSIZE_INFO*>(cn.req_data());
    const int code = by_type ? TRANS_RES_GET_LOG_ARSIZE : TRANS_RES_GET_ARSIZE;
    const std::shared_ptr<const TRNSV_SCRIPT_INFO> s = trnsv_script_or_refuse(cn, req->scrid);
    int status = s == nullptr ? cn.nstatus : 0;
    int ret = s == nullptr ? TRNSV_INVALID : 0;
    TRANS_RES_ARSIZE_INFO res{};
    bool cancelled = false;
    if (s != nullptr) {
        const Archive ar = archive_of(cn, *s);
        std::vector<std::string> argv;
        char line[256];
        std::memcpy(line, s->scrpath[0], sizeof line);
        std::vector<char*> words;
        int count = 0;
        char pattern[64] = {};
        int mrc = cs_mkdir(ar.w.c_str(), gtrnsvloghdl);
        // An archive may hold the configuration, passwords included: only root sees it.
        const std::string top = trnsv_conn_dir(cn, "collect");
        // The mode is set on the connection's top directory: without search permission there,
        // other ordinary users cannot reach the work directory below it, whatever its own mode. A
        // failed chmod is treated like a failed mkdir, and nothing is packed.
        if (mrc == CS_OK || mrc == CS_EXIST) mrc = chmod(top.c_str(), 0700) == 0 ? CS_OK : -1;
        if (mrc != CS_OK && mrc != CS_EXIST) {
            TRNSVLOG(1, "cs_mkdir() failed. (host=%s sock=%d ret=%d path=%s)", cn.szhost, cn.sock,
                     mrc, ar.w.c_str());
            status = TRANS_RES_STAT_FAIL_UNKOWN;
            ret = TRNSV_SYSTEM;
        } else if (trnsv_parse_argv(line, &words, 64, &count) != 0 || count == 0) {
            TRNSVLOG(1, "trnsv_parse_argv() failed. (host=%s sock=%d cmd=%s)", cn.szhost, cn.sock,
                     trnsv_field(s->scrpath[0], sizeof s->scrpath[0]).c_str());
            status = TRANS_RES_STAT_FAIL_INSTRUCTMSG;
            ret = TRNSV_INVALID;
        } else if (by_type && trnsv_get_logpattern(req->coltype, pattern, sizeof pattern) != 0) {
            status = TRANS_RES_STAT_FAIL_INSTRUCTMSG;
            ret = TRNSV_INVALID;
        } else {
            argv.push_back(ar.p);
            for (int i = 1; i < count; ++i) argv.emplace_back(words[i]);
            // Configured arguments come first, then those added here. Without a type, the script
            // line "bin/c -q" becomes the program's full path, -q, -f with the archive name, -i
            // and -o both with the work directory, and -v with the client's vardir.
            argv.insert(argv.end(), {"-f", ar.a});
            if (by_type)
                argv.insert(argv.end(),
                            {"-t", pattern, "-r", std::to_string(req->syslogrotatenum)});
            argv.insert(argv.end(), {"-i", ar.w, "-o", ar.w});
            if (by_type) {
                const std::shared_ptr<const TRNSV_SETTINGS> settings = trnsv_settings();
                argv.insert(argv.end(), {"-e", settings->pol.dorvexac_cmdline, "-s",
                                         settings->pol.syslog_fpath});
            } else {
                argv.insert(argv.end(), {"-v", trnsv_field(req->vardir, sizeof req->vardir)});
            }
            for (int attempt = 0; attempt <= s->retry; ++attempt) {
                // Repeated before each attempt, the first included. Its failure ends the loop at
                // once instead of using up the retries.
                if (cs_rmudir(ar.w.c_str(), 0, gtrnsvloghdl) != 0) {
                    TRNSVLOG(1, "cs_rmudir failed. (host=%s sock=%d)", cn.szhost, cn.sock);
                    status = TRANS_RES_STAT_FAIL_IO;
                    ret = 11;
                    break;
                }
                int stat = 0;
                const int erc =
                    trnsv_execmd(ar.p, argv, s->timeout_exec, &stat, s->procprio[0], cn);
                if (erc == TRNSV_CLOSED) {
                    cancelled = true;
                    break;
                }
                // Unlike a command in trnsv_res_exec, a script that leaves a nonzero stat has
                // failed and is tried again. A retry of 1 allows two runs, and the client is told
                // the outcome of the last.
                if (erc == 0 && stat == 0) {
                    status = 0;
                    ret = 0;
                    break;
                }
                status = erc == TRNSV_TIMEOUT ? TRANS_RES_STAT_FAIL_CMDTIMEOUT
                                              : TRANS_RES_STAT_FAIL_ARCHIVE;
                ret = erc == TRNSV_TIMEOUT ? TRNSV_TIMEOUT : TRNSV_CMDFAIL;
            }
            struct stat st {};
            if (!cancelled && ret == 0) {
                // A stat of 0 from the script is not enough: the archive must also be where
                // archive_of expects it.
                if (::stat(ar.f.c_str(), &st) != 0) {
                    TRNSVLOG(1, "stat() failed. (host=%s sock=%d path=%s errno=%d)", cn.szhost,
                             cn.sock, ar.f.c_str(), errno);
                    status = TRANS_RES_STAT_FAIL_NOTEXISTFILE;
                    ret = TRNSV_NOFILE;
                } else {
                    if (chmod(ar.f.c_str(), 0600) != 0)
                        TRNSVLOG(2, "chmod() failed. (path=%s errno=%d)", ar.f.c_str(), errno);
                    res.arsize = static_cast<int32_t>(st.st_size);
                    // res was zeroed, so a shorter name is padded with NULs; one that fills the
                    // field is sent without a NUL.
                    std::memcpy(res.arname, ar.a.data(), std::min(ar.a.size(), sizeof res.arname));
                    trnsv_conv_byteorder(&res, code);
                }
            }
            if (cancelled) unlink(ar.f.c_str());  // nobody will fetch it
        }
    }
    if (cancelled) {
        trnsv_c_scrmutex_release(cn, s->id);
        return TRNSV_CLOSED;
    }
    const uint32_t size = ret == 0 ? sizeof res : 0;
    if (trnsv_reply(cn, code, 1, status, &res, size, size) != 0) {
        TRNSVLOG(1, "trnsv_response() failed. (host=%s sock=%d ret=%d)", cn.szhost, cn.sock, 16);
        ret = TRNSV_SYSTEM;
    }
    if (ret != 0 && s != nullptr) trnsv_c_scrmutex_release(cn, s->id);
    return ret;
}

int req_chunk(TRNSV_CONNECT_INFO& cn, bool next) {
    if (cn.req_size() != sizeof(TRANS_REQ_COLLECT_INFO)) {
        TRNSVLOG(1, "invalid variables size. (host=%s sock=%d sz=%u)", cn.szhost, cn.sock,
                 cn.req_size());
        cn.nstatus = TRANS_RES_STAT_FAIL_INSTRUCTMSG;
        return TRNSV_INVALID;
    }
    const auto* req = reinterpret_cast<const TRANS_REQ_COLLECT_INFO*>(cn.req_data());
    const std::shared_ptr<const TRNSV_SCRIPT_INFO> s = trnsv_script_or_refuse(cn, req->id);
    if (s == nullptr) return TRNSV_INVALID;
    // res_chunk leaves the cursor nonzero only while more of the archive is to come, so a "next"
    // request that finds 0 has nothing to continue. The refusal also gives up the collect lock.
    if (next && cn.col_ncurptr == 0) {
        TRNSVLOG(2, "not data. (host=%s sock=%d cur=%d)", cn.szhost, cn.sock, 0);
        cn.nstatus = TRANS_RES_STAT_FAIL_NODATA;
        trnsv_c_scrmutex_release(cn, s->id);
        return TRNSV_NODATA;
    }
    if (int rc = trnsv_require(cn, archive_of(cn, *s).f, false); rc != 0) {
        trnsv_c_scrmutex_release(cn, s->id);
        return rc;
    }
    return 0;
}

int res_chunk(TRNSV_CONNECT_INFO& cn, bool next) {
    const int code = next ? TRANS_RES_COLLECT_NEXT : TRANS_RES_COLLECT;
    // The first request starts at byte 0 even if an earlier download stopped half-way.
    if (!next) cn.col_ncurptr = 0;
    const auto* req = reinterpret_cast<const TRANS_REQ_COLLECT_INFO*>(cn.req_data());
    const std::shared_ptr<const TRNSV_SCRIPT_INFO> s = trnsv_script_or_refuse(cn, req->id);
    int status = s == nullptr ? cn.nstatus : 0;
    int ret = s == nullptr ? TRNSV_INVALID : 0;
    uint32_t allsize = 0;
    std::vector<char> chunk;
    std::string f;
    if (s != nullptr) {
        f = archive_of(cn, *s).f;
        struct stat st {};
        if (stat(f.c_str(), &st) != 0) {
            TRNSVLOG(1, "stat() failed. (host=%s sock=%d path=%s errno=%d)", cn.szhost, cn.sock,
                     f.c_str(), errno);
            status = TRANS_RES_STAT_FAIL_NOTEXISTFILE;
            ret = TRNSV_NOFILE;
        } else {
            allsize = static_cast<uint32_t>(st.st_size);
            // A chunk carries at most send_packet_size less 76 bytes. With a setting of 1076, an
            // archive of 2500 bytes goes out as 1000, 1000 and 500, and the cursor ends each step
            // at 1000, 2000 and 0. The setting must exceed 76, as the subtraction is unsigned.
            const uint32_t room =
                static_cast<uint32_t>(trnsv_settings()->pol.send_packet_size) - 76;
            const uint32_t left = allsize > cn.col_ncurptr ? allsize - cn.col_ncurptr : 0;
            chunk.resize(std::min(room, left));
            // The file is opened anew for each chunk; only the cursor carries the position from
            // one request to the next.
            std::ifstream in(f, std::ios::binary);
            if (!in) {
                TRNSVLOG(1, "fopen() failed. (host=%s sock=%d path=%s errno=%d)", cn.szhost,
                         cn.sock, f.c_str(), errno);
                status = TRANS_RES_STAT_FAIL_UNKOWN;
                ret = 11;
            } else if (!in.seekg(cn.col_ncurptr) ||
                       !in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()))) {
                TRNSVLOG(1, "fread() failed. (host=%s sock=%d path=%s rsz_sp=%zu rsz=%ld errno=%d)",
                         cn.szhost, cn.sock, f.c_str(), chunk.size(),
                         static_cast<long>(in.gcount()), errno);
                status = TRANS_RES_STAT_FAIL_UNKOWN;
                ret = 11;
            } else {
                cn.col_ncurptr += static_cast<uint32_t>(chunk.size());
                // 0 doubles as the sign that the archive is finished; an empty archive gets there
                // with its first chunk.
                if (cn.col_ncurptr >= allsize) cn.col_ncurptr = 0;
            }
        }
    }
    // The chunk was sized before the read, so after a failed read it must be emptied or its bytes
    // would go out with the error status.
    if (ret != 0) {
        allsize = 0;
        chunk.clear();
    }
    // The last argument is the size of the whole archive, sent with every chunk; the one before it
    // is the size of this chunk alone.
    const bool sent = trnsv_reply(cn, code, 0, status, chunk.data(),
                                  static_cast<uint32_t>(chunk.size()), allsize) == 0;
    if (!sent) {
        TRNSVLOG(1, "trnsv_response() failed. (host=%s sock=%d ret=%d sz=%zu)", cn.szhost, cn.sock,
                 16, chunk.size());
        ret = TRNSV_SYSTEM;
    } else if (ret == 0 && cn.col_ncurptr != 0) {
        return 0;  // more to come
    }
    // Reached after the last chunk and after a failure. The archive is deleted only if the reply
    // went out, while the lock is released and the cursor cleared in either case.
    if (sent && s != nullptr && unlink(f.c_str()) != 0)
        TRNSVLOG(1, "unlink(%s) failed(errno=%d).", f.c_str(), errno);
    if (s != nullptr) trnsv_c_scrmutex_release(cn, s->id);
    cn.col_ncurptr = 0;
    return ret;
}

}  // namespace

std::string trnsv_field(const char* p, size_t cap) {
    return std::string(p, strnlen(p, cap));
}

std::shared_ptr<const TRNSV_SCRIPT_INFO> trnsv_script_or_refuse(TRNSV_CONNECT_INFO& cn,
                                                                const char* id) {
    // An id without a NUL in its first 32 bytes is refused without a lookup.
    std::shared_ptr<const TRNSV_SCRIPT_INFO> s =
        strnlen(id, 32) < 32 ? trnsv_find_script(id) : nullptr;
    if (s == nullptr) {
        TRNSVLOG(1, "invalid id. (host=%s sock=%d id=%s)", cn.szhost, cn.sock,
                 trnsv_field(id, 32).c_str());
        cn.nstatus = TRANS_RES_STAT_FAIL_INSTRUCTMSG;
    }
    return s;
}

// stat follows symbolic links, so a link to the right kind of file passes. A missing path and one
// of the wrong kind give the client the same status; the log tells them apart.
int trnsv_require(TRNSV_CONNECT_INFO& cn, const std::string& path, bool directory) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        TRNSVLOG(1, "stat() failed. (host=%s sock=%d path=%s errno=%d)", cn.szhost, cn.sock,
                 path.c_str(), errno);
    } else if (directory ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode)) {
        return 0;
    } else {
        TRNSVLOG(1, "invalid file mode. (host=%s sock=%d path=%s mode=%d)", cn.szhost, cn.sock,
                 path.c_str(), static_cast<int>(st.st_mode));
    }
    cn.nstatus = TRANS_RES_STAT_FAIL_NOTEXISTFILE;
    return TRNSV_NOFILE;
}

// The result shares ownership of the whole settings copy, so the entry stays valid for as long as
// the caller holds it. Of two scripts with the same id the first is found.
std::shared_ptr<const TRNSV_SCRIPT_INFO> trnsv_find_script(const char* id) {
    const std::string want = trnsv_field(id, 32);
    std::shared_ptr<const TRNSV_SETTINGS> settings = trnsv_settings();
    for (const auto& s : settings->pol.scrinfo)
        if (trnsv_field(s.id, sizeof s.id) == want)
            return std::shared_ptr<const TRNSV_SCRIPT_INFO>(settings, &s);
    return nullptr;
}

// The result has no slash at its end, so callers add one before appending. Install path "/opt/p/",
// type "t", kind "collect" and tid 7 give "/opt/p/work/t/collect/7".
std::string trnsv_conn_dir(const TRNSV_CONNECT_INFO& cn, const char* kind) {
    const std::shared_ptr<const TRNSV_SETTINGS> settings = trnsv_settings();
    return std::string(settings->allpol.instpath) + "work/" + settings->pol.type + "/" + kind +
           "/" + std::to_string(static_cast<unsigned long>(cn.tid));
}

// The flag must match between a request handler and its response handler, since res_size relies on
// the conversion and the checks that req_size makes for that flag.
int trnsv_req_getarchivesize_log(TRNSV_CONNECT_INFO& cn) {
    return req_size(cn, true);
}
int trnsv_res_getarchivesize_log(TRNSV_CONNECT_INFO& cn) {
    return res_size(cn, true);
}
int trnsv_req_getarchivesize(TRNSV_CONNECT_INFO& cn) {
    return req_size(cn, false);
}
int trnsv_res_getarchivesize(TRNSV_CONNECT_INFO& cn) {
    return res_size(cn, false);
}
int trnsv_req_collect(TRNSV_CONNECT_INFO& cn) {
    return req_chunk(cn, false);
}
int trnsv_res_collect(TRNSV_CONNECT_INFO& cn) {
    return res_chunk(cn, false);
}
// The flag makes both steps continue from the cursor that the previous chunk left in the
// connection.
int trnsv_req_collect_next(TRNSV_CONNECT_INFO& cn) {
    return req_chunk(cn, true);
}
int trnsv_res_collect_next(TRNSV_CONNECT_INFO& cn) {
    return res_chunk(cn, true);
}
