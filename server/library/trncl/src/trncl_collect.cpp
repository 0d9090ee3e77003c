// Log collection: the node builds an archive and reports its size (checked against the
// local free space), then the archive comes over in chunks into a local file, optionally
// unpacked beside it. Progress per connection: archive size 90 then 100; collection up to
// about 90 with the chunks, 95 when the file is complete, 100 at the end; -1 on failure.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cs_text.h"
#include "trncl_archive.h"
#include "trncl_op.h"

namespace {

// The local archive file: closed when the worker leaves by any way, also by cancellation,
// and removed unless the transfer completed.
class ArchiveFile {
  public:
    ArchiveFile(FILE* fp, std::string path) : fp_(fp), path_(std::move(path)) {}
    ~ArchiveFile() {
        close();
        if (remove_) unlink(path_.c_str());
    }
    ArchiveFile(const ArchiveFile&) = delete;
    ArchiveFile& operator=(const ArchiveFile&) = delete;
    FILE* get() const { return fp_; }
    bool close() {
        if (fp_ == nullptr) return true;
        bool ok = std::fclose(fp_) == 0;
        fp_ = nullptr;
        return ok;
    }
    void keep() { remove_ = false; }

  private:
    FILE* fp_;
    std::string path_;
    bool remove_ = true;
};

int fail(PTRNCL_CONNECTION_INFO pcn, int status, int ret) {
    pcn->status = status;
    return ret;
}

int getcollectsize(PTRNCL_CONNECTION_INFO pcn) {
    TRNCL_ARSIZE_INFO& area = pcn->datainfo.arsize;
    TRANS_REQ_ARSIZE_INFO req = area.req;
    req.scrid[sizeof req.scrid - 1] = '\0';
    req.coltype[sizeof req.coltype - 1] = '\0';
    req.vardir[sizeof req.vardir - 1] = '\0';
    if (req.scrid[0] == '\0') {
        TRNCLLOG(1, "invalid parameter. (host=%s scrid=%s)", pcn->cnhost, req.scrid);
        return fail(pcn, TRANS_RES_STAT_FAIL_INSTRUCTMSG, TRNCL_RET_FAIL_PARAMETER);
    }
    int wait = 0;
    if (int rc = trncl_xml_get_reswait("scr", req.scrid, &wait); rc != 0) {
        TRNCLLOG(1, "trncl_xml_get_reswait() failed. (ret=%d)", rc);
        return fail(pcn, TRANS_RES_STAT_FAIL_UNKOWN, TRNCL_RET_FAIL_UNKOWN);
    }
    int code = 0;
    if (area.logcflg == TRANS_FLAG_ON) {
        if (req.coltype[0] == '\0') {
            TRNCLLOG(1, "invalid parameter. (host=%s coltype=%s)", pcn->cnhost, req.coltype);
            return fail(pcn, TRANS_RES_STAT_FAIL_INSTRUCTMSG, TRNCL_RET_FAIL_PARAMETER);
        }
        if (req.syslogrotatenum < 0 || req.syslogrotatenum > 99) {
            TRNCLLOG(1, "invalid parameter. (host=%s syslogrotate=%d)", pcn->cnhost,
                     req.syslogrotatenum);
            return fail(pcn, TRANS_RES_STAT_FAIL_INSTRUCTMSG, TRNCL_RET_FAIL_PARAMETER);
        }
        code = TRANS_REQ_GET_LOG_ARSIZE;
    } else if (area.logcflg == TRANS_FLAG_OFF) {
        code = TRANS_REQ_GET_ARSIZE;
    } else {
        TRNCLLOG(1, "invalid parameter. (host=%s logflg=%d)", pcn->cnhost, area.logcflg);
        return fail(pcn, TRANS_RES_STAT_FAIL_INSTRUCTMSG, TRNCL_RET_FAIL_PARAMETER);
    }
    TrnclRequest rq{};
    rq.op = "getcollectsize";
    rq.code = code;
    rq.seq = 1;
    rq.allsize = sizeof req;
    rq.size = sizeof req;
    rq.payload = &req;
    rq.paylen = sizeof req;
    rq.wait = wait;
    rq.testcancel = true;
    rq.thread_fail_status = TRANS_RES_STAT_FAIL_COMUNICATION;
    rq.thread_fail_ret = TRNCL_RET_FAIL_COMUNICATION;
    rq.min_reply = sizeof(int32_t);
    if (int rc = trncl_op_request(pcn, rq); rc != 0) return rc;
    trncl_set_progress(pcn, 90.0);

    // The name is taken only as far as the reply carries it.
    const TRANS_PACKET_HEADER_INFO* res = trncl_op_reply(pcn);
    const unsigned char* data = trncl_op_reply_data(pcn);
    TRANS_RES_ARSIZE_INFO out{};
    std::memcpy(&out.arsize, data, sizeof out.arsize);
    size_t namelen = res->size - sizeof out.arsize;
    if (namelen > sizeof out.arname - 1) namelen = sizeof out.arname - 1;
    std::memcpy(out.arname, data + sizeof out.arsize, namelen);
    out.arname[namelen] = '\0';
    area.res = out;

    unsigned int total = 0;
    unsigned int freekb = 0;
    if (int rc = trncl_get_freespace(area.dpath, &total, &freekb); rc != 0) {
        TRNCLLOG(2, "trncl_get_freespace() failed. (ret=%d host=%s path=%s)", rc, pcn->cnhost,
                 area.dpath);
        return 0;
    }
    TRNCLLOG(4, "disk info. (host=%s path=%s total=%u free=%u)", pcn->cnhost, area.dpath, total,
             freekb);
    const unsigned int kb = static_cast<unsigned int>(out.arsize) / 1024;
    if (kb == 0 ? freekb < 2 : kb >= freekb) {
        TRNCLLOG(1, "not freespace. (host=%s arsize=%d)", pcn->cnhost, out.arsize);
        return fail(pcn, TRANS_RES_STAT_FAIL_NOFREESPACE, TRNCL_RET_FAIL_SERVER);
    }
    return 0;
}

// Unpacks path into the directory it lies in.
int unarchive(PTRNCL_CONNECTION_INFO pcn, const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        TRNCLLOG(1, "invalid archive path. (path=%s)", path.c_str());
        return fail(pcn, TRANS_RES_STAT_FAIL_UNKOWN, TRNCL_RET_FAIL_UNKOWN);
    }
    const std::string file = trncl_abspath(path);
    const std::string dir = trncl_abspath(path.substr(0, slash + 1));
    std::string cmd;
    cs::ChildResult r = trncl_run_tool("tar", {"-zxf", file, "-C", dir}, -1, &cmd);
    TRNCLLOG(4, "unarchive commandline. (%s)", cmd.c_str());
    if (r.end == cs::ChildEnd::exited && r.value != 0) {
        TRNCLLOG(1, "unarchive failed. (cmd=%s ret=%d)", cmd.c_str(), r.value);
        return fail(pcn, TRANS_RES_STAT_FAIL_UNKOWN, TRNCL_RET_FAIL_UNKOWN);
    }
    if (r.end != cs::ChildEnd::exited) {
        TRNCLLOG(1, "unarchive failed. (cmd=%s)", cmd.c_str());
        return fail(pcn, TRANS_RES_STAT_FAIL_FCTRL, TRNCL_RET_FAIL_UNKOWN);
    }
    return 0;
}

