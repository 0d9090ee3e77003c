// Delivery: a client sends an archive in chunks (16, then 18 until its announced size), which
// land in a directory of the connection; then put-allow (20, or 42 with a mode) runs the
// script's delivery side on it in a fresh extraction directory, or put-deny (22) discards it.
// Cancel (24) ends any collection or delivery of the connection. A successful "conf" delivery
// tells the resource monitor and the SNMP module that the configuration changed.
#include <dirent.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "cs.h"
#include "cs_text.h"
#include "moxipc.h"
#include "trnsv.h"

std::atomic<int> gtrnsvchgconf{0};

namespace {

bool terminated(const char* p, size_t cap) {
    return strnlen(p, cap) < cap;
}

struct Delivery {
    std::string w;  // work directory
    std::string a;  // archive file
    std::string name;
    std::string p;  // program
};

Delivery delivery_of(const TRNSV_CONNECT_INFO& cn, const TRNSV_SCRIPT_INFO& s) {
    Delivery d;
    d.w = trnsv_conn_dir(cn, "delivery") + "/" + trnsv_field(s.wkdir[1], sizeof s.wkdir[1]);
    d.name = std::string(gtrnsvrscctrl.hostname) + "-" + trnsv_field(s.arname, sizeof s.arname);
    d.a = d.w + d.name;
    const std::string line = trnsv_field(s.scrpath[1], sizeof s.scrpath[1]);
    d.p = std::string(trnsv_settings()->allpol.instpath) + line.substr(0, line.find(' '));
    return d;
}

int refuse(TRNSV_CONNECT_INFO& cn, int status, int ret) {
    cn.nstatus = status;
    return ret;
}

void remove_tree(TRNSV_CONNECT_INFO& cn, const std::string& path) {
    if (int rc = cs_rmdir(path.c_str(), gtrnsvloghdl); rc != 0)
        TRNSVLOG(1, "cs_rmdir() failed. (host=%s sock=%d ret=%d path=%s)", cn.szhost, cn.sock, rc,
                 path.c_str());
}

void clear_progress(TRNSV_CONNECT_INFO& cn) {
    cn.del_narsize = 0;
    cn.del_ncurptr = 0;
}

// The chunk record of a request 16 or 18, converted, when it and its data were received.
TRANS_REQ_DELIVERY_INFO* chunk_of(TRNSV_CONNECT_INFO& cn) {
    if (cn.req_size() < sizeof(TRANS_REQ_DELIVERY_INFO)) return nullptr;
    auto* rec = reinterpret_cast<TRANS_REQ_DELIVERY_INFO*>(cn.req_data());
    return rec;
}

bool chunk_fits(TRNSV_CONNECT_INFO& cn, const TRANS_REQ_DELIVERY_INFO& rec) {
    if (rec.size <= cn.req_size() - sizeof rec) return true;
    TRNSVLOG(1, "invalid data size. (host=%s sock=%d sz=%u chunk=%u)", cn.szhost, cn.sock,
             cn.req_size(), rec.size);
    return false;
}

// Writes the chunk to the archive (created at the first chunk); 0 or status 18, result 11.
int write_chunk(TRNSV_CONNECT_INFO& cn, const std::string& path, const TRANS_REQ_DELIVERY_INFO& rec,
                bool first) {
    std::ofstream out(path, std::ios::binary | (first ? std::ios::trunc : std::ios::app));
    if (!out) {
        TRNSVLOG(1, "fopen() failed. (host=%s sock=%d path=%s errno=%d)", cn.szhost, cn.sock,
                 path.c_str(), errno);
        return refuse(cn, TRANS_RES_STAT_FAIL_UNKOWN, 11);
    }
    if (!out.write(reinterpret_cast<const char*>(rec.data), rec.size) || !out.flush()) {
        TRNSVLOG(1, "fwrite() failed. (host=%s sock=%d path=%s wsz_sp=%u wsz=%d errno=%d)",
                 cn.szhost, cn.sock, path.c_str(), rec.size, -1, errno);
        return refuse(cn, TRANS_RES_STAT_FAIL_UNKOWN, 11);
    }
    return 0;
}

// The reply of a chunk, then the end of the transfer when it is complete or failed.
int chunk_reply(TRNSV_CONNECT_INFO& cn, int code, int seq, int ret, const TRNSV_SCRIPT_INFO* s) {
    const int status = ret == 0 ? 0 : cn.nstatus;
    if (trnsv_reply(cn, code, seq, status, nullptr, 0) != 0) {
        TRNSVLOG(1, "trnsv_response() failed. (host=%s sock=%d ret=%d)", cn.szhost, cn.sock, 16);
        ret = TRNSV_SYSTEM;
    }
    if (ret != 0 || cn.del_ncurptr >= cn.del_narsize) {
        if (s != nullptr) trnsv_d_scrmutex_release(cn, s->id);
        clear_progress(cn);
    }
    return ret;
}

int put_request(TRNSV_CONNECT_INFO& cn, bool pre) {
    const uint32_t want =
        pre ? sizeof(TRANS_REQ_PREPUTALLOW_INFO) : sizeof(TRANS_REQ_PUTALLOW_INFO);
    if (cn.req_size() != want) {
        TRNSVLOG(1, "invalid data size. (host=%s sock=%d sz=%u)", cn.szhost, cn.sock,
                 cn.req_size());
        return refuse(cn, TRANS_RES_STAT_FAIL_INSTRUCTMSG, TRNSV_INVALID);
    }
    const auto* req = reinterpret_cast<const TRANS_REQ_PREPUTALLOW_INFO*>(cn.req_data());
    const std::shared_ptr<const TRNSV_SCRIPT_INFO> s = trnsv_script_or_refuse(cn, req->id);
    if (s == nullptr) return TRNSV_INVALID;
    // The extraction directory must stay below the configured one.
    const bool bad_vardir = !terminated(req->vardir, sizeof req->vardir) || req->vardir[0] == '/' ||
                            (pre && !terminated(req->mode, sizeof req->mode));
    const std::string vardir = trnsv_field(req->vardir, sizeof req->vardir);
    if (bad_vardir || cs::has_parent_step(vardir)) {
        TRNSVLOG(1, "invalid vardir. (host=%s sock=%d vardir=%s)", cn.szhost, cn.sock,
                 vardir.c_str());
        return refuse(cn, TRANS_RES_STAT_FAIL_INSTRUCTMSG, TRNSV_INVALID);
    }
    const Delivery d = delivery_of(cn, *s);
    if (int rc = trnsv_require(cn, d.a, false); rc != 0) return rc;
    if (access(d.p.c_str(), X_OK) != 0) {
        TRNSVLOG(1, "access() failed. (host=%s sock=%d path=%s errno=%d)", cn.szhost, cn.sock,
                 d.p.c_str(), errno);
        remove_tree(cn, d.w);
        return refuse(cn, TRANS_RES_STAT_FAIL_NOTEXISTFILE, TRNSV_NOFILE);
    }
    return 0;
}

void post_change_notices() {
    if (int rc = sem_attach(); rc != 0) {
        TRNSVLOG(2, "sem_attach() failed(ret=%d).", rc);
        return;
    }
    sem_set_rmchgconf();
    sem_set_mibchgconf();
    if (int rc = sem_detach(); rc != 0) TRNSVLOG(2, "sem_detach() failed(ret=%d).", rc);
    gtrnsvchgconf = 1;
    TRNSVLOG(8, "chg confflag add.");
}

int put_response(TRNSV_CONNECT_INFO& cn, bool pre) {
    const auto* req = reinterpret_cast<const TRANS_REQ_PREPUTALLOW_INFO*>(cn.req_data());
    const int code = pre ? TRANS_RES_PREPUT_ALLOW : TRANS_RES_PUT_ALLOW;
    const std::shared_ptr<const TRNSV_SCRIPT_INFO> s = trnsv_script_or_refuse(cn, req->id);
    int status = s == nullptr ? cn.nstatus : 0;
    int ret = s == nullptr ? TRNSV_INVALID : 0;
    bool cancelled = false;
    std::string x;
    Delivery d;
    if (s != nullptr) {
        d = delivery_of(cn, *s);
        const std::string vardir = trnsv_field(req->vardir, sizeof req->vardir);
        std::string base =
            std::string(trnsv_settings()->allpol.instpath) + trnsv_field(s->extractdir, 1024);
        if (!vardir.empty()) base += "/" + vardir;
        char xbuf[1024] = {};
        std::vector<char*> words;
        int count = 0;
        char line[256];
        std::memcpy(line, s->scrpath[1], sizeof line);
        if (base.size() >= sizeof xbuf - 12) {
            TRNSVLOG(1, "trnsv_make_unusedir() failed. (host=%s sock=%d path=%s)", cn.szhost,
                     cn.sock, base.c_str());
            status = TRANS_RES_STAT_FAIL_INSTRUCTMSG;
            ret = TRNSV_INVALID;
        } else if (std::memcpy(xbuf, base.data(), base.size());
                   trnsv_make_unusedir(xbuf, sizeof xbuf) != 0) {
            TRNSVLOG(1, "trnsv_make_unusedir() failed. (host=%s sock=%d path=%s)", cn.szhost,
                     cn.sock, base.c_str());
            status = TRANS_RES_STAT_FAIL_UNKOWN;
            ret = 12;
        } else if (x = xbuf; trnsv_parse_argv(line, &words, pre ? 51 + 2 : 55 + 2, &count) != 0 ||
                             count == 0) {
            TRNSVLOG(1, "trnsv_parse_argv() failed. (host=%s sock=%d cmdline=%s)", cn.szhost,
                     cn.sock, trnsv_field(s->scrpath[1], sizeof s->scrpath[1]).c_str());
            status = TRANS_RES_STAT_FAIL_INSTRUCTMSG;
            ret = TRNSV_INVALID;
        } else {
            std::vector<std::string> argv{d.p};
            for (int i = 1; i < count; ++i) argv.emplace_back(words[i]);
            argv.insert(argv.end(),
                        {"-f", d.name, "-i", d.w, "-o", x, "-v", vardir.empty() ? " " : vardir});
            std::string chk;
            if (pre) {
                const std::string mode = trnsv_field(req->mode, sizeof req->mode);
                chk = gtrnsvrscctrl.chkdir;
                argv.insert(argv.end(), {"-m", mode.empty() ? " " : mode, "-w", chk});
            }
            int rc = cs_mkdir(x.c_str(), gtrnsvloghdl);
            if (rc == CS_OK || rc == CS_EXIST) {
                const std::string chkpath = std::string(trnsv_settings()->allpol.instpath) + chk;
                rc = pre ? cs_mkdir(chkpath.c_str(), gtrnsvloghdl) : CS_OK;
            }
            if (rc != CS_OK && rc != CS_EXIST) {
                TRNSVLOG(1, "cs_mkdir() failed. (host=%s sock=%d ret=%d path=%s)", cn.szhost,
                         cn.sock, rc, x.c_str());
                status = TRANS_RES_STAT_FAIL_UNKOWN;
                ret = 12;
            } else {
                for (int attempt = 0; attempt <= s->retry; ++attempt) {
                    int stat = 0;
                    rc = trnsv_execmd(d.p, argv, s->timeout_exec, &stat, s->procprio[1], cn);
                    if (rc == TRNSV_CLOSED) {
                        cancelled = true;
                        break;
                    }
                    if (rc == 0 && stat == 0) {
                        TRNSVLOG(8, "script success. (host=%s sock=%d ret=%d stat=%d)", cn.szhost,
                                 cn.sock, rc, stat);
                        status = 0;
                        ret = 0;
                        break;
                    }
                    status = rc == TRNSV_TIMEOUT ? TRANS_RES_STAT_FAIL_CMDTIMEOUT
                                                 : TRANS_RES_STAT_FAIL_UNKOWN;
                    ret = rc == TRNSV_TIMEOUT ? TRNSV_TIMEOUT : TRNSV_CMDFAIL;
                    TRNSVLOG(8, "script %s. (host=%s sock=%d ret=%d stat=%d)",
                             rc == TRNSV_TIMEOUT ? "tiomeout" : "failed", cn.szhost, cn.sock, rc,
                             stat);
                }
            }
        }
        remove_tree(cn, d.w);
        if (!x.empty()) remove_tree(cn, x);
    }
    if (cancelled) {
        // The client went away: the run failed and nothing is announced.
        if (unlink(d.a.c_str()) != 0 && errno != ENOENT)
            TRNSVLOG(2, "unlink(%s) failed(errno=%d).", d.a.c_str(), errno);
        return TRNSV_CLOSED;
    }
    if (trnsv_reply(cn, code, 1, status, nullptr, 0) != 0) {
        TRNSVLOG(1, "trnsv_response() failed. (host=%s sock=%d ret=%d)", cn.szhost, cn.sock, 16);
        ret = TRNSV_SYSTEM;
    }
    if (s != nullptr && unlink(d.a.c_str()) != 0)
        TRNSVLOG(2, "unlink(%s) failed(errno=%d).", d.a.c_str(), errno);
    if (ret == 0 && s != nullptr && trnsv_field(s->id, sizeof s->id) == "conf")
        post_change_notices();
    return ret;
}

}  // namespace

