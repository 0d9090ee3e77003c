// Test probe: opens a log handle and writes a trace line or an event, as a daemon would.
//   moxlogsend [-t type] [-l level] [-e eventid] [-n count] [-i] text [value...]
// A line is written at -l (default 4) with the text (with -i followed by the line's number
// from 0, for checking order); with -e, event eventid is written and
// the values fill the catalogue text (a value "i:N" is passed as the integer N).
// Exits with the result of log_init or of the last log_write.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "moxlog.h"

namespace {

struct Arg {
    bool integer;
    long number;
    const char* text;
};

// Events take up to four values, each a text or an integer.
int write_event(LOGLIB_OBJ* h, int id, const std::vector<Arg>& a) {
    auto v = [&](size_t i) -> Arg { return i < a.size() ? a[i] : Arg{false, 0, ""}; };
    auto call = [&](auto... xs) {
        return log_write(h, MOXLOG_LEVEL_EVENT, id, __FILE__, __LINE__, __func__, nullptr, xs...);
    };
    const Arg a0 = v(0), a1 = v(1);
    if (a0.integer && a1.integer) return call(int(a0.number), int(a1.number));
    if (a0.integer) return call(int(a0.number), a1.text);
    if (a1.integer) return call(a0.text, int(a1.number));
    return call(a0.text, a1.text, v(2).text, v(3).text);
}

}  // namespace

int main(int argc, char** argv) {
    const char* type = "logprobe";
    int level = 4, eventid = -1, count = 1;
    bool numbered = false;
    int opt;
    while ((opt = getopt(argc, argv, "t:l:e:n:i")) != -1) {
        switch (opt) {
            case 't':
                type = optarg;
                break;
            case 'l':
                level = std::atoi(optarg);
                break;
            case 'e':
                eventid = std::atoi(optarg);
                break;
            case 'n':
                count = std::atoi(optarg);
                break;
            case 'i':
                numbered = true;
                break;
            default:
                std::fprintf(stderr,
                             "usage: moxlogsend [-t type] [-l level] [-e id] [-n count] [-i] "
                             "text [value...]\n");
                return 64;
        }
    }
    LOGLIB_OBJ* h = nullptr;
    int rc = log_init(type, &h, 0, 0, nullptr);
    if (rc != 0 || !h) {
        std::fprintf(stderr, "log_init(%s): %d\n", type, rc);
        return rc ? rc : 1;
    }
    std::vector<Arg> values;
    for (int i = optind + (eventid < 0 ? 1 : 0); i < argc; ++i) {
        if (std::strncmp(argv[i], "i:", 2) == 0)
            values.push_back({true, std::strtol(argv[i] + 2, nullptr, 0), argv[i]});
        else
            values.push_back({false, 0, argv[i]});
    }
    const char* text = optind < argc ? argv[optind] : "";
    for (int i = 0; i < count; ++i) {
        if (eventid >= 0)
            rc = write_event(h, eventid, values);
        else if (numbered)
            rc = log_write(h, level, 0, __FILE__, __LINE__, __func__, "%s %d", text, i);
        else
            rc = log_write(h, level, 0, __FILE__, __LINE__, __func__, "%s", text);
    }
    if (rc != 0) std::fprintf(stderr, "log_write: %d\n", rc);
    log_term(h);
    return rc;
}