int collectfile(PTRNCL_CONNECTION_INFO pcn) {
    TRNCL_COLLECT_INFO& area = pcn->datainfo.collect;
    trncl_set_progress(pcn, 0.0);
    const std::string path(area.fpath, strnlen(area.fpath, sizeof area.fpath));
    struct stat st {};
    if (path.empty() || (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))) {
        TRNCLLOG(1, "invalid parameter. (path=%s)", path.c_str());
        return fail(pcn, TRANS_RES_STAT_FAIL_INSTRUCTMSG, TRNCL_RET_FAIL_PARAMETER);
    }
    TRANS_REQ_COLLECT_INFO req{};
    cs::copy_field(req.id, area.req.id);
    int wait = 0;
    if (int rc = trncl_xml_get_reswait("scr", req.id, &wait); rc != 0) {
        TRNCLLOG(1, "trncl_xml_get_reswait() failed. (host=%s ret=%d)", pcn->cnhost, rc);
        return fail(pcn, TRANS_RES_STAT_FAIL_UNKOWN, TRNCL_RET_FAIL_UNKOWN);
    }
    FILE* fp = std::fopen(path.c_str(), "w+");
    if (fp == nullptr) {
        TRNCLLOG(1, "fopen() failed. (host=%s path=%s errno=%d)", pcn->cnhost, path.c_str(), errno);
        return fail(pcn, TRANS_RES_STAT_FAIL_IO, TRNCL_RET_FAIL_UNKOWN);
    }
    ArchiveFile file(fp, path);

    TrnclRequest rq{};
    rq.op = "collectfile";
    rq.allsize = sizeof req;
    rq.size = sizeof req;
    rq.payload = &req;
    rq.paylen = sizeof req;
    rq.wait = wait;
    rq.testcancel = true;
    rq.thread_fail_status = TRANS_RES_STAT_FAIL_COMUNICATION;
    rq.thread_fail_ret = TRNCL_RET_FAIL_COMUNICATION;
    rq.accept_notdata = true;
    rq.reuse_packet = true;  // one request packet serves every chunk

    double per_percent = 1.0;
    unsigned long long received = 0;
    for (int n = 1;; ++n) {
        std::free(pcn->tdinfo.comm.pres);
        pcn->tdinfo.comm.pres = nullptr;
        trncl_op_testcancel();
        rq.code = n == 1 ? TRANS_REQ_COLLECT : TRANS_REQ_COLLECT_NEXT;
        rq.seq = n;
        if (int rc = trncl_op_request(pcn, rq); rc != 0) return rc;
        const TRANS_PACKET_HEADER_INFO* res = trncl_op_reply(pcn);
        if (res->status == TRANS_RES_STAT_SUCCESS_NOTDATA) {
            pcn->status = 0;
            break;
        }
        // The receiver allocated exactly size payload bytes: never more is written.
        if (res->size > 0 &&
            std::fwrite(trncl_op_reply_data(pcn), 1, res->size, file.get()) != res->size) {
            TRNCLLOG(1, "fwrite() failed. (path=%s host=%s wsz_sp=%u wsz=%u errno=%d)",
                     path.c_str(), pcn->cnhost, res->size, res->size, errno);
            return fail(pcn, TRANS_RES_STAT_FAIL_IO, TRNCL_RET_FAIL_UNKOWN);
        }
        if (n == 1) {
            // Bytes per percent; an archive under 90 bytes still counts at least 1.
            const long d = static_cast<long>(res->allsize / (90.0 - trncl_get_progress(pcn)));
            per_percent = d < 1 ? 1.0 : static_cast<double>(d);
        }
        trncl_add_progress(pcn, res->size / per_percent);
        received += res->size;
        if (received >= res->allsize) break;
        if (res->size == 0) {
            // A node that sends nothing before the end would keep this loop going forever.
            TRNCLLOG(1, "no data. (host=%s seq=%d recv=%llu all=%u)", pcn->cnhost, n, received,
                     res->allsize);
            return fail(pcn, TRANS_RES_STAT_FAIL_UNKOWN, TRNCL_RET_FAIL_UNKOWN);
        }
    }
    if (!file.close()) {
        TRNCLLOG(1, "fclose() failed. (path=%s host=%s errno=%d)", path.c_str(), pcn->cnhost,
                 errno);
        return fail(pcn, TRANS_RES_STAT_FAIL_IO, TRNCL_RET_FAIL_UNKOWN);
    }
    trncl_set_progress(pcn, 95.0);
    if (area.unzipflg != TRANS_FLAG_ON) {
        file.keep();
        return 0;
    }
    TRNCLLOG(4, "need unarchive. (val=%d)", area.unzipflg);
    int ret = unarchive(pcn, path);
    file.keep();
    TRNCLLOG(8, "unlink archive. (path=%s)", path.c_str());
    if (unlink(path.c_str()) != 0) {
        TRNCLLOG(1, "unlink() failed. (path=%s errno=%d)", path.c_str(), errno);
        if (ret == 0) ret = fail(pcn, TRANS_RES_STAT_FAIL_IO, TRNCL_RET_FAIL_UNKOWN);
    }
    return ret;
}

