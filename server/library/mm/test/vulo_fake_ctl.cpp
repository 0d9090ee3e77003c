// vulo-fake-ctl: feeds libvulo-fake.so through its message queue.
//   vulo-fake-ctl --key KEY send TARGET TEXT [--type N] [--action N] [--final N] [--seq N]
//                 [--target-name NAME] [--count N]
//   vulo-fake-ctl --key KEY status TARGET V_STATUS [--seq N] [--ret N]
//   vulo-fake-ctl --key KEY unstatus TARGET
//   vulo-fake-ctl --key KEY fail reg|unreg|get|stat CODE
//   vulo-fake-ctl --key KEY slow reg|get|stat MS
//   vulo-fake-ctl --key KEY unterminated 0|1
//   vulo-fake-ctl --key KEY clear          every setting back, messages left
//   vulo-fake-ctl --key KEY remove         the queue removed
// "send" prints the CLOCK_REALTIME of its last message in milliseconds.
#include <sys/ipc.h>
#include <sys/msg.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Wire {
    long mtype;
    char text[4096];
};

int usage() {
    std::fprintf(stderr, "usage: vulo-fake-ctl --key KEY COMMAND ARGS...\n");
    return 2;
}

int post(int qid, long type, const std::string& text) {
    Wire w{};
    w.mtype = type;
    if (text.size() >= sizeof w.text) return 2;
    std::memcpy(w.text, text.data(), text.size());
    for (;;) {
        if (msgsnd(qid, &w, text.size(), 0) == 0) return 0;
        if (errno != EINTR) {
            std::perror("msgsnd");
            return 1;
        }
    }
}

std::string join(const std::vector<std::string>& f) {
    std::string out;
    for (std::size_t i = 0; i < f.size(); ++i) {
        if (i > 0) out += '\x1f';
        out += f[i];
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> pos;
    std::string key, type = "1", action = "1", final_action = "0", seq = "0", target_name = "",
                     ret = "0";
    long count = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--key")
            key = next();
        else if (a == "--type")
            type = next();
        else if (a == "--action")
            action = next();
        else if (a == "--final")
            final_action = next();
        else if (a == "--seq")
            seq = next();
        else if (a == "--target-name")
            target_name = next();
        else if (a == "--ret")
            ret = next();
        else if (a == "--count")
            count = std::strtol(next().c_str(), nullptr, 0);
        else
            pos.push_back(a);
    }
    if (key.empty() || pos.empty()) return usage();
    const int qid =
        msgget(static_cast<key_t>(std::strtol(key.c_str(), nullptr, 0)), IPC_CREAT | 0600);
    if (qid < 0) {
        std::perror("msgget");
        return 1;
    }
    const std::string& cmd = pos[0];
    if (cmd == "remove") return msgctl(qid, IPC_RMID, nullptr) == 0 ? 0 : 1;
    if (cmd == "send" && pos.size() >= 3) {
        int rc = 0;
        for (long n = 0; n < count && rc == 0; ++n)
            rc = post(qid, 1, join({seq, type, pos[1], action, final_action, target_name, pos[2]}));
        timespec ts{};
        clock_gettime(CLOCK_REALTIME, &ts);
        std::printf("%lld\n", static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000);
        return rc;
    }
    if (cmd == "status" && pos.size() >= 3)
        return post(qid, 2, join({"status", pos[1], pos[2], seq, ret}));
    if (cmd == "unstatus" && pos.size() >= 2) return post(qid, 2, join({"unstatus", pos[1]}));
    if ((cmd == "fail" || cmd == "slow") && pos.size() >= 3)
        return post(qid, 2, join({cmd, pos[1], pos[2]}));
    if (cmd == "unterminated" && pos.size() >= 2) return post(qid, 2, join({cmd, pos[1]}));
    if (cmd == "clear") return post(qid, 2, "clear");
    return usage();
}