int trnsv_req_delivery(TRNSV_CONNECT_INFO& cn) {
    TRANS_REQ_DELIVERY_INFO* rec = chunk_of(cn);
    if (rec == nullptr) return refuse(cn, TRANS_RES_STAT_FAIL_INSTRUCTMSG, TRNSV_INVALID);
    const std::shared_ptr<const TRNSV_SCRIPT_INFO> s = trnsv_script_or_refuse(cn, rec->id);
    if (s == nullptr) return TRNSV_INVALID;
    trnsv_conv_byteorder(rec, TRANS_REQ_DELIVERY);
    if (!chunk_fits(cn, *rec)) return refuse(cn, TRANS_RES_STAT_FAIL_INSTRUCTMSG, TRNSV_INVALID);
    if (int rc = trnsv_d_scrmutex_acquire(cn, s->id); rc != 0) return rc;
    const Delivery d = delivery_of(cn, *s);
    const std::string work = std::string(trnsv_settings()->allpol.instpath) + "work/";
    int ret = trnsv_require(cn, d.p, false);
    if (ret == 0) ret = trnsv_require(cn, work, true);
    if (ret == 0) {
        struct statfs fs {};
        if (statfs(work.c_str(), &fs) != 0) {
            TRNSVLOG(1, "trnsv_get_freespace() failed. (host=%s sock=%d ret=%d path=%s)", cn.szhost,
                     cn.sock, 16, work.c_str());
            ret = refuse(cn, TRANS_RES_STAT_FAIL_NOFREESPACE, 13);
        } else {
            const uint64_t kib = static_cast<uint64_t>(fs.f_bsize) / 1024;
            const uint32_t avail = static_cast<uint32_t>(kib * fs.f_bavail);
            if (!(avail > rec->arsize / 1024 && avail > 1)) {
                TRNSVLOG(1, "no free space. (host=%s sock=%d path=%s total=%u free=%u sz=%u)",
                         cn.szhost, cn.sock, work.c_str(), static_cast<uint32_t>(kib * fs.f_blocks),
                         avail, rec->arsize);
                ret = refuse(cn, TRANS_RES_STAT_FAIL_NOFREESPACE, 13);
            }
        }
    }
    if (ret != 0) {
        trnsv_d_scrmutex_release(cn, s->id);
        return ret;
    }
    remove_tree(cn, trnsv_conn_dir(cn, "delivery"));
    return 0;
}