// A transfer worker: the final progress, then its thread id released as the last step.
int transfer(void* phdl, const char* func, void (*cleanup)(void*),
             int (*body)(PTRNCL_CONNECTION_INFO)) {
    if (int rc = trncl_op_check(phdl, func); rc != 0) return rc;
    auto* pcn = static_cast<PTRNCL_CONNECTION_INFO>(phdl);
    int ret = trncl_op_run(phdl, func, cleanup, body);
    trncl_set_progress(pcn, ret == 0 ? 100.0 : -1.0);
    trncl_release_optid(pcn);
    return ret;
}

}  // namespace

int trncl_transfer(void* phdl, const char* func, void (*cleanup)(void*),
                   int (*body)(PTRNCL_CONNECTION_INFO)) {
    return transfer(phdl, func, cleanup, body);
}

int trncl_getcollectsize_sync(void* phdl) {
    return transfer(phdl, __func__, trncl_op_transfer_cleanup, getcollectsize);
}
int trncl_getcollectsize(void* phdl) {
    return trncl_op_background(phdl, "getcollectsize", trncl_op_thread<trncl_getcollectsize_sync>);
}
int trncl_multi_getcollectsize_sync(void* phdl) {
    return trncl_op_multi(phdl, "getcollectsize", trncl_op_thread<trncl_getcollectsize_sync>,
                          TrnclMulti::transfer);
}
int trncl_multi_getcollectsize(void* phdl) {
    return trncl_op_multi_background(phdl, "getcollectsize",
                                     trncl_op_thread<trncl_getcollectsize_sync>);
}

int trncl_collectfile_sync(void* phdl) {
    return transfer(phdl, __func__, trncl_op_transfer_cleanup, collectfile);
}
int trncl_collectfile(void* phdl) {
    return trncl_op_background(phdl, "collectfile", trncl_op_thread<trncl_collectfile_sync>);
}
int trncl_multi_collectfile_sync(void* phdl) {
    return trncl_op_multi(phdl, "collectfile", trncl_op_thread<trncl_collectfile_sync>,
                          TrnclMulti::transfer);
}
int trncl_multi_collectfile(void* phdl) {
    return trncl_op_multi_background(phdl, "collectfile", trncl_op_thread<trncl_collectfile_sync>);
}
