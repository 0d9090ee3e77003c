// File delivery: local files and directories become one gzip-compressed tar archive in a
// numbered work directory of their own, sent to the node in chunks of one send piece
// each; the node then puts it into place (permit, permit with mode) or drops it (refuse).
// The work directory goes at the end of every delivery that made it, also a cancelled one.
#include <fcntl.h>
#include <libgen.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cs.h"
#include "cs_text.h"
#include "trncl_archive.h"
#include "trncl_op.h"

namespace {

constexpr int kDeliveryHead = TRANS_HEADER_SIZE + static_cast<int>(sizeof(TRANS_REQ_DELIVERY_INFO));

class WorkDir {
  public:
    WorkDir() = default;
    ~WorkDir() {
        if (path_.empty()) return;
        if (cs_rmdir(path_.c_str(), gptrncllog) != CS_OK)
            TRNCLLOG(1, "cs_rmdir() failed. (path=%s)", path_.c_str());
    }
    WorkDir(const WorkDir&) = delete;
    WorkDir& operator=(const WorkDir&) = delete;
    void set(std::string path) { path_ = std::move(path); }

  private:
    std::string path_;
};

class InFile {
  public:
    explicit InFile(FILE* fp) : fp_(fp) {}
    ~InFile() {
        if (fp_ != nullptr) std::fclose(fp_);
    }
    InFile(const InFile&) = delete;
    InFile& operator=(const InFile&) = delete;
    FILE* get() const { return fp_; }

