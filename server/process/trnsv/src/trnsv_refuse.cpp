// Peers this server does not serve cost neither a worker nor a payload. Their connections
// are classified at accept and handed to one thread that holds them all: it reads each
// one's magic and header (never the payload) as the bytes arrive, answers status 28 with
// the request's reply code, and closes. A connection whose header is not complete within
// two seconds, or is no transaction header, is closed without a word.
//
// A flood of refused connections must not flood the alert view and the peers it is copied
// to: each peer's first refusal files the alert, later ones in the same minute are counted
// and filed as one alert with their count when the minute ends.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cs_fd.h"
#include "cs_text.h"
#include "cs_worker.h"
#include "trnsv.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kHeaderWait = std::chrono::seconds(2);

struct Refuser {
    std::mutex mutex;
    std::vector<std::unique_ptr<TRNSV_REFUSAL>> incoming;
    cs::UniqueFd wake_read, wake_write;
    cs::Worker thread;
    bool stop = false;
};

Refuser grefuser;

constexpr auto kAlertWindow = std::chrono::minutes(1);

struct AlertWindow {
    Clock::time_point opened;
    int more = 0;  // refusals after the one alerted
};

// A window per source and cause: a local user's refusals on loopback are told apart from
// those of an address that is not permitted, and a server's request whose proof failed
// (its key, its time, a replay) from both, so that the alert names what to mend.
struct Cause {
    bool local_user = false;
    std::string proof;  // why the proof failed; empty when the cause is not the proof
    auto operator<=>(const Cause&) const = default;
};

struct RefusalAlerts {
    std::mutex mutex;
    std::map<std::pair<std::string, Cause>, AlertWindow> by_host;
};

RefusalAlerts galerts;

void alert(const char* host, const Cause& cause) {
    if (!cause.proof.empty())
        TRNSVEVENT2(trnsv_ev::request_refused_proof, host, cause.proof.c_str());
    else if (cause.local_user)
        TRNSVEVENT1(trnsv_ev::request_refused_local_user, host);
    else
        TRNSVEVENT1(trnsv_ev::request_refused, host);
}

void alert_counted(const std::string& host, const Cause& cause, int more) {
    const std::string text =
        host + " (" + std::to_string(more) + " more refusals in the last minute)";
    alert(text.c_str(), cause);
}

// Windows whose minute is over: their count is filed, and the alert opens the next minute.
void flush_refusal_alerts(Clock::time_point now) {
    std::vector<std::pair<std::pair<std::string, Cause>, int>> due;
    {
        std::lock_guard lock(galerts.mutex);
        for (auto it = galerts.by_host.begin(); it != galerts.by_host.end();) {
            AlertWindow& w = it->second;
            if (now - w.opened < kAlertWindow) {
                ++it;
            } else if (w.more == 0) {
                it = galerts.by_host.erase(it);
            } else {
                due.emplace_back(it->first, w.more);
                w = {now, 0};
                ++it;
            }
        }
    }
    for (const auto& [source, more] : due) alert_counted(source.first, source.second, more);
}

void end_refusal(TRNSV_REFUSAL& r) {
    if (r.cn.sock >= 0) {
        shutdown(r.cn.sock, SHUT_RDWR);
        close(r.cn.sock);
        r.cn.sock = -1;
    }
    trnsv_conn_release(r.cn.szhost);
}

