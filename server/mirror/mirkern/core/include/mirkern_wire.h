/* What two mirror drivers say to each other: the two message heads and the payload of a
 * mirrored write, in network byte order, and the readers that take them from a peer.
 * Everything here may see any bytes a peer sends: a reader checks a head before it
 * believes a count, and allocates nothing from an unchecked one. */
#ifndef MIRKERN_WIRE_H
#define MIRKERN_WIRE_H

#include "mirkern_ksvc.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MIRKERN_MAGIC 0x25609513u
#define MIRKERN_SHORT_HEAD_SIZE 8
#define MIRKERN_HEAD_PART_SIZE 44
#define MIRKERN_PAGE_SIZE 4096
#define MIRKERN_MAX_VEC 256

enum mirkern_command {
    MK_CMD_SYNC_OLD = 0,
    MK_CMD_ACK1 = 1,
    MK_CMD_ACK2 = 2,
    MK_CMD_RECOVERY_OLD = 3,
    MK_CMD_RECOVERY_ACK = 4,
    MK_CMD_STOP_SENDING = 7,
    MK_CMD_NEGOTIATE = 8,
    MK_CMD_RECOVERY = 12,
    MK_CMD_RECOVERY_SUB = 13,
    MK_CMD_SYNC = 14,
    MK_CMD_RECOVERY_SUB_Z = 15,
    MK_CMD_SYNC_Z = 16,
    MK_CMD_HB_REQUEST = 200,
    MK_CMD_HB_RESPONSE = 201
};

/* Both heads in host order; the wire form is only ever produced by the codec. */
struct short_head {
    uint32_t magic;
    uint32_t cmd;
};

struct head_part {
    uint32_t magic;
    uint32_t cmd;
    uint64_t start_sector;
    uint64_t end_sector;
    uint64_t request_id;
    uint32_t result;
    uint32_t data_size;
    uint16_t vec_cnt;
    uint16_t vec_idx;
};

void mirkern_short_head_encode(const struct short_head* h, uint8_t out[MIRKERN_SHORT_HEAD_SIZE]);
void mirkern_short_head_decode(const uint8_t in[MIRKERN_SHORT_HEAD_SIZE], struct short_head* h);
void mirkern_head_encode(const struct head_part* h, uint8_t out[MIRKERN_HEAD_PART_SIZE]);
void mirkern_head_decode(const uint8_t in[MIRKERN_HEAD_PART_SIZE], struct head_part* h);
/* The 32-bit id carried in the lower word of request_id. */
uint32_t mirkern_head_id(const struct head_part* h);

/* The heads this driver sends; fields a command does not use stay 0. */
void mirkern_head_sync(struct head_part* h, uint64_t sector, uint32_t nsect, uint32_t id,
                       uint32_t data_size, uint16_t vec_cnt, uint16_t vec_idx);
void mirkern_head_ack1(struct head_part* h, const struct head_part* received, uint32_t result);
void mirkern_head_ack2(struct head_part* h, uint32_t id);
void mirkern_head_stop_sending(struct head_part* h, const struct head_part* received,
                               uint32_t flag);

/* Texts for log lines, each printed straight after a number. */
const char* mirkern_cmd(uint32_t cmd);
const char* mirkern_err(int err);
const char* mirkern_disp_sync_flag(int flag, char* buf, size_t len);

/* A receive operation: exactly len bytes into buf. Result: len, 0 when the peer closed,
 * or a negative error (MK_ERESTARTSYS when the thread was told to stop). */
struct mirkern_rx {
    int (*recv)(void* ctx, void* buf, uint32_t len);
    void* ctx;
};

/* Exactly len bytes from rx: len (also for 0), 0 when the peer closed, or an error. */
int mirkern_rx_read(struct mirkern_rx* rx, void* buf, uint32_t len);

/* A received write (command 14 or 0): its head as it arrived and as read, the sizes and
 * offsets of all its vectors, and one page per carried vector holding its data from the
 * page's start (where in memory a vector lies does not matter to the disk). */
struct mirkern_recv_write {
    uint8_t raw[MIRKERN_HEAD_PART_SIZE];
    struct head_part head;
    uint32_t vec_size[MIRKERN_MAX_VEC];
    uint32_t vec_offset[MIRKERN_MAX_VEC];
    uint8_t* page[MIRKERN_MAX_VEC];
};

/* The first message of a data connection. 1: a negotiation; 0: the connection must end
 * (its event is logged). */
int mirkern_read_negotiation(int minor, struct mirkern_rx* rx);
/* One head of the data connection. 1: a command the data reader dispatches, in h and raw;
 * 0: the connection must end (its event is logged). */
int mirkern_read_data_head(int minor, struct mirkern_rx* rx, struct head_part* h,
                           uint8_t raw[MIRKERN_HEAD_PART_SIZE]);
/* Whether a write head keeps the receive limits; a refused one is logged. */
int mirkern_sync_head_ok(int minor, const struct head_part* h);
/* The payload of a write whose head is in w (checked by mirkern_sync_head_ok). 1: read
 * whole and within the limits; 0: the connection must end (its event is logged). Either
 * way mirkern_recv_write_free gives back the pages. */
int mirkern_recv_write_payload(int minor, struct mirkern_rx* rx, struct mirkern_recv_write* w);
void mirkern_recv_write_free(struct mirkern_recv_write* w);
/* One ACK2 head. 1: its id is in *id; 0: the reader must end (its event is logged). */
int mirkern_read_ack2(int minor, struct mirkern_rx* rx, uint32_t* id);
/* One HB request: 1 an answerable one (any magic); 0 the connection must end (its event
 * is logged). */
int mirkern_read_hb_request(int minor, struct mirkern_rx* rx);
/* One HB response: 1 a valid one, 2 a wrong one (in *h); otherwise the receive's result
 * (0 the peer closed, or an error). */
int mirkern_read_hb_response(struct mirkern_rx* rx, struct short_head* h);

/* A received ICMP packet: an IPv4 one starts with its IP header, an IPv6 one with the
 * ICMPv6 header. 1 with the message's fields, 0 when fewer than 8 bytes of ICMP are there. */
struct icmp_msg {
    int type, code;
    uint16_t id; /* as the sender wrote it, in host order */
};
int mirkern_icmp_parse(const uint8_t* pkt, int len, int ipv6, struct icmp_msg* m);

#ifdef __cplusplus
}
#endif

#endif