  private:
    FILE* fp_;
};

int fail(PTRNCL_CONNECTION_INFO pcn, int status, int ret) {
    pcn->status = status;
    return ret;
}

// Directory part and last component of a path, as dirname() and basename() give them.
void split(const char* path, std::string* dir, std::string* base) {
    std::string a = path;
    std::string b = path;
    *dir = dirname(a.data());
    *base = basename(b.data());
}

// Adds each path to the archive at arpath with tar (create for the first, append after).
int build_archive(PTRNCL_CONNECTION_INFO pcn, const TRNCL_DELIVERY_INFO& area,
                  const std::string& arpath) {
    for (int i = 0; i < area.pathnum; ++i) {
        const char* spath = area.fpath[i];
        std::string dir;
        std::string base;
        split(spath, &dir, &base);
        TRNCLLOG(4, "delivery file%d(%s) -> spath=%s dpath=%s base=%s", i, pcn->cnhost, spath,
                 dir.c_str(), base.c_str());
        const bool contents = base == "*";
        struct stat st {};
        if (int rc = stat(contents ? dir.c_str() : spath, &st); rc != 0) {
            TRNCLLOG(1, "stat() failed. (host=%s ret=%d srcpath=%s dirpath=%s errno=%d)",
                     pcn->cnhost, rc, spath, dir.c_str(), errno);
            continue;
        }
        std::string cmd;
        cs::ChildResult r =
            trncl_run_tool("tar",
                           {i == 0 ? "-cf" : "-rf", arpath, "-C", trncl_abspath(dir),
                            contents ? std::string(".") : trncl_member_name(base)},
                           -1, &cmd);
        TRNCLLOG(4, "cmdline -> %s", cmd.c_str());
        if (r.end == cs::ChildEnd::exited && r.value != 0) {
            TRNCLLOG(1, "create archive failed. (host=%s cmd=%s ret=%d)", pcn->cnhost, cmd.c_str(),
                     r.value);
            return fail(pcn, TRANS_RES_STAT_FAIL_ARCHIVE, TRNCL_RET_FAIL_UNKOWN);
        }
        if (r.end != cs::ChildEnd::exited) {
            TRNCLLOG(1, "create archive failed. (host=%s cmd=%s)", pcn->cnhost, cmd.c_str());
            return fail(pcn, TRANS_RES_STAT_FAIL_ARCHIVE, TRNCL_RET_FAIL_UNKOWN);
        }
    }
    return 0;
}

// arpath becomes arpath.gz; the plain archive is removed.
int compress(PTRNCL_CONNECTION_INFO pcn, const std::string& arpath) {
    const std::string gz = arpath + ".gz";
    std::string cmd = "gzip -c " + arpath + " > " + gz;
    const int out = open(gz.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0) {
        TRNCLLOG(1, "make zip failed. (host=%s cmd=%s errno=%d)", pcn->cnhost, cmd.c_str(), errno);
        return fail(pcn, TRANS_RES_STAT_FAIL_ARCHIVE, TRNCL_RET_FAIL_UNKOWN);
    }
    cs::ChildResult r = trncl_run_tool("gzip", {"-c", "--", arpath}, out, nullptr);
    const bool closed = close(out) == 0;
    TRNCLLOG(4, "cmdline -> %s", cmd.c_str());
    if (r.end == cs::ChildEnd::exited && r.value != 0) {
        TRNCLLOG(1, "make zip failed. (host=%s cmd=%s ret=%d)", pcn->cnhost, cmd.c_str(), r.value);
        return fail(pcn, TRANS_RES_STAT_FAIL_ARCHIVE, TRNCL_RET_FAIL_UNKOWN);
    }
    if (r.end != cs::ChildEnd::exited || !closed) {
        TRNCLLOG(1, "make zip failed. (host=%s cmd=%s)", pcn->cnhost, cmd.c_str());
        return fail(pcn, TRANS_RES_STAT_FAIL_ARCHIVE, TRNCL_RET_FAIL_UNKOWN);
    }
    if (unlink(arpath.c_str()) != 0) {
        TRNCLLOG(1, "make zip failed. (host=%s cmd=rm %s errno=%d)", pcn->cnhost, arpath.c_str(),
                 errno);
        return fail(pcn, TRANS_RES_STAT_FAIL_ARCHIVE, TRNCL_RET_FAIL_UNKOWN);
    }
    return 0;
}

int deliveryfile(PTRNCL_CONNECTION_INFO pcn) {
    TRNCL_DELIVERY_INFO& area = pcn->datainfo.delivery;
    trncl_set_progress(pcn, 0.0);
    char id[sizeof area.id];
    cs::copy_field(id, area.id);
    // Each chunk fills one send piece: header and delivery head leave the rest for data.
    long chunk_max = static_cast<long>(gtrnclpol.send_packet_size) - kDeliveryHead;
    if (chunk_max <= 0) {
        TRNCLLOG(1, "invalid packet size. (host=%s send=%d)", pcn->cnhost,
                 gtrnclpol.send_packet_size);
        return fail(pcn, TRANS_RES_STAT_FAIL_INSTRUCTMSG, TRNCL_RET_FAIL_PARAMETER);
    }
    const long payload_max = TRANS_MAX_PAYLOAD - static_cast<long>(sizeof(TRANS_REQ_DELIVERY_INFO));
    if (chunk_max > payload_max) chunk_max = payload_max;
    bool paths_ok = area.pathnum >= 0 && (area.pathnum == 0 || area.fpath != nullptr);
    for (int i = 0; paths_ok && i < area.pathnum; ++i)
        paths_ok = area.fpath[i] != nullptr && area.fpath[i][0] != '\0';
    if (!paths_ok) {
        TRNCLLOG(1, "invalid parameter. (host=%s path=%p num=%d)", pcn->cnhost,
                 static_cast<void*>(area.fpath), area.pathnum);
        return fail(pcn, TRANS_RES_STAT_FAIL_INSTRUCTMSG, TRNCL_RET_FAIL_PARAMETER);
    }
    char arname[256] = {};
    if (int rc = trncl_xml_get_rmarname(id, arname); rc != 0) {
        TRNCLLOG(1, "trncl_xml_get_rmarname() failed. (host=%s ret=%d id=%s)", pcn->cnhost, rc, id);
        return fail(pcn, TRANS_RES_STAT_FAIL_INSTRUCTMSG, TRNCL_RET_FAIL_PARAMETER);
    }
    int wait = 0;
    if (int rc = trncl_xml_get_reswait("scr", id, &wait); rc != 0) {
        TRNCLLOG(1, "trncl_xml_get_reswait() failed. (host=%s ret=%d)", pcn->cnhost, rc);
        return fail(pcn, TRANS_RES_STAT_FAIL_UNKOWN, TRNCL_RET_FAIL_UNKOWN);
    }

    WorkDir workdir;
    const std::string base =
        std::string(gtrnclallpol.instpath) + "work/" + gtrnclpol.type + "/" + "delivery/";
    std::string wkdir;
    for (int n = 0;; ++n) {
        std::string path = base + std::to_string(n);
        int rc = cs_mkdir(path.c_str(), gptrncllog);
        if (rc == CS_OK) {
            TRNCLLOG(4, "wkdir(%s) -> %s", pcn->cnhost, path.c_str());
            wkdir = path;
            workdir.set(path);
            break;
        }
        if (rc != CS_EXIST || n == 2147483646) {
            TRNCLLOG(1, "cs_mkdir() failed. (host=%s ret=%d path=%s)", pcn->cnhost, rc,
                     path.c_str());
            return fail(pcn, TRANS_RES_STAT_FAIL_FCTRL, TRNCL_RET_FAIL_UNKOWN);
        }
    }
    const std::string arpath = wkdir + "/" + arname;
    if (int rc = build_archive(pcn, area, arpath); rc != 0) return rc;
    if (int rc = compress(pcn, arpath); rc != 0) return rc;
    const std::string gzpath = arpath + ".gz";
    struct stat st {};
    if (stat(gzpath.c_str(), &st) != 0) {
        TRNCLLOG(1, "stat() failed. (host=%s path=%s errno=%d)", pcn->cnhost, gzpath.c_str(),
                 errno);
        return fail(pcn, TRANS_RES_STAT_FAIL_UNKOWN, TRNCL_RET_FAIL_UNKOWN);
    }
    const unsigned long long arsize = static_cast<unsigned long long>(st.st_size);
    if (arsize > 0xffffffffULL) {
        TRNCLLOG(1, "archive too large. (host=%s path=%s size=%llu)", pcn->cnhost, gzpath.c_str(),
                 arsize);
        return fail(pcn, TRANS_RES_STAT_FAIL_ARCHIVE, TRNCL_RET_FAIL_UNKOWN);
    }
    // Bytes per percent; an archive under 90 bytes still counts at least 1.
    const long d =
        static_cast<long>(static_cast<double>(arsize) / (90.0 - trncl_get_progress(pcn)));
    const double per_percent = d < 1 ? 1.0 : static_cast<double>(d);
    InFile in(std::fopen(gzpath.c_str(), "r"));
    if (in.get() == nullptr) {
        TRNCLLOG(1, "fopen() failed. (host=%s path=%s errno=%d)", pcn->cnhost, gzpath.c_str(),
                 errno);
        return fail(pcn, TRANS_RES_STAT_FAIL_IO, TRNCL_RET_FAIL_UNKOWN);
    }

    TrnclRequest rq{};
    rq.op = "deliveryfile";
    rq.allsize = 0;
    rq.payload = nullptr;  // written straight into the packet below
    rq.wait = wait;
    rq.testcancel = true;
    rq.thread_fail_status = TRANS_RES_STAT_FAIL_UNKOWN;
    rq.thread_fail_ret = TRNCL_RET_FAIL_UNKOWN;
    rq.reuse_packet = true;
    unsigned long long sent = 0;
    for (int n = 1;; ++n) {
        trncl_exchange_free(pcn);
        trncl_op_testcancel();
        const unsigned long long left = arsize - sent;
        const size_t chunk = static_cast<size_t>(
            left < static_cast<unsigned long long>(chunk_max) ? left : chunk_max);
        auto* pkt = static_cast<unsigned char*>(std::calloc(1, kDeliveryHead + chunk));
        if (pkt == nullptr) {
            TRNCLLOG(1, "calloc() failed. (host=%s errno=%d)", pcn->cnhost, errno);
            return fail(pcn, TRANS_RES_STAT_FAIL_MEMALLOC, TRNCL_RET_FAIL_MALLOC);
        }
        pcn->tdinfo.comm.preq = pkt;
        TRANS_REQ_DELIVERY_INFO head{};
        std::memcpy(head.id, id, sizeof head.id);
        head.arsize = static_cast<uint32_t>(arsize);
        head.size = static_cast<uint32_t>(chunk);
        std::memcpy(pkt + TRANS_HEADER_SIZE, &head, sizeof head);
        if (size_t got = std::fread(pkt + kDeliveryHead, 1, chunk, in.get()); got != chunk) {
            TRNCLLOG(1, "fread() failed. (host=%s path=%s rsz_sp=%zu rsz=%zu errno=%d)",
                     pcn->cnhost, gzpath.c_str(), chunk, got, errno);
            return fail(pcn, TRANS_RES_STAT_FAIL_IO, TRNCL_RET_FAIL_UNKOWN);
        }
        rq.code = n == 1 ? TRANS_REQ_DELIVERY : TRANS_REQ_DELIVERY_NEXT;
        rq.seq = n;
        rq.size = static_cast<unsigned int>(chunk + sizeof head);
        rq.paylen = chunk + sizeof head;
        if (int rc = trncl_op_request(pcn, rq); rc != 0) return rc;
        trncl_add_progress(pcn, static_cast<double>(chunk) / per_percent);
        sent += chunk;
        if (sent >= arsize) {
            TRNCLLOG(8, "delivery completed. (host=%s arsize=%llu cur=%llu)", pcn->cnhost, arsize,
                     sent);
            return 0;
        }
    }
}

TrnclRequest permit(const char* op, int code, const void* payload, unsigned int size, int wait) {
    TrnclRequest rq{};
    rq.op = op;
    rq.code = code;
    rq.seq = 1;
    rq.allsize = 0;
    rq.size = size;
    rq.payload = payload;
    rq.paylen = size;
    rq.wait = wait;
    rq.testcancel = true;
    rq.thread_fail_status = TRANS_RES_STAT_FAIL_UNKOWN;
    rq.thread_fail_ret = TRNCL_RET_FAIL_UNKOWN;
    return rq;
}

// Reply wait of a delivery script, or the failure it gives.
int script_wait(PTRNCL_CONNECTION_INFO pcn, const char* id, int* wait) {
    if (int rc = trncl_xml_get_reswait("scr", id, wait); rc != 0) {
        TRNCLLOG(1, "trncl_xml_get_reswait() failed. (host=%s ret=%d)", pcn->cnhost, rc);
        return fail(pcn, TRANS_RES_STAT_FAIL_UNKOWN, TRNCL_RET_FAIL_UNKOWN);
    }
    return 0;
}

int putallow(PTRNCL_CONNECTION_INFO pcn) {
    TRANS_REQ_PUTALLOW_INFO req = pcn->datainfo.putallow.req;
    req.id[sizeof req.id - 1] = '\0';
    int wait = 0;
    if (int rc = script_wait(pcn, req.id, &wait); rc != 0) return rc;
    return trncl_op_request(pcn, permit("putallow", TRANS_REQ_PUT_ALLOW, &req, sizeof req, wait));
}

int putdeny(PTRNCL_CONNECTION_INFO pcn) {
    TRANS_REQ_PUTDENY_INFO req = pcn->datainfo.putdeny.req;
    req.id[sizeof req.id - 1] = '\0';
    int wait = 0;
    if (int rc = script_wait(pcn, req.id, &wait); rc != 0) return rc;
    return trncl_op_request(pcn, permit("putdeny", TRANS_REQ_PUT_DENY, &req, sizeof req, wait));
}

int preputallow(PTRNCL_CONNECTION_INFO pcn) {
    TRANS_REQ_PREPUTALLOW_INFO req = pcn->datainfo.preputallow.req;
    req.id[sizeof req.id - 1] = '\0';
    int wait = 0;
    if (int rc = script_wait(pcn, req.id, &wait); rc != 0) return rc;
    return trncl_op_request(pcn,
                            permit("preputallow", TRANS_REQ_PREPUT_ALLOW, &req, sizeof req, wait));
}

}  // namespace

