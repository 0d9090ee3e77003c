// Writes the valid part of the seed corpora with the project's own encoders: API requests
// (make_hdr, api_hton), the control daemon's talk records (its converter), event records (the
// logging library's header and byte order), packed passwords, transaction packets and node lists
// (the client library's packet builder and byte-order table), heartbeat datagrams and frames. The
// malformed cases and the findings are kept beside them in the corpus as they are. The parts
// that build records with a module's private encoders live in that module's test/fuzz.
//   build/fuzz/fuzz/fuzz-seeds tests/fuzz/corpus
#include <arpa/inet.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "comhb_frame.h"
#include "lanhb_packet.h"
#include "mirkern_wire.h"
#include "moxmci.h"
#include "pg_driver.h"
#include "seed_writer.h"
#include "sim_proto.h"

namespace {

using seeds::append;
using seeds::Bytes;
using seeds::put;
using seeds::text;

// Each file starts with a byte that marks its kind: 0 for a packed password, 1 for the table text,
// 2 for the rotation text. A password that cannot be packed is left out and gives no file.
void mci_seeds() {
    char packed[600];
    for (const char* pwd : {"admin", "", "a much longer password with blanks and \x7f\x80"}) {
        // The size is passed by address, so it is set to the full buffer again for each password
        // rather than carried over from the last call.
        uint32_t size = sizeof packed;
        int32_t len = 0;
        if (mci_pack_pwd(pwd, packed, &size, &len) != 0) continue;
        // Braces make this one byte of value 0; parentheses would make an empty vector. The packed
        // text follows without its NUL, because text() goes through a std::string.
        Bytes b{0};
        const Bytes t = text(packed);
        b.insert(b.end(), t.begin(), t.end());
        // The file name holds only the password's length (admin gives packed_5), so a new password
        // as long as an existing one would overwrite its file.
        put("mci", "packed_" + std::to_string(std::strlen(pwd)), b);
    }
    // The corrupted texts the unit tests refuse, made from a good one.
    uint32_t size = sizeof packed;
    int32_t len = 0;
    if (mci_pack_pwd("password", packed, &size, &len) == 0) {
        const std::string good = packed;
        // The cuts count characters of the good text, which must have at least 9 of them, or
        // substr(9) throws. Most entries damage one place: row_16 writes hexadecimal 10, that is
        // 16, over characters 2 and 3, and length_beyond_groups writes 0009 over characters 4 to
        // 7. The replacing entries work on a copy, since replace changes its string in place.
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
    // Sixteen groups of four digits; the one comma among the blanks puts both separators into the
    // seed.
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

// Builds two datagram files, for one node alive and for four nodes down, and two serial frame
// files.
void heartbeat_seeds() {
    for (int maxnode : {1, 4}) {
        // Layout: one byte for the node count, the packet, 16 bytes for the binary source address
        // and 12 for the same address as text. The span below points into this vector, so it must
        // not grow after that.
        Bytes b(lanhb_packet_len(maxnode) + 1 + 16 + 12, 0);
        std::span<uint8_t> packet(b.data() + 1, lanhb_packet_len(maxnode));
        b[0] = static_cast<uint8_t>(maxnode);
        lanhb_packet_init(packet, maxnode > 1, "X", "1.0", 0, maxnode);
        lanhb_packet_set_entry(packet, 0, 0, 1);
        lanhb_packet_set_rsc(packet, 1, 1);
        lanhb_packet_set_time(packet, 1234);
        const uint8_t source[4] = {198, 18, 0, 1};
        // An IPv4 address fills 4 of the 16 bytes and the rest stay zero. The text's 10 characters
        // leave two zero bytes of its 12, which terminate it.
        std::memcpy(b.data() + 1 + packet.size(), source, 4);
        std::memcpy(b.data() + 1 + packet.size() + 16, "198.18.0.1", 10);
        put("lanhb_datagram", maxnode > 1 ? "down_4" : "alive_1", b);
    }
    for (bool down : {false, true}) {
        const comhb_frame f = comhb_make_frame(COMHB_DEFAULT_PASSWORD, down);
        // The whole frame sits between junk and the first three bytes of a second one, so a reader
        // has to find its start and also meets a frame that breaks off.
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
    // 0x45 means IP version 4 and a header of 5 words, 20 bytes; the 19 zeros added next complete
    // it.
    Bytes raw{0, 0, 1, 0x45};
    raw.resize(raw.size() + 19, 0);
    raw.insert(raw.end(), echo.begin() + 3, echo.end());
    put("ping_reply", "raw_v4_reply", raw);
    Bytes dgram{1, 0, 1};
    dgram.insert(dgram.end(), echo.begin() + 3, echo.end());
    put("ping_reply", "dgram_v4_reply", dgram);
    // Selector 8 is kind 2 with source 2. The datagram is an ICMPv6 echo reply (type 129) with
    // identifier 0x1234 and sequence 1, equal to the last sequence sent given before it.
    Bytes v6{2 + 3 * 2, 0, 1, 129, 0, 0, 0, 0x12, 0x34, 0, 1};
    put("ping_reply", "v6_reply", v6);
    // 0x41 claims a header of one word, 4 bytes, below the 20 that IPv4 requires.
    Bytes short_ihl{0, 0, 1, 0x41, 0, 0, 0, 0, 0, 0, 0};
    put("ping_reply", "raw_short_ihl", short_ihl);
}

}  // namespace

// Simulator request frames: a header, then the record of a control call.
template <typename T>
Bytes sim_frame(uint32_t op, int32_t minor, uint32_t cmd, int64_t arg, const T* payload) {
    // The length field comes from the payload's type, so it matches what is appended. Both go out
    // as they lie in memory, in the host's byte order and with any padding. A null payload gives
    // length 0 and a bare header.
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
    // The type is named here because it cannot be deduced from nullptr. That frame carries length
    // 0, so the length byte at offset 28 is set by hand to 12, the name's size without its NUL,
    // before the name is appended. One byte is enough only for names up to 255 characters.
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
    // Sized in advance, because the encoder writes through a plain pointer and cannot grow the
    // vector.
    Bytes b(MIRKERN_HEAD_PART_SIZE);
    mirkern_head_encode(&h, b.data());
    return b;
}

// Appends the word highest byte first, whatever the host's order: 0x12345678 becomes 12 34 56 78.
void wire_word(Bytes& b, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<uint8_t>(v >> shift));
}

// Nine bytes: the connection selector, which is not part of the stream, then the magic and the
// command.
Bytes wire_short(uint8_t connection, uint32_t magic, uint32_t cmd) {
    Bytes b{connection};
    wire_word(b, magic);
    wire_word(b, cmd);
    return b;
}

// Puts a negotiation, a head, the vector sizes, their offsets and the data in a row. Nothing
// checks that vec_cnt, the lists and data_size agree; callers pass values that disagree to get
// malformed writes.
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

// Both sectors are inclusive. The meaning of data_size depends on the command: the callers give
// command 12 the number of parts, and commands 3, 13 and 15 a length in bytes.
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
    // The last chunk takes what the division leaves: 128 sectors in 9 chunks are eight of 7281
    // bytes and one of 7288. chunks must not be 0. The head carries the unpacked length, not that
    // of the streams.
    const uint32_t len = sectors * 512, per = len / chunks;
    Bytes b = recovery_head(15, first, first + sectors - 1, len, chunks);
    for (uint16_t k = 0; k < chunks; k++) {
        uint32_t left = k == chunks - 1 ? len - per * k : per;
        Bytes enc;
        size_t flag_at = 0;
        for (int item = 0; left > 0; item = (item + 1) % 8) {
            // One flag byte precedes up to eight items. Its place is kept as an index, since the
            // vector may move as it grows.
            if (item == 0) {
                flag_at = enc.size();
                enc.push_back(0);
            }
            // A reference covers at least 3 bytes, so a rest of 1 or 2 goes out as literals,
            // marked by a set flag bit. With 20 bytes left, one reference of 18 is followed by two
            // literals.
            if (left < 3) {
                enc[flag_at] |= static_cast<uint8_t>(1 << item);
                enc.push_back(0);
                left--;
                continue;
            }
            // A reference stores its length less 3, so 3 to 18 fit in the values 0 to 15. A
            // 512-byte sector takes 28 runs of 18 and one of 8, in all 58 bytes and 4 flag bytes.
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
    // Each range goes on a stream of its own, so each file begins with this negotiation.
    const Bytes start = wire_short(0, MIRKERN_MAGIC, MK_CMD_NEGOTIATE);
    auto range = [&](const std::string& name, std::initializer_list<Bytes> parts) {
        Bytes b = start;
        for (const Bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
        put(t, name, b);
    };
    const Bytes sector(512, 0x5a), part128(128 * 512, 0x11);
    // Sectors 100 to 228 are 129, announced by command 12 as two parts: one of 128 sectors and one
    // of a single sector.
    range("recovery-128-and-1",
          {recovery_head(12, 100, 228, 2), recovery_head(13, 100, 227, 128 * 512), part128,
           recovery_head(13, 228, 228, 512), sector});
    range("recovery-compressed-2-chunks", {recovery_head(12, 0, 127, 1), zero_part(0, 128, 2)});
    range("recovery-older-form", {recovery_head(3, 40, 40, 512), sector});
    // 2^38 sectors at 128 to a part make 2^31 parts, a count that no longer fits a signed 32-bit
    // integer. Only the first part follows.
    range("recovery-2-31-parts", {recovery_head(12, 0, (uint64_t{1} << 38) - 1, 0x80000000u),
                                  recovery_head(13, 0, 127, 128 * 512), part128});
    // The announced range ends at sector 15, but the part runs to 16 with a length that fits its
    // own nine sectors, so only a comparison with the announcement shows the mismatch.
    range("recovery-part-outside",
          {recovery_head(12, 8, 15, 1), recovery_head(13, 8, 16, 9 * 512), Bytes(9 * 512, 1)});
    range("recovery-9-chunks", {recovery_head(12, 0, 127, 1), zero_part(0, 128, 9)});
    // Eight sectors are 4096 bytes, and the single chunk claims 4097.
    Bytes past = recovery_head(15, 0, 7, 4096, 1);
    wire_word(past, 4097);
    range("recovery-chunk-past-its-part", {recovery_head(12, 0, 7, 1), past, Bytes(4097, 0)});
    range("recovery-older-length-wrong", {recovery_head(3, 40, 47, 4097), Bytes(4097, 2)});
}

void mirkern_wire_seeds() {
    const std::string t = "mirkern_wire";
    // The vector index is 3, so the data covers only the last two of five vectors: 1024 + 512 =
    // 1536. The last one starts at 3584 and ends exactly at 4096.
    Bytes data = wire_write(5, 3, {512, 512, 512, 1024, 512}, {0, 0, 0, 512, 3584}, 1536);
    head_part h;
    mirkern_head_sync(&h, 16, 1, 0x05000002, 512, 1, 0);
    // In this form the data follows the head directly, without size and offset words. The same
    // head is the model for both answers below and is altered further down, so the answers have to
    // be built first.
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
    // The head announces 300 vectors but no lists follow, so the data stands where the sizes would
    // be.
    put(t, "data-vec-cnt-300", wire_write(300, 0, {}, {}, 512));
    // The sizes add up to the 4096 bytes of data, but the first vector ends at 100 + 4000 = 4100.
    put(t, "data-vector-beyond-page", wire_write(2, 0, {4000, 96}, {100, 0}, 4096));
    put(t, "data-sizes-not-adding-up", wire_write(2, 0, {512, 512}, {0, 0}, 512));
    // command 16: a vector of zeros in its encoding (a command 15 chunk's stream) and one
    // as its data; then a length past its vector
    auto compressed = [&](uint32_t first_len) {
        // With first_len 0 the first vector carries its real stream and true length; any other
        // value is written as the length and followed by that many zero bytes. 600 thus exceeds
        // the vector's 512 while the bytes are really there.
        Bytes b = wire_short(0, MIRKERN_MAGIC, MK_CMD_NEGOTIATE);
        head_part z;
        mirkern_head_sync(&z, 8, 2, 0x05000003, 1024, 2, 0);
        z.cmd = MK_CMD_SYNC_Z;
        const Bytes head = wire_head(z);
        b.insert(b.end(), head.begin(), head.end());
        for (uint32_t v : {512u, 512u, 0u, 0u}) wire_word(b, v);
        // Borrows the stream of a one-sector, one-chunk part by skipping its head and the 4-byte
        // chunk length.
        const Bytes part = zero_part(0, 1, 1);
        const Bytes stream(part.begin() + MIRKERN_HEAD_PART_SIZE + 4, part.end());
        wire_word(b, first_len ? first_len : static_cast<uint32_t>(stream.size()));
        if (first_len)
            b.resize(b.size() + first_len, 0);
        else
            b.insert(b.end(), stream.begin(), stream.end());
        // The second vector's length equals its unpacked size, and its bytes are plain.
        wire_word(b, 512);
        b.resize(b.size() + 512, 0x5a);
        return b;
    };
    put(t, "data-compressed-write", compressed(0));
    put(t, "data-compressed-length-past-vector", compressed(600));
    // Only the head is sent, so the 8192 bytes it announces never come.
    h.data_size = 8192;
    Bytes old = wire_short(0, MIRKERN_MAGIC, MK_CMD_NEGOTIATE);
    Bytes old_head = wire_head(h);
    old.insert(old.end(), old_head.begin(), old_head.end());
    put(t, "data-command-0-of-8192", old);
    // The altered head is used again, still with length 8192. Command 13 is a recovery part, here
    // without the command 12 that announces its range.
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
    // The request ids are those of the two writes in data-writes-and-answers.
    for (uint32_t id : {0x05000001u, 0x05000002u}) {
        mirkern_head_ack2(&answer, id);
        const Bytes head = wire_head(answer);
        ack2.insert(ack2.end(), head.begin(), head.end());
    }
    put(t, "ack2-two", ack2);
    mirkern_recovery_seeds(t);
    put(t, "hb-request", wire_short(2, MIRKERN_MAGIC, MK_CMD_HB_REQUEST));
    // The low two bits still select connection 3; bit 2 is set as well, which makes the first byte
    // 7.
    put(t, "hb-response", wire_short(3 | 4, MIRKERN_MAGIC, MK_CMD_HB_RESPONSE));
    Bytes echo_v4{0x10, 0x45};  // an IPv4 header of 20 bytes, then an echo reply
    echo_v4.resize(21, 0);
    for (uint8_t b : {0, 0, 0xf7, 0xff, 0x20, 0x4e, 0, 1}) echo_v4.push_back(b);
    put(t, "icmp-echo-reply-v4", echo_v4);
    // Four bytes after the first one, half of the 8-byte ICMPv6 header: type 1, destination
    // unreachable, with code 3.
    put(t, "icmp-short-v6", Bytes{0x30, 1, 3, 0, 0});
}

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: fuzz-seeds CORPUS_DIR\n");
        return 2;
    }
    // Has to come before the seed functions, since put() builds each path from this folder. Files
    // of the same name are overwritten, and others in the corpus stay.
    seeds::root() = argv[1];
    seeds::api_seeds();
    seeds::event_seeds();
    mci_seeds();
    seeds::trans_seeds();
    heartbeat_seeds();
    ping_seeds();
    seeds::xml_seeds();
    seeds::rc_seeds();
    mirkern_seeds();
    mirkern_wire_seeds();
    return 0;
}
