// Writes the valid part of the seed corpora with the project's own encoders: API requests
// (make_hdr, api_hton), the control daemon's talk records (its converter), event records (the
// logging library's header and byte order), packed passwords, transaction packets and node lists
// (the client library's packet builder and byte-order table), heartbeat datagrams and frames. The
// malformed cases and the findings are kept beside them in the corpus as they are.
//   build/fuzz/fuzz/fuzz-seeds tests/fuzz/corpus
#include <arpa/inet.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "api.h"
#include "apiconv.h"
#include "asv_internal.h"
#include "comhb_frame.h"
#include "lanhb_packet.h"
#include "log_internal.h"
#include "mirkern_wire.h"
#include "moxmci.h"
#include "pg_driver.h"
#include "sim_proto.h"
#include "trncl_int.h"
#include "xml_parse.h"
#include "xml_tree_file.h"

namespace {

using Bytes = std::vector<uint8_t>;
std::filesystem::path g_root;

void put(const std::string& target, const std::string& name, const Bytes& bytes) {
    std::filesystem::create_directories(g_root / target);
    std::ofstream(g_root / target / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

template <typename T>
void append(Bytes& b, const T& v) {
    const auto* p = reinterpret_cast<const uint8_t*>(&v);
    b.insert(b.end(), p, p + sizeof v);
}

Bytes text(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

// An API request on the wire, then what the callback answers.
Bytes api_request(int32_t code, const Bytes& payload, const Bytes& answer = {}) {
    MOXAPI_HDR h{};
    make_hdr(code, 0, static_cast<int>(payload.size()), &h);
    std::strcpy(h.clsinfo.type, "fuzz");
    api_hton(&h);
    Bytes b;
    append(b, h);
    b.insert(b.end(), payload.begin(), payload.end());
    b.insert(b.end(), answer.begin(), answer.end());
    return b;
}

void api_seeds() {
    Bytes name(256, 0);
    std::memcpy(name.data(), "g1", 2);
    Bytes start = name;
    start.resize(260);
    put("api_message", "grp_start", api_request(MOXAPI_GRP_START, start));
    Bytes names(4 + 2 * sizeof(MOX_NAME), 0);
    names[0] = 2;
    put("api_message", "srv_enum", api_request(MOXAPI_SRV_ENUM, {}, names));
    Bytes lying = names;
    lying[0] = 0xff;
    put("api_message", "srv_enum_lying_count", api_request(MOXAPI_SRV_ENUM, {}, lying));
    Bytes param = name;
    param.resize(264);
    param[256 + 3] = 1;
    put("api_message", "rscparam_get", api_request(MOXAPI_RSCPARAM_GET, param, Bytes(40, 7)));
    put("api_message", "rc_talk", api_request(MOXAPI_RC_TALK, text("talk"), text("back")));
    put("api_message", "srvstat_get", api_request(MOXAPI_SRVSTAT_GET, name, Bytes(600, 1)));
    put("api_message", "rscinfo_get", api_request(MOXAPI_RSCINFO_GET, name, Bytes(1700, 2)));
    Bytes cut = api_request(MOXAPI_GRP_START, start);
    cut.resize(100);
    put("api_message", "cut_payload", cut);

    // Converter seeds: selector byte (index * 2 + direction), then a record.
    const auto all = apiconv::converters();
    for (size_t i = 0; i < all.size(); ++i) {
        const apiconv::Converter& c = all[i];
        const size_t size = (c.head ? c.head->size : 0) + (c.entry ? 2 * c.entry->size : 0);
        Bytes b(1 + size, 0x11);
        b[0] = static_cast<uint8_t>(i * 2 + 1);
        put("apiconv", c.name, b);
        Bytes truncated(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(1 + size / 2));
        put("apiconv", std::string(c.name) + "_cut", truncated);
        if (c.tail == apiconv::Tail::paramnum && c.count_offset + 4 <= size) {
            Bytes lying = b;
            std::memset(lying.data() + 1 + c.count_offset, 0xff, 4);
            put("apiconv", std::string(c.name) + "_lying_count", lying);
        }
    }
    if (const apiconv::Converter* v = apiconv::find_converter("value")) {
        size_t index = static_cast<size_t>(v - all.data());
        for (int32_t next : {-1, 0, 304, 0x7fffffff}) {
            Bytes b(1 + 608, 0);
            b[0] = static_cast<uint8_t>(index * 2 + 1);
            uint32_t type = htonl(MOX_VALUE_TYPE_ONOFF);
            uint32_t off = htonl(static_cast<uint32_t>(next));
            std::memcpy(b.data() + 1 + offsetof(MOX_VALUE, type), &type, 4);
            std::memcpy(b.data() + 1 + offsetof(MOX_VALUE, offset), &off, 4);
            put("apiconv", "value_chain_" + std::to_string(next), b);
        }
    }
}

Bytes event_bytes(EVENTC_LOG_INFO rec) {
    log_conv_byteorder(&rec, 0);
    Bytes b;
    append(b, rec);
    return b;
}

void event_seeds() {
    EVENTC_LOG_INFO line{};
    log_fill_header(&line, EVENTC_REQ_LOCAL, "rc");
    line.destinfo.local.loglevel = 4;
    std::strcpy(line.destinfo.local.msg, "line\n");
    put("event_record", "local", event_bytes(line));
    EVENTC_LOG_INFO init{};
    log_fill_header(&init, EVENTC_REQ_INITIALIZE, "rc");
    init.destinfo.init.loglevel = 4;
    init.destinfo.init.logsize = 1000;
    std::strcpy(init.destinfo.init.dirpath, "log/../../x");
    put("event_record", "init_dotdot", event_bytes(init));
    for (const char* cmdtype : {"altexec", "pager", "down", "../../x"}) {
        EVENTC_LOG_INFO alert{};
        log_fill_header(&alert, EVENTC_REQ_ALERT, "rc");
        std::strcpy(alert.destinfo.alert.cmdtype, cmdtype);
        alert.destinfo.alert.eventid = 12;
        alert.destinfo.alert.loglevel = 1;
        std::strcpy(alert.destinfo.alert.msg, "logger 'disk a full' done");
        put("event_record", std::string("alert_") + (cmdtype[0] == '.' ? "climb" : cmdtype),
            event_bytes(alert));
    }
    EVENTC_LOG_INFO term{};
    log_fill_header(&term, EVENTC_REQ_TERMINATE, "..");
    put("event_record", "terminate_dotdot", event_bytes(term));
}

void mci_seeds() {
    char packed[600];
    for (const char* pwd : {"admin", "", "a much longer password with blanks and \x7f\x80"}) {
        uint32_t size = sizeof packed;
        int32_t len = 0;
        if (mci_pack_pwd(pwd, packed, &size, &len) != 0) continue;
        Bytes b{0};
        const Bytes t = text(packed);
        b.insert(b.end(), t.begin(), t.end());
        put("mci", "packed_" + std::to_string(std::strlen(pwd)), b);
    }
    // The corrupted texts the unit tests refuse, made from a good one.
    uint32_t size = sizeof packed;
    int32_t len = 0;
    if (mci_pack_pwd("password", packed, &size, &len) == 0) {
        const std::string good = packed;
        const std::pair<const char*, std::string> bad[] = {
            {"too_long", std::string(527, '0')},
            {"header_cut", good.substr(0, 7)},
            {"half_group", good.substr(0, 20)},
            {"odd_length", good + "0"},
            {"non_hex", "8z" + good.substr(2)},
            {"sign_in_body", good.substr(0, 8) + "-" + good.substr(9)},
            {"length_beyond_groups", std::string(good).replace(4, 4, "0009")},
            {"row_16", std::string(good).replace(2, 2, "10")},
        };
        for (const auto& [name, t] : bad) {
            Bytes b{0};
            b.insert(b.end(), t.begin(), t.end());
            put("mci", std::string("bad_") + name, b);
        }
    }
    Bytes table{1};
    const Bytes rows = text(
        "1234 2341,3412 4123 1234 2341 3412 4123 1234 2341 3412 4123 "
        "1234 2341 3412 4123");
    table.insert(table.end(), rows.begin(), rows.end());
    put("mci", "table", table);
    Bytes rotate{2};
    const Bytes r = text("13,3,5,2,7");
    rotate.insert(rotate.end(), r.begin(), r.end());
    put("mci", "rotate", rotate);
}

Bytes trans_header(int code, uint32_t size, int conv, bool ex = false) {
    TRANS_PACKET_HEADER_INFO h;
    if (ex)
        trncl_make_packet_ex(&h, code, 1, 0, size, size);
    else
        trncl_make_packet(&h, code, 1, 0, size, size);
    trncl_conv_byteorder(&h, conv);
    Bytes b;
    append(b, h);
    return b;
}

Bytes node_list() {
    TRANS_RES_NODE_INFO head{2, 0};
    trncl_conv_byteorder(&head, TRNCL_CONV_INFO_NODE);
    Bytes b;
    append(b, head);
    for (int n = 0; n < 2; ++n) {
        TRANS_NODE_INFO node{};
        std::snprintf(node.szhost, sizeof node.szhost, "server%d", n + 1);
        node.npriority = n;
        node.nsize = (n + 1) * static_cast<int32_t>(sizeof(TRANS_NODE_LAN_INFO));
        trncl_conv_byteorder(&node, TRNCL_CONV_NODEINFO);
        append(b, node);
        for (int k = 0; k <= n; ++k) {
            TRANS_NODE_LAN_INFO lan{};
            lan.npriority = k;
            std::snprintf(lan.szip, sizeof lan.szip, "198.18.%d.%d", k, n + 1);
            trncl_conv_byteorder(&lan, TRNCL_CONV_LAN_NODEINFO);
            append(b, lan);
        }
    }
    return b;
}

void trans_seeds() {
    std::strcpy(gtrnclpol.version, "1.0");
    // Client side: replies (selector 0: stream; odd selectors: node list and capacity).
    const Bytes list = node_list();
    Bytes reply{0};
    Bytes h = trans_header(TRANS_RES_GET_NODELIST, static_cast<uint32_t>(list.size()),
                           TRNCL_CONV_RES_HEAD);
    reply.insert(reply.end(), h.begin(), h.end());
    reply.insert(reply.end(), list.begin(), list.end());
    put("trncl_reply", "nodelist_reply", reply);
    Bytes cut = reply;
    cut.resize(cut.size() - 10);
    put("trncl_reply", "nodelist_reply_cut", cut);
    Bytes big{0};
    h = trans_header(TRANS_RES_GET_NODELIST, 500001, TRNCL_CONV_RES_HEAD);
    big.insert(big.end(), h.begin(), h.end());
    put("trncl_reply", "size_over_limit", big);
    Bytes plain{0x3f};  // capacity 31 * 64 bytes
    plain.insert(plain.end(), list.begin(), list.end());
    put("trncl_reply", "nodelist", plain);
    Bytes small{0x03};
    small.insert(small.end(), list.begin(), list.end());
    put("trncl_reply", "nodelist_small_buffer", small);

    // Replies inside operations (selector 0 archive size, 1 plug-in, 2 plug-in run).
    auto op_reply = [](uint8_t pick, int code, Bytes payload) {
        if (payload.size() >= 8) trncl_conv_byteorder(payload.data(), code);
        Bytes b{pick};
        Bytes h = trans_header(code, static_cast<uint32_t>(payload.size()), TRNCL_CONV_RES_HEAD);
        b.insert(b.end(), h.begin(), h.end());
        b.insert(b.end(), payload.begin(), payload.end());
        return b;
    };
    Bytes arsize{0, 0, 0x03, 0x84};
    const Bytes arname = text("log.tar.gz");
    arsize.insert(arsize.end(), arname.begin(), arname.end());
    put("trncl_operation", "arsize", op_reply(0, TRANS_RES_GET_ARSIZE, arsize));
    put("trncl_operation", "arsize_short", op_reply(0, TRANS_RES_GET_ARSIZE, Bytes{0, 1}));
    TRANS_RES_GET_PARAM_INFO out{3, 4};
    Bytes p;
    append(p, out);
    p.insert(p.end(), {9, 8, 7, 6});
    put("trncl_operation", "getparam", op_reply(1, TRANS_RES_GET_PARAM, p));
    put("trncl_operation", "execparam", op_reply(2, TRANS_RES_EXEC_PARAM, p));
    Bytes past = p;
    past[7] = 100;  // output size past the data
    put("trncl_operation", "getparam_size_past_data", op_reply(1, TRANS_RES_GET_PARAM, past));

    // Server side: requests one after another on one connection.
    auto request = [](int code, const Bytes& payload, bool ex = false) {
        Bytes b =
            trans_header(code, static_cast<uint32_t>(payload.size()), TRNCL_CONV_REQ_HEAD, ex);
        b.insert(b.end(), payload.begin(), payload.end());
        return b;
    };
    Bytes session = request(TRANS_REQ_INITIALIZE, {});
    for (Bytes r : {request(TRANS_REQ_GET_NODENUM, {}), request(TRANS_REQ_GET_NODELIST, {}),
                    request(TRANS_REQ_GET_NODELIST_NEXT, {}), request(TRANS_REQ_TERMINATE, {})})
        session.insert(session.end(), r.begin(), r.end());
    put("trnsv_request", "nodelist_session", session);
    TRANS_REQ_EXECCMD_INFO exec{};
    std::strcpy(exec.id, "fuzzcmd");
    Bytes e;
    append(e, exec);
    put("trnsv_request", "exec", request(TRANS_REQ_EXEC_COMMAND, e, true));
    TRANS_REQ_GET_PARAM_INFO get{};
    std::strcpy(get.type, "moxgetsvcstat");
    get.size = 4;
    trncl_conv_byteorder(&get, TRANS_REQ_GET_PARAM);
    Bytes g;
    append(g, get);
    g.insert(g.end(), {1, 2, 3, 4});
    put("trnsv_request", "getparam", request(TRANS_REQ_GET_PARAM, g));
    TRANS_REQ_EXEC_PARAM_INFO ex{};
    std::strcpy(ex.type, "moxexecclear");
    ex.size = sizeof(MOXEXEC_EXNOTICE_IN_PARAM);
    trncl_conv_byteorder(&ex, TRANS_REQ_EXEC_PARAM);
    Bytes x;
    append(x, ex);
    MOXEXEC_EXNOTICE_IN_PARAM notice{};
    std::strcpy(notice.monname, "mrw1");
    append(x, notice);
    put("trnsv_request", "execparam_clear", request(TRANS_REQ_EXEC_PARAM, x));
    Bytes lying = x;
    lying[36] = 0x7f;  // the size field claims far more than follows
    put("trnsv_request", "execparam_lying_size", request(TRANS_REQ_EXEC_PARAM, lying));
    put("trnsv_request", "svraction", request(TRANS_REQ_GET_SVRACTION, {}));

    // The Windows peer's header: same integers after its longer texts.
    TRANS_PACKET_HEADER_INFO l;
    trncl_make_packet(&l, TRANS_REQ_INITIALIZE_CHK_W, 1, 0, 0, 0);
    TRANS_PACKET_HEADER_INFO_W w{};
    std::memcpy(w.magicwd, TRANS_MAGIC_W, sizeof TRANS_MAGIC_W);
    std::memcpy(w.version, "1.0", 3);
    w.ncode = static_cast<int32_t>(htonl(static_cast<uint32_t>(l.ncode)));
    w.seq = static_cast<int32_t>(htonl(1));
    Bytes win;
    append(win, w);
    put("trnsv_request", "windows_init_chk", win);

    // A refused peer: only the header counts, whatever it claims to follow.
    put("trnsv_refusal", "exec_ex", request(TRANS_REQ_EXEC_COMMAND, e, true));
    put("trnsv_refusal", "windows_init_chk", win);
    Bytes huge =
        trans_header(TRANS_REQ_EXEC_COMMAND, TRANS_MAX_PAYLOAD, TRNCL_CONV_REQ_HEAD, false);
    huge.push_back('x');
    put("trnsv_refusal", "claims_largest_payload", huge);
    Bytes eighth = request(TRANS_REQ_INITIALIZE, {}, true);
    eighth[7] = 'X';  // the server reads seven characters of the magic
    put("trnsv_refusal", "eighth_magic_byte", eighth);
}

void heartbeat_seeds() {
    for (int maxnode : {1, 4}) {
        Bytes b(lanhb_packet_len(maxnode) + 1 + 16 + 12, 0);
        std::span<uint8_t> packet(b.data() + 1, lanhb_packet_len(maxnode));
        b[0] = static_cast<uint8_t>(maxnode);
        lanhb_packet_init(packet, maxnode > 1, "X", "1.0", 0, maxnode);
        lanhb_packet_set_entry(packet, 0, 0, 1);
        lanhb_packet_set_rsc(packet, 1, 1);
        lanhb_packet_set_time(packet, 1234);
        const uint8_t source[4] = {198, 18, 0, 1};
        std::memcpy(b.data() + 1 + packet.size(), source, 4);
        std::memcpy(b.data() + 1 + packet.size() + 16, "198.18.0.1", 10);
        put("lanhb_datagram", maxnode > 1 ? "down_4" : "alive_1", b);
    }
    for (bool down : {false, true}) {
        const comhb_frame f = comhb_make_frame(COMHB_DEFAULT_PASSWORD, down);
        Bytes b = text("noise");
        b.insert(b.end(), f.begin(), f.end());
        b.insert(b.end(), f.begin(), f.begin() + 3);
        put("comhb_frame", down ? "down" : "alive", b);
    }
}

void ping_seeds() {
    // Selector (socket kind + 3 * source), last sequence sent (two bytes), datagram.
    Bytes echo{0, 0x12, 0x34, 0, 1};
    echo.resize(echo.size() + 56, 0x5a);
    Bytes raw{0, 0, 1, 0x45};
    raw.resize(raw.size() + 19, 0);
    raw.insert(raw.end(), echo.begin() + 3, echo.end());
    put("ping_reply", "raw_v4_reply", raw);
    Bytes dgram{1, 0, 1};
    dgram.insert(dgram.end(), echo.begin() + 3, echo.end());
    put("ping_reply", "dgram_v4_reply", dgram);
    Bytes v6{2 + 3 * 2, 0, 1, 129, 0, 0, 0, 0x12, 0x34, 0, 1};
    put("ping_reply", "v6_reply", v6);
    Bytes short_ihl{0, 0, 1, 0x41, 0, 0, 0, 0, 0, 0, 0};
    put("ping_reply", "raw_short_ihl", short_ihl);
}

// A talk request in host order made ready for the wire by the daemon's own converter.
Bytes talk_request(int code, size_t size, const std::string& name = "", size_t at = 4) {
    Bytes b(size, 0);
    std::memcpy(b.data() + at, name.data(), std::min(name.size(), size - at));
    rc_api_convert_rctalk_idata(code, b.data(), 1);
    const uint32_t wire = htonl(static_cast<uint32_t>(code));
    std::memcpy(b.data(), &wire, 4);
    return b;
}

// A talk reply in host order turned into network order by the same converter.
Bytes talk_reply(int code, Bytes host) {
    Bytes b{1, static_cast<uint8_t>(code)};
    rc_api_convert_rctalk_odata(code, host.data(), static_cast<int>(host.size()), 1);
    b.insert(b.end(), host.begin(), host.end());
    return b;
}

void rc_seeds() {
    // rc_talk: mode byte (0 request, 2 request without reply, 1 reply), then the record.
    for (int code = 0; code < RC_TALK_NUM; ++code) {
        const size_t size = static_cast<size_t>(rc_api_talkctl_callbacks[code].idatasize);
        Bytes b{0};
        const Bytes rec = talk_request(code, size, size >= 36 ? "g1" : "");
        b.insert(b.end(), rec.begin(), rec.end());
        put("rc_talk", "request_" + std::to_string(code), b);
    }
    Bytes no_nul{0};
    const Bytes unterminated = talk_request(RC_TALK_GET_GRP_FLG, 36, std::string(32, 'g'));
    no_nul.insert(no_nul.end(), unterminated.begin(), unterminated.end());
    put("rc_talk", "name_without_nul", no_nul);
    Bytes no_reply{2};
    const Bytes stat = talk_request(RC_TALK_GET_GRP_STAT, 36, "g1");
    no_reply.insert(no_reply.end(), stat.begin(), stat.end());
    put("rc_talk", "reply_without_place", no_reply);
    Bytes shm2(4 + 2 * sizeof(RC_TALKDAT_GRPFLG), 0);
    shm2[0] = 2;
    std::memcpy(shm2.data() + 4, "g1", 2);
    put("rc_talk", "reply_shm2", talk_reply(RC_TALK_GET_SHM2, shm2));
    Bytes lying = talk_reply(RC_TALK_GET_SHM3, Bytes(4 + sizeof(RC_TALKDAT_RSCSRV), 0));
    lying[2] = 0xff;
    put("rc_talk", "reply_shm3_lying_count", lying);
    Bytes osm(4 + 432, 0);
    osm[0] = 1;
    put("rc_talk", "reply_shmosm", talk_reply(RC_TALK_GET_SHMOSM, osm));
    put("rc_talk", "reply_rsc_data", talk_reply(RC_TALK_GET_RSC_DATA, Bytes(40, 0x3f)));
    put("rc_talk", "reply_srv_flg", talk_reply(RC_TALK_GET_SRV_FLG, Bytes(16, 1)));

    // rc_request: callback code, then the request.
    auto request = [](uint8_t code, const std::string& name, size_t size) {
        Bytes b{code};
        b.resize(1 + size, 0);
        std::memcpy(b.data() + 1, name.data(), std::min(name.size(), size));
        return b;
    };
    put("rc_request", "enum_srv", request(11, "", 0));
    put("rc_request", "enum_rsc", request(13, "g1", 288));
    put("rc_request", "grp_info", request(19, "g1", 256));
    put("rc_request", "rsc_info", request(20, "r1", 256));
    put("rc_request", "rsc_prop", request(31, "exec@r1", 256));
    put("rc_request", "rsc_params", request(33, "r1", 388));
    put("rc_request", "srv_info_ex", request(35, "s1", 256));
    put("rc_request", "rsccom", request(46, "g1", 544));
    put("rc_request", "name_without_nul", request(19, std::string(256, 'g'), 256));
    Bytes talk = talk_request(RC_TALK_GET_VER_EX, 4);
    talk.insert(talk.begin(), 0);
    put("rc_request", "talk", talk);
}

void xml_seeds() {
    for (const char* path : {"/root/cluster/name", "/root/server@s1/device@0/info", "/root/server",
                             "/root/server@s2/parameters/x", "/root/rc/port"}) {
        for (uint8_t pick : {0, 1, 2, 3}) {
            Bytes b{pick, 52};
            const Bytes t = text(path);
            b.insert(b.end(), t.begin(), t.end());
            std::string name = std::to_string(pick) + std::string(path).substr(5);
            for (char& c : name)
                if (c == '/' || c == '@') c = '_';
            put("xml_path", name, b);
        }
    }
    put("xml_path", "tiny_buffer", Bytes{0, 0, '/', 'r', 'o', 'o', 't'});
    put("xml_document", "config",
        text("<root><cluster><name>c1</name><api><port>29001</port></api></cluster>"
             "<server name=\"s1\"><priority>0</priority><device id=\"0\"><info>198.18.0.1"
             "</info></device></server><server name=\"s2\"><parameters><x>2</x></parameters>"
             "</server><group name=\"g1\"><resource name=\"fip@f1\"/></group></root>\n"));
    put("xml_document", "unterminated", text("<root><cluster><name>c1</name>"));
    put("xml_document", "entity",
        text("<!DOCTYPE r [<!ENTITY e SYSTEM \"file:///etc/passwd\">]>"
             "<root><cluster><name>&e;</name></cluster></root>"));
    put("xml_document", "empty_root", text("<root/>"));

    // A parsed configuration as a bare block (odd first byte) and as the tree file the
    // library keeps for it (even), matching the target's document and look.
    const std::string conf =
        "<root><cluster><name>c1</name></cluster><!-- c --><server name=\"s1\"><device id=\"0\">"
        "<info><![CDATA[198.18.0.1]]></info></device></server><server/><group name=\"g1\">"
        "<resource name=\"fip@f1\"/></group></root>\n";
    char* block = nullptr;
    size_t size = 0;
    if (moxxml_parse_tree(conf.data(), conf.size(), "seed", nullptr, &block, &size) !=
        MOXXML_PARSE_TREE)
        return;
    Bytes bare{1};
    bare.insert(bare.end(), block, block + size);
    put("xml_tree", "block", bare);
    auto tree = xmlstore::Tree::from_bytes(std::string(block, size));
    std::free(block);
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / "fuzz-seeds-tree";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    xmlstore::set_tree_dir(dir);
    xmlstore::write_tree_file("/opt/vek/kestravion/etc/mox.conf", {1, 2, 3, 4, 5, 6}, *tree);
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        std::ifstream in(e.path(), std::ios::binary);
        Bytes file{0};
        file.insert(file.end(), std::istreambuf_iterator<char>(in), {});
        put("xml_tree", "file", file);
    }
    std::filesystem::remove_all(dir);
}

}  // namespace

// Simulator request frames: a header, then the record of a control call.
template <typename T>
Bytes sim_frame(uint32_t op, int32_t minor, uint32_t cmd, int64_t arg, const T* payload) {
    mksim::Header h{mksim::kMagic,
                    op,
                    minor,
                    cmd,
                    arg,
                    0,
                    payload ? static_cast<uint32_t>(sizeof *payload) : 0};
    Bytes b;
    append(b, h);
    if (payload) append(b, *payload);
    return b;
}

void mirkern_seeds() {
    const std::string t = "mirkern_sim_request";
    const uint32_t control = static_cast<uint32_t>(mksim::Op::control);
    PG_DRIVER_NETWORK_INFO net{0, PG_DRIVER_MAGIC, 100, 256, {0, 0, 0, 0, 1, 0}};
    put(t, "network-init", sim_frame(control, 5, MIRKERN_NETWORK_INIT, 0, &net));
    PG_DRIVER_NMP_INIT init{};
    init.magic = PG_DRIVER_MAGIC;
    init.ip_version = 4;
    init.mdc_cnt = 1;
    put(t, "nmp-init", sim_frame(control, 5, MIRKERN_NMP_INIT, 0, &init));
    PG_BITMAP_OPERATE bitmap{0, 0, 1, {}};
    put(t, "bitmap-read", sim_frame(control, 5, MIRKERN_BITMAP_READ, 0, &bitmap));
    PG_DRIVE_PORT_OPERATE port{0, 1, {}};
    put(t, "port-open", sim_frame(control, 5, MIRKERN_OPEN_DRV_PORT, 0, &port));
    PG_DRIVER_NMP_SIZE size{0, 65536, 64};
    put(t, "nmp-size", sim_frame(control, 5, MIRKERN_SET_NMP_SIZE, 0, &size));
    const char name[] = "mirkerninner";
    Bytes proc = sim_frame<char>(static_cast<uint32_t>(mksim::Op::proc), 0, 0, 0, nullptr);
    proc[28] = sizeof name - 1;
    proc.insert(proc.end(), name, name + sizeof name - 1);
    put(t, "proc-inner", proc);
    std::array<uint8_t, 512> sector{};
    put(t, "write-sector", sim_frame(static_cast<uint32_t>(mksim::Op::write), 5, 0, 0, &sector));
}

// Streams on the mirror driver's connections: the first byte picks the connection (0 data,
// 1 ACK2, 2 HB server, 3 HB client); the malformed writes are made by the same encoder.
Bytes wire_head(const head_part& h) {
    Bytes b(MIRKERN_HEAD_PART_SIZE);
    mirkern_head_encode(&h, b.data());
    return b;
}

void wire_word(Bytes& b, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<uint8_t>(v >> shift));
}

Bytes wire_short(uint8_t connection, uint32_t magic, uint32_t cmd) {
    Bytes b{connection};
    wire_word(b, magic);
    wire_word(b, cmd);
    return b;
}

Bytes wire_write(uint16_t vec_cnt, uint16_t vec_idx, const std::vector<uint32_t>& sizes,
                 const std::vector<uint32_t>& offsets, uint32_t data_size) {
    Bytes b = wire_short(0, MIRKERN_MAGIC, MK_CMD_NEGOTIATE);
    head_part h;
    mirkern_head_sync(&h, 8, data_size / 512 + 1, 0x05000001, data_size, vec_cnt, vec_idx);
    const Bytes head = wire_head(h);
    b.insert(b.end(), head.begin(), head.end());
    for (uint32_t v : sizes) wire_word(b, v);
    for (uint32_t v : offsets) wire_word(b, v);
    b.resize(b.size() + data_size, 0x5a);
    return b;
}

Bytes recovery_head(uint32_t cmd, uint64_t first, uint64_t last, uint32_t data_size,
                    uint16_t vec_cnt = 0) {
    head_part h{};
    h.magic = MIRKERN_MAGIC;
    h.cmd = cmd;
    h.start_sector = first;
    h.end_sector = last;
    h.request_id = 7;
    h.data_size = data_size;
    h.vec_cnt = vec_cnt;
    return wire_head(h);
}

// A command 15 part of `sectors` zero sectors in `chunks` chunks; each chunk is one LZSS
// stream of references into the zero-filled window (a zero literal for a tail under 3).
Bytes zero_part(uint64_t first, uint32_t sectors, uint16_t chunks) {
    const uint32_t len = sectors * 512, per = len / chunks;
    Bytes b = recovery_head(15, first, first + sectors - 1, len, chunks);
    for (uint16_t k = 0; k < chunks; k++) {
        uint32_t left = k == chunks - 1 ? len - per * k : per;
        Bytes enc;
        size_t flag_at = 0;
        for (int item = 0; left > 0; item = (item + 1) % 8) {
            if (item == 0) {
                flag_at = enc.size();
                enc.push_back(0);
            }
            if (left < 3) {
                enc[flag_at] |= static_cast<uint8_t>(1 << item);
                enc.push_back(0);
                left--;
                continue;
            }
            const uint32_t run = left < 18 ? left : 18;
            enc.push_back(0);
            enc.push_back(static_cast<uint8_t>(run - 3));
            left -= run;
        }
        wire_word(b, static_cast<uint32_t>(enc.size()));
        b.insert(b.end(), enc.begin(), enc.end());
    }
    return b;
}

// Recovery ranges: whole ones (plain, compressed, the older form) and the malformed ones
// a receiver must refuse before believing a length.
void mirkern_recovery_seeds(const std::string& t) {
    const Bytes start = wire_short(0, MIRKERN_MAGIC, MK_CMD_NEGOTIATE);
    auto range = [&](const std::string& name, std::initializer_list<Bytes> parts) {
        Bytes b = start;
        for (const Bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
        put(t, name, b);
    };
    const Bytes sector(512, 0x5a), part128(128 * 512, 0x11);
    range("recovery-128-and-1",
          {recovery_head(12, 100, 228, 2), recovery_head(13, 100, 227, 128 * 512), part128,
           recovery_head(13, 228, 228, 512), sector});
    range("recovery-compressed-2-chunks", {recovery_head(12, 0, 127, 1), zero_part(0, 128, 2)});
    range("recovery-older-form", {recovery_head(3, 40, 40, 512), sector});
    range("recovery-2-31-parts", {recovery_head(12, 0, (uint64_t{1} << 38) - 1, 0x80000000u),
                                  recovery_head(13, 0, 127, 128 * 512), part128});
    range("recovery-part-outside",
          {recovery_head(12, 8, 15, 1), recovery_head(13, 8, 16, 9 * 512), Bytes(9 * 512, 1)});
    range("recovery-9-chunks", {recovery_head(12, 0, 127, 1), zero_part(0, 128, 9)});
    Bytes past = recovery_head(15, 0, 7, 4096, 1);
    wire_word(past, 4097);
    range("recovery-chunk-past-its-part", {recovery_head(12, 0, 7, 1), past, Bytes(4097, 0)});
    range("recovery-older-length-wrong", {recovery_head(3, 40, 47, 4097), Bytes(4097, 2)});
}

void mirkern_wire_seeds() {
    const std::string t = "mirkern_wire";
    Bytes data = wire_write(5, 3, {512, 512, 512, 1024, 512}, {0, 0, 0, 512, 3584}, 1536);
    head_part h;
    mirkern_head_sync(&h, 16, 1, 0x05000002, 512, 1, 0);
    h.cmd = MK_CMD_SYNC_OLD;
    Bytes more = wire_head(h);
    more.resize(more.size() + 512, 0xa5);
    head_part answer;
    mirkern_head_ack1(&answer, &h, 0);
    Bytes ack1 = wire_head(answer);
    mirkern_head_stop_sending(&answer, &h, 0);
    Bytes stop = wire_head(answer);
    for (const Bytes* part : {&more, &ack1, &stop})
        data.insert(data.end(), part->begin(), part->end());
    put(t, "data-writes-and-answers", data);
    put(t, "data-vec-cnt-300", wire_write(300, 0, {}, {}, 512));
    put(t, "data-vector-beyond-page", wire_write(2, 0, {4000, 96}, {100, 0}, 4096));
    put(t, "data-sizes-not-adding-up", wire_write(2, 0, {512, 512}, {0, 0}, 512));
    // command 16: a vector of zeros in its encoding (a command 15 chunk's stream) and one
    // as its data; then a length past its vector
    auto compressed = [&](uint32_t first_len) {
        Bytes b = wire_short(0, MIRKERN_MAGIC, MK_CMD_NEGOTIATE);
        head_part z;
        mirkern_head_sync(&z, 8, 2, 0x05000003, 1024, 2, 0);
        z.cmd = MK_CMD_SYNC_Z;
        const Bytes head = wire_head(z);
        b.insert(b.end(), head.begin(), head.end());
        for (uint32_t v : {512u, 512u, 0u, 0u}) wire_word(b, v);
        const Bytes part = zero_part(0, 1, 1);
        const Bytes stream(part.begin() + MIRKERN_HEAD_PART_SIZE + 4, part.end());
        wire_word(b, first_len ? first_len : static_cast<uint32_t>(stream.size()));
        if (first_len)
            b.resize(b.size() + first_len, 0);
        else
            b.insert(b.end(), stream.begin(), stream.end());
        wire_word(b, 512);
        b.resize(b.size() + 512, 0x5a);
        return b;
    };
    put(t, "data-compressed-write", compressed(0));
    put(t, "data-compressed-length-past-vector", compressed(600));
    h.data_size = 8192;
    Bytes old = wire_short(0, MIRKERN_MAGIC, MK_CMD_NEGOTIATE);
    Bytes old_head = wire_head(h);
    old.insert(old.end(), old_head.begin(), old_head.end());
    put(t, "data-command-0-of-8192", old);
    for (uint32_t cmd : {13u, 5u}) {
        Bytes b = wire_short(0, MIRKERN_MAGIC, MK_CMD_NEGOTIATE);
        h.cmd = cmd;
        const Bytes head = wire_head(h);
        b.insert(b.end(), head.begin(), head.end());
        put(t, "data-command-" + std::to_string(cmd) + "-as-head", b);
    }
    put(t, "data-wrong-magic", wire_short(0, 0x12345678, MK_CMD_NEGOTIATE));
    put(t, "data-negotiation-command-9", wire_short(0, MIRKERN_MAGIC, 9));
    Bytes ack2{1};
    for (uint32_t id : {0x05000001u, 0x05000002u}) {
        mirkern_head_ack2(&answer, id);
        const Bytes head = wire_head(answer);
        ack2.insert(ack2.end(), head.begin(), head.end());
    }
    put(t, "ack2-two", ack2);
    mirkern_recovery_seeds(t);
    put(t, "hb-request", wire_short(2, MIRKERN_MAGIC, MK_CMD_HB_REQUEST));
    put(t, "hb-response", wire_short(3 | 4, MIRKERN_MAGIC, MK_CMD_HB_RESPONSE));
    Bytes echo_v4{0x10, 0x45};  // an IPv4 header of 20 bytes, then an echo reply
    echo_v4.resize(21, 0);
    for (uint8_t b : {0, 0, 0xf7, 0xff, 0x20, 0x4e, 0, 1}) echo_v4.push_back(b);
    put(t, "icmp-echo-reply-v4", echo_v4);
    put(t, "icmp-short-v6", Bytes{0x30, 1, 3, 0, 0});
}

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: fuzz-seeds CORPUS_DIR\n");
        return 2;
    }
    g_root = argv[1];
    api_seeds();
    event_seeds();
    mci_seeds();
    trans_seeds();
    heartbeat_seeds();
    ping_seeds();
    xml_seeds();
    rc_seeds();
    mirkern_seeds();
    mirkern_wire_seeds();
    return 0;
}