int trncl_deliveryfile_sync(void* phdl) {
    return trncl_transfer(phdl, __func__, trncl_op_transfer_cleanup, deliveryfile);
}
int trncl_deliveryfile(void* phdl) {
    return trncl_op_background(phdl, "deliveryfile", trncl_op_thread<trncl_deliveryfile_sync>);
}
int trncl_multi_deliveryfile_sync(void* phdl) {
    return trncl_op_multi(phdl, "deliveryfile", trncl_op_thread<trncl_deliveryfile_sync>,
                          TrnclMulti::delivery);
}
int trncl_multi_deliveryfile(void* phdl) {
    return trncl_op_multi_background(phdl, "deliveryfile",
                                     trncl_op_thread<trncl_deliveryfile_sync>);
}

int trncl_putallow(void* phdl) {
    return trncl_op_run(phdl, __func__, trncl_op_plain_cleanup, putallow);
}
int trncl_multi_putallow(void* phdl) {
    return trncl_op_multi(phdl, "putallow", trncl_op_thread<trncl_putallow>, TrnclMulti::plain);
}
int trncl_putdeny(void* phdl) {
    return trncl_op_run(phdl, __func__, trncl_op_plain_cleanup, putdeny);
}
int trncl_multi_putdeny(void* phdl) {
    return trncl_op_multi(phdl, "putdeny", trncl_op_thread<trncl_putdeny>, TrnclMulti::plain);
}
int trncl_preputallow(void* phdl) {
    return trncl_op_run(phdl, __func__, trncl_op_plain_cleanup, preputallow);
}
int trncl_multi_preputallow(void* phdl) {
    return trncl_op_multi(phdl, "preputallow", trncl_op_thread<trncl_preputallow>,
                          TrnclMulti::plain);
}