void refuser_main() {
    std::list<std::unique_ptr<TRNSV_REFUSAL>> held;
    std::vector<pollfd> fds;
    for (;;) {
        flush_refusal_alerts(Clock::now());
        {
            std::lock_guard lock(grefuser.mutex);
            if (grefuser.stop) break;
            for (auto& r : grefuser.incoming) held.push_back(std::move(r));
            grefuser.incoming.clear();
        }
        const auto now = Clock::now();
        for (auto it = held.begin(); it != held.end();) {
            if ((*it)->deadline <= now) {
                TRNSVLOG(8, "refused peer sent no header in time. (sock=%d host=%s)",
                         (*it)->cn.sock, (*it)->cn.szhost);
                end_refusal(**it);
                it = held.erase(it);
            } else {
                ++it;
            }
        }
        fds.assign(1, pollfd{grefuser.wake_read.get(), POLLIN, 0});
        auto next = now + std::chrono::seconds(1);
        for (const auto& r : held) {
            fds.push_back(pollfd{r->cn.sock, POLLIN, 0});
            next = std::min(next, r->deadline);
        }
        const auto wait =
            std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1;
        if (poll(fds.data(), fds.size(), static_cast<int>(wait)) < 0 && errno != EINTR) {
            TRNSVLOG(1, "poll() failed. (errno=%d)", errno);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        if (fds[0].revents != 0) {
            char drain[64];
            while (read(grefuser.wake_read.get(), drain, sizeof drain) > 0) {
            }
        }
        size_t i = 1;
        for (auto it = held.begin(); it != held.end(); ++i) {
            if (fds[i].revents != 0 && trnsv_refusal_step(**it)) {
                end_refusal(**it);
                it = held.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& r : held) end_refusal(*r);
}

}  // namespace

bool trnsv_refusal_step(TRNSV_REFUSAL& r) {
    TRNSV_CONNECT_INFO& cn = r.cn;
    const size_t want = r.got < TRANS_MAGIC_LEN ? TRANS_MAGIC_LEN : trnsv_header_size(cn);
    const ssize_t n = recv(cn.sock, r.raw + r.got, want - r.got, MSG_DONTWAIT);
    if (n == 0) return true;
    if (n < 0) return !(errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
    r.got += static_cast<size_t>(n);
    if (r.got == TRANS_MAGIC_LEN && !trnsv_magic_logged(cn, r.raw)) return true;
    if (r.got < TRANS_MAGIC_LEN || r.got < trnsv_header_size(cn)) return false;
    TRANS_PACKET_HEADER_INFO h{};
    if (trnsv_header_from_raw(cn, r.raw, &h) != 0) return true;
    // A peer outside the cluster learns only that it is not permitted.
    TRNSVLOG(1, "peer not permitted. (sock=%d host=%s req=%d)", cn.sock, cn.szhost, h.ncode);
    trnsv_refusal_alert(cn.szhost, r.local_user);
    trnsv_reply(cn, trnsv_reply_code(h.ncode), 1, TRANS_RES_STAT_FAIL_NOTPERMIT, nullptr, 0);
    return true;
}

void trnsv_refusal_alert(const char* host, bool local_user, const char* proof) {
    const Cause cause{local_user, proof != nullptr ? proof : ""};
    {
        std::lock_guard lock(galerts.mutex);
        auto [it, fresh] = galerts.by_host.try_emplace(std::pair<std::string, Cause>(host, cause),
                                                       AlertWindow{Clock::now(), 0});
        if (!fresh) {
            ++it->second.more;
            return;
        }
    }
    alert(host, cause);
}

void trnsv_refuse_start() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        TRNSVLOG(1, "pipe() failed. (errno=%d)", errno);
        return;
    }
    grefuser.wake_read.reset(fds[0]);
    grefuser.wake_write.reset(fds[1]);
    grefuser.stop = false;
    // Without it refused peers are closed at once instead of answered.
    if (int rc = grefuser.thread.start([](cs::Worker&) { refuser_main(); }); rc != 0)
        TRNSVLOG(1, "pthread_create() failed. (errno=%d)", rc);
}

void trnsv_refuse_stop() {
    if (!grefuser.thread.joinable()) return;
    {
        std::lock_guard lock(grefuser.mutex);
        grefuser.stop = true;
    }
    (void)!write(grefuser.wake_write.get(), "x", 1);
    grefuser.thread.join();
    std::lock_guard lock(grefuser.mutex);
    for (auto& r : grefuser.incoming) end_refusal(*r);
    grefuser.incoming.clear();
}

void trnsv_refuse(int fd, const char* host, bool local_user) {
    auto r = std::make_unique<TRNSV_REFUSAL>();
    r->cn.sock = fd;
    r->local_user = local_user;
    cs::copy_field(r->cn.szhost, host);
    r->deadline = Clock::now() + kHeaderWait;
    if (!grefuser.thread.joinable()) {
        end_refusal(*r);
        return;
    }
    std::lock_guard lock(grefuser.mutex);
    grefuser.incoming.push_back(std::move(r));
    (void)!write(grefuser.wake_write.get(), "x", 1);
}
