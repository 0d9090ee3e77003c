// The disk heartbeat's worker of one transfer: started per cycle, waited for up to the
// cycle's limit, joined when it ended in time and otherwise left behind (see Transfer).
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <system_error>
#include <thread>

#include "admn_diskhb_io.h"

namespace mdadmn::hb {
namespace {

void run_transfer(Transfer& t) {
    int error = MDADMN_OK;
    t.flag.store(kSeeking);
    // The seek checks the position; the transfer carries it itself, since the descriptor's
    // offset is shared with a worker left behind.
    if (lseek(t.fd.get(), t.start, SEEK_SET) < 0) {
        error = MDADMN_ERR_HB_SEEK;
    } else {
        t.flag.store(kTransferring);
        const ssize_t n =
            t.write ? pwrite(t.fd.get(), t.buf.get(), static_cast<size_t>(t.length), t.start)
                    : pread(t.fd.get(), t.buf.get(), static_cast<size_t>(t.length), t.start);
        if (n != t.length) error = t.write ? MDADMN_ERR_HB_WRITE : MDADMN_ERR_HB_READ;
    }
    {
        const std::lock_guard<std::mutex> lock(t.done_mutex);
        t.error = error;
        t.flag.store(kFinished, std::memory_order_release);
    }
    t.done.notify_all();
}

}  // namespace

// Runs the transfer on a worker and waits up to `limit` seconds in polls of 100 ms; a poll
// ends early when the transfer ends and counts as a whole one. A worker still running from
// an earlier cycle is waited on instead of starting another.
Outcome run_worker(std::shared_ptr<Transfer>& pending, const TransferSpec& spec, int limit) {
    Outcome o;
    std::thread worker;
    if (!pending || pending->flag.load(std::memory_order_acquire) == kFinished) {
        if (!pending) {
            auto t = std::make_shared<Transfer>();
            t->fd.reset(fcntl(spec.fd, F_DUPFD_CLOEXEC, 0));
            t->buf = AlignedBuffer(static_cast<size_t>(spec.length), spec.align);
            if (!t->fd || !t->buf) return o;
            pending = std::move(t);
        }
        Transfer& t = *pending;
        t.start = spec.start;
        t.length = spec.length;
        t.write = spec.write;
        t.error = MDADMN_OK;
        t.flag.store(kIdle);
        if (spec.write) std::memcpy(t.buf.get(), spec.buf, static_cast<size_t>(spec.length));
        try {
            worker = std::thread([owned = pending] { run_transfer(*owned); });
        } catch (const std::system_error&) {
            return o;
        }
    }
    o.started = true;
    Transfer& t = *pending;
    int polls = 0;
    bool finished = false;
    {
        std::unique_lock<std::mutex> lock(t.done_mutex);
        const auto ended = [&t] { return t.flag.load(std::memory_order_acquire) == kFinished; };
        while (polls < limit * 10) {
            const bool now = t.done.wait_for(lock, std::chrono::milliseconds(100), ended);
            ++polls;
            if (now) break;
        }
        finished = ended();
        o.error = finished ? t.error : MDADMN_OK;
    }
    o.flag = t.flag.load();
    if (worker.joinable()) {
        if (finished)
            worker.join();
        else
            worker.detach();  // left to the process's exit, see Transfer
    }
    const int elapsed = polls / 10;
    o.ok = elapsed < limit && finished && o.error == MDADMN_OK;
    if (o.ok && !spec.write) std::memcpy(spec.buf, t.buf.get(), static_cast<size_t>(spec.length));
    return o;
}

}  // namespace mdadmn::hb
