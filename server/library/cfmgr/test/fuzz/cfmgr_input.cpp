// What the configuration manager reads from outside: the first byte picks the reader (the
// text converters over a chunk split taken from the input, the status plug-ins' replies,
// the server report of "moxgetsrvinfo", a new configuration's groups and dependency lists
// read into the dependency graph). Readers stay inside their input and give only what they
// may give.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cfconv.h"
#include "cfmgr_check.h"
#include "cfmgr_graph.h"
#include "cfmgr_status.h"
#include "fuzz_support.h"

namespace {

// Converts text in chunks whose lengths come from `splits`; the output of one put never
// exceeds its bound.
std::string convert(int mode, const std::string& text, std::span<const uint8_t> splits) {
    CfConverter conv(mode);
    std::string out;
    std::vector<unsigned char> buf(2 * (CFCONV_CHUNK + 2));
    size_t at = 0;
    size_t i = 0;
    while (at < text.size()) {
        size_t n = splits.empty() ? CFCONV_CHUNK : 1 + splits[i++ % splits.size()] * 4;
        n = std::min<size_t>({n, text.size() - at, CFCONV_CHUNK});
        const size_t w =
            conv.put(reinterpret_cast<const unsigned char*>(text.data()) + at, n, buf.data());
        if (w > 2 * (n + 2)) __builtin_trap();
        out.append(reinterpret_cast<char*>(buf.data()), w);
        at += n;
    }
    const size_t w = conv.finish(buf.data());
    if (w > 2) __builtin_trap();
    out.append(reinterpret_cast<char*>(buf.data()), w);
    return out;
}

template <typename T>
void check_counted(bool ok, const std::vector<T>& out, size_t size) {
    if (!ok) return;
    if (4 + out.size() * sizeof(T) > size) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::span<const uint8_t> in(data, size);
    const uint8_t pick = fuzz::take_byte(in);
    switch (pick % 5) {
        case 0:
        case 1: {
            // The split lengths, then the text; a character cut by a split is carried, so
            // any split gives the output of one whole put (S2U's CR LF pair apart, whose
            // CR is kept when a split falls between them).
            const size_t nsplit = std::min<size_t>(fuzz::take_byte(in) % 8, in.size());
            const auto splits = in.first(nsplit);
            in = in.subspan(nsplit);
            const std::string text(reinterpret_cast<const char*>(in.data()), in.size());
            const int mode = pick % 5 == 0 ? CFCONV_S2U : CFCONV_U2S;
            const std::string split = convert(mode, text, splits);
            const std::string whole = convert(mode, text, {});
            if (split.size() > 2 * text.size() + 4) __builtin_trap();
            if ((mode == CFCONV_U2S || text.find('\r') == std::string::npos) && split != whole)
                __builtin_trap();
            break;
        }
        case 2: {
            const uint8_t which = fuzz::take_byte(in);
            std::vector<MOXGETGRPST> g;
            std::vector<MOXGETRSCST> r;
            std::vector<MOXGETMONST> m;
            MOXGETSVCST_OUT_PARAM s{};
            switch (which % 4) {
                case 0:
                    check_counted(cf_read_grpstat(in.data(), in.size(), g), g, in.size());
                    break;
                case 1:
                    check_counted(cf_read_rscstat(in.data(), in.size(), r), r, in.size());
                    break;
                case 2:
                    check_counted(cf_read_monstat(in.data(), in.size(), m), m, in.size());
                    break;
                default:
                    if (cf_read_svcstat(in.data(), in.size(), s) && in.size() < sizeof s)
                        __builtin_trap();
            }
            break;
        }
        case 4: {
            // Without a type policy a node that needs default dependencies fails the build;
            // explicit "depend" lists alone are read, linked and checked for cycles.
            static const std::string dir = "/tmp/cfmgr_graph";
            std::filesystem::create_directories(dir + "/cur");
            std::filesystem::create_directories(dir + "/up");
            std::ofstream(dir + "/cur/mox.conf", std::ios::trunc) << "<root/>\n";
            std::ofstream(dir + "/up/mox.conf", std::ios::trunc | std::ios::binary)
                .write(reinterpret_cast<const char*>(in.data()),
                       static_cast<std::streamsize>(in.size()));
            GraphList graphs;
            if (get_graph_list(graphs, dir + "/cur", dir + "/up") == 0) {
                for (const auto& g : graphs) {
                    for (const auto& n : g.adjlist) {
                        if (n.res_type.size() > 31 || n.res_name.size() > 31) __builtin_trap();
                        for (int a : n.arcs) {
                            if (a < 0 || static_cast<size_t>(a) >= g.adjlist.size())
                                __builtin_trap();
                            // Depth grows along every arc: no cycle survived.
                            if (g.adjlist[static_cast<size_t>(a)].depth >= n.depth)
                                __builtin_trap();
                        }
                    }
                }
                (void)do_nodes_sort(graphs);
            }
            break;
        }
        default: {
            const std::string_view text(reinterpret_cast<const char*>(in.data()), in.size());
            CF_HOST_INFO host;
            if (analyzebuf(text, host) == 0) {
                if (host.name.size() > 255) __builtin_trap();
                size_t lines = 1;
                for (char ch : text) lines += ch == '\n';
                if (host.addrs.size() + 2 > lines) __builtin_trap();
                for (const auto& a : host.addrs)
                    if (a.type != 0 && a.type != 1) __builtin_trap();
            }
        }
    }
    return 0;
}
