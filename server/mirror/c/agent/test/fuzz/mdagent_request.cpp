// What a requester can send the mirror agent, and what an agent can answer a requester.
// First byte even: the bytes are one connection to the agent (reading, resynchronising on
// the mark, the gate against real mirror segments, the handler, the answer); the stream
// then ends. First byte odd: the bytes are an answer read as result header and record, by
// the record's field table (the byte picks the record), within what arrived; with the
// second bit set as well, an older agent's answer widened to the current record first.
#include <signal.h>
#include <unistd.h>

#include <vector>

#include "agt_conn.h"
#include "fuzz_support.h"
#include "mdfunc_segments.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    signal(SIGPIPE, SIG_IGN);
    mdsegments::publish_mirrors({{.alias = "md1", .nmppath = "/dev/NMP1"},
                                 {.alias = "hd1", .type = HD_TYPE, .nmppath = "/dev/NMP2"}});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::span<const uint8_t> in(data, size);
    const uint8_t pick = fuzz::take_byte(in);
    if ((pick & 1) == 0) {
        fuzz::SocketFeed feed(in);
        if (!feed.ok()) return 0;
        agt::ServeSettings settings;
        settings.server_timeout_s = 1;
        // The connection owns and closes its descriptor; the feed keeps its own.
        agt::serve_connection(dup(feed.sock()), settings);
        feed.drain();
        return 0;
    }
    if ((pick & 2) != 0) {
        std::vector<uint8_t> answer(in.begin(), in.end());
        static constexpr int kWidened[] = {50, 37, 57};
        agt::widen_old_result(kWidened[(pick >> 2) % 3], answer);
        return 0;
    }
    const auto records = agt::records();
    const agt::RecordSpec& spec = records[(pick >> 1) % records.size()];
    std::vector<uint8_t> answer(in.begin(), in.end());
    agt::convert(spec, answer, agt::Dir::ntoh);
    agt::convert(spec, answer, agt::Dir::hton);
    if (!std::equal(answer.begin(), answer.end(), in.begin())) __builtin_trap();
    return 0;
}