int trnsv_res_delivery(TRNSV_CONNECT_INFO& cn) {
    clear_progress(cn);
    const auto* rec = reinterpret_cast<const TRANS_REQ_DELIVERY_INFO*>(cn.req_data());
    const std::shared_ptr<const TRNSV_SCRIPT_INFO> s = trnsv_script_or_refuse(cn, rec->id);
    int ret = s == nullptr ? TRNSV_INVALID : 0;
    if (s != nullptr) {
        const Delivery d = delivery_of(cn, *s);
        if (int rc = cs_mkdir(d.w.c_str(), gtrnsvloghdl); rc != CS_OK && rc != CS_EXIST) {
            TRNSVLOG(1, "cs_mkdir() failed. (host=%s sock=%d ret=%d path=%s)", cn.szhost, cn.sock,
                     rc, d.w.c_str());
            ret = refuse(cn, TRANS_RES_STAT_FAIL_FCTRL, 12);
        } else if ((ret = write_chunk(cn, d.a, *rec, true)) == 0) {
            cn.del_narsize = rec->arsize;
            cn.del_ncurptr = rec->size;
        }
    }
    return chunk_reply(cn, TRANS_RES_DELIVERY, 1, ret, s.get());
}

int trnsv_req_delivery_next(TRNSV_CONNECT_INFO& cn) {
    TRANS_REQ_DELIVERY_INFO* rec = chunk_of(cn);
    std::shared_ptr<const TRNSV_SCRIPT_INFO> s;
    int ret = 0;
    if (cn.del_ncurptr == 0 || rec == nullptr) {
        TRNSVLOG(1, "not delivering. (host=%s sock=%d)", cn.szhost, cn.sock);
        ret = refuse(cn, TRANS_RES_STAT_FAIL_INSTRUCTMSG, TRNSV_INVALID);
    } else if ((s = trnsv_script_or_refuse(cn, rec->id)) == nullptr) {
        ret = TRNSV_INVALID;
    } else if ((ret = trnsv_require(cn, delivery_of(cn, *s).a, false)) == 0) {
        trnsv_conv_byteorder(rec, TRANS_REQ_DELIVERY_NEXT);
        if (!chunk_fits(cn, *rec)) ret = refuse(cn, TRANS_RES_STAT_FAIL_INSTRUCTMSG, TRNSV_INVALID);
    }
    if (ret != 0 && cn.del_ncurptr != 0) {
        // A failed chunk ends the delivery.
        const std::shared_ptr<const TRNSV_SETTINGS> settings = trnsv_settings();
        for (const auto& any : settings->pol.scrinfo) trnsv_d_scrmutex_release(cn, any.id);
        clear_progress(cn);
    }
    return ret;
}

int trnsv_res_delivery_next(TRNSV_CONNECT_INFO& cn) {
    const auto* rec = reinterpret_cast<const TRANS_REQ_DELIVERY_INFO*>(cn.req_data());
    const std::shared_ptr<const TRNSV_SCRIPT_INFO> s = trnsv_script_or_refuse(cn, rec->id);
    int ret = s == nullptr ? TRNSV_INVALID : 0;
    if (s != nullptr && (ret = write_chunk(cn, delivery_of(cn, *s).a, *rec, false)) == 0)
        cn.del_ncurptr += rec->size;
    return chunk_reply(cn, TRANS_RES_DELIVERY_NEXT, 0, ret, s.get());
}

int trnsv_req_putallow(TRNSV_CONNECT_INFO& cn) {
    return put_request(cn, false);
}
int trnsv_res_putallow(TRNSV_CONNECT_INFO& cn) {
    return put_response(cn, false);
}
int trnsv_req_preputallow(TRNSV_CONNECT_INFO& cn) {
    return put_request(cn, true);
}
int trnsv_res_preputallow(TRNSV_CONNECT_INFO& cn) {
    return put_response(cn, true);
}

int trnsv_req_putdeny(TRNSV_CONNECT_INFO& cn) {
    if (cn.req_size() != sizeof(TRANS_REQ_PUTDENY_INFO)) {
        TRNSVLOG(1, "invalid data size. (host=%s sock=%d sz=%u)", cn.szhost, cn.sock,
                 cn.req_size());
        return refuse(cn, TRANS_RES_STAT_FAIL_INSTRUCTMSG, TRNSV_INVALID);
    }
    const auto* req = reinterpret_cast<const TRANS_REQ_PUTDENY_INFO*>(cn.req_data());
    const std::shared_ptr<const TRNSV_SCRIPT_INFO> s = trnsv_script_or_refuse(cn, req->id);
    if (s == nullptr) return TRNSV_INVALID;
    return trnsv_require(cn, delivery_of(cn, *s).a, false);
}

int trnsv_res_putdeny(TRNSV_CONNECT_INFO& cn) {
    const auto* req = reinterpret_cast<const TRANS_REQ_PUTDENY_INFO*>(cn.req_data());
    const std::shared_ptr<const TRNSV_SCRIPT_INFO> s = trnsv_script_or_refuse(cn, req->id);
    int status = s == nullptr ? cn.nstatus : 0;
    int ret = s == nullptr ? TRNSV_INVALID : 0;
    if (s != nullptr) {
        const std::string w = delivery_of(cn, *s).w;
        if (int rc = cs_rmdir(w.c_str(), gtrnsvloghdl); rc != 0) {
            TRNSVLOG(1, "cs_rmdir() failed. (host=%s sock=%d ret=%d path=%s)", cn.szhost, cn.sock,
                     rc, w.c_str());
            status = TRANS_RES_STAT_FAIL_FCTRL;
            ret = 12;
        }
    }
    if (trnsv_reply(cn, TRANS_RES_PUT_DENY, 1, status, nullptr, 0) != 0) return TRNSV_SYSTEM;
    return ret;
}

int trnsv_req_cancel(TRNSV_CONNECT_INFO& cn) {
    cn.nstatus = 0;
    return 0;
}

int trnsv_res_cancel(TRNSV_CONNECT_INFO& cn) {
    cn.node = TRNSV_NODEINFO_RESCTL{};
    cn.col_ncurptr = 0;
    clear_progress(cn);
    int status = 0;
    int ret = 0;
    const std::string dir = trnsv_conn_dir(cn, "collect");
    if (DIR* d = opendir(dir.c_str()); d == nullptr) {
        TRNSVLOG(1, "opendir() failed. (host=%s sock=%d path=%s errno=%d)", cn.szhost, cn.sock,
                 dir.c_str(), errno);
        status = TRANS_RES_STAT_FAIL_FCTRL;
        ret = 12;
    } else {
        while (const dirent* e = readdir(d)) {
            if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
            const std::string path = dir + "/" + e->d_name;
            struct stat st {};
            if (stat(path.c_str(), &st) != 0) {
                TRNSVLOG(1, "stat() failed. (host=%s sock=%d path=%s errno=%d)", cn.szhost, cn.sock,
                         path.c_str(), errno);
            } else if (S_ISREG(st.st_mode)) {
                if (unlink(path.c_str()) != 0)
                    TRNSVLOG(2, "unlink(%s) failed(errno=%d).", path.c_str(), errno);
            } else if (S_ISDIR(st.st_mode)) {
                remove_tree(cn, path);
            }
        }
        closedir(d);
        trnsv_release_all_locks(cn);
    }
    if (trnsv_reply(cn, TRANS_RES_CANCEL, 1, status, nullptr, 0) != 0) return TRNSV_SYSTEM;
    return ret;
}
