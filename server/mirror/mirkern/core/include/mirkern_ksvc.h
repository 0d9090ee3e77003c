/* The kernel services the mirror driver's portable core may use: the whole contract
 * between the core and a layer (the Linux module, or the user-space layer that tests and
 * the simulator run). The core includes no kernel or libc header; everything it needs
 * from outside is declared here, with the rules a layer must keep:
 *  - results: MK_ETIMEDOUT when a deadline passed, MK_ERESTARTSYS when the calling
 *    thread has been told to stop; other failures are negated errno values;
 *  - "may sleep" operations must not be called from a completion (atomic context);
 *  - allocations of class MK_GFP_ATOMIC never sleep. */
#ifndef MIRKERN_KSVC_H
#define MIRKERN_KSVC_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MK_EPERM 1
#define MK_EIO 5
#define MK_EAGAIN 11
#define MK_ENOMEM 12
#define MK_EFAULT 14
#define MK_EINVAL 22
#define MK_ETIMEDOUT (-62)
#define MK_EOPNOTSUPP 95
#define MK_EADDRINUSE 98
#define MK_EADDRNOTAVAIL 99
#define MK_ERESTARTSYS (-512)

#define MK_PRINTF(f, a) __attribute__((format(printf, f, a)))

/* Memory. Kinds name what is allocated, so that a layer can fail one kind on purpose. */
enum mk_gfp { MK_GFP_ATOMIC, MK_GFP_NOIO };
enum mk_mem_kind {
    MK_MEM_MISC,
    MK_MEM_REQUEST,
    MK_MEM_BIO,
    MK_MEM_PAGE,
    MK_MEM_CPBUF,
    MK_MEM_CACHE,
    MK_MEM_LOCK,
    MK_MEM_NMP,
    MK_MEM_PRINTK,
    MK_MEM_KINDS
};
void* mk_kmalloc(size_t size, enum mk_gfp gfp, enum mk_mem_kind kind); /* zeroed */
void mk_kfree(const void* p);
void mk_memset(void* p, int c, size_t n);
void mk_memcpy(void* dst, const void* src, size_t n);
size_t mk_strnlen(const char* s, size_t max);
int mk_vsnprintf(char* buf, size_t size, const char* fmt, va_list ap) MK_PRINTF(3, 0);
int mk_snprintf(char* buf, size_t size, const char* fmt, ...) MK_PRINTF(3, 4);

/* The kernel log: one line as `dmesg -r` shows it ("<6>[I] ..."). */
void mk_log(const char* line);
void mk_dump_stack(void);
/* Halts the machine; a user-space layer records the text and ends its process. It never
 * returns, but is not declared so: the kernel's objtool knows only the kernel's own
 * functions that do not return, and reads a function ending in a call to another one as
 * running on into the next function. Callers stop after it themselves. */
void mk_panic(const char* text);

/* Locks and waiting. Spin locks save interrupts; semaphores may sleep. */
struct mk_spinlock;
struct mk_sem;
struct mk_waitq;
struct mk_spinlock* mk_spin_alloc(void);
void mk_spin_free(struct mk_spinlock* l);
void mk_spin_lock(struct mk_spinlock* l);
void mk_spin_unlock(struct mk_spinlock* l);
struct mk_sem* mk_sem_alloc(int count);
void mk_sem_free(struct mk_sem* s);
void mk_sem_down(struct mk_sem* s); /* may sleep */
void mk_sem_up(struct mk_sem* s);
struct mk_waitq* mk_waitq_alloc(void);
void mk_waitq_free(struct mk_waitq* q);
void mk_wake_up(struct mk_waitq* q);
/* Sleeps until cond(arg) holds or ms passed (may sleep). Result: 1 the condition holds,
 * 0 time passed, MK_ERESTARTSYS (interruptible only) the thread was told to stop. */
int mk_wait_event(struct mk_waitq* q, int (*cond)(void*), void* arg, unsigned ms,
                  int interruptible);
int mk_msleep(unsigned ms, int interruptible); /* 0 or MK_ERESTARTSYS; may sleep */
void mk_flush_scheduled_work(void);            /* may sleep */
void mk_yield(void);

/* Threads: started sharing the file system and file table; a thread told to stop sees
 * mk_stop_pending() and its interruptible waits end with MK_ERESTARTSYS. */
int mk_thread_start(const char* name, int (*fn)(void*), void* arg); /* pid or -errno */
void mk_thread_signal_stop(int pid);
int mk_stop_pending(void);
int mk_current_pid(void);

/* Time: seconds since the epoch, and a millisecond tick. */
uint32_t mk_seconds(void);
uint64_t mk_ticks_ms(void);

/* Block devices and I/O. A bio's completion runs in atomic context. */
struct mk_bdev;
struct mk_bvec {
    void* data;
    uint32_t len;
};
struct mk_bio {
    struct mk_bdev* bdev;
    uint64_t sector; /* 512-byte sectors */
    uint32_t size;   /* bytes */
    int write;
    int minor; /* NMP of a request entering the driver */
    uint32_t vcnt;
    struct mk_bvec* vec;
    void (*end_io)(struct mk_bio* bio, int error);
    void* private_data;
};
/* The caller's descriptor of a block device (NULL: none, or not a block device). */
struct mk_bdev* mk_bdev_from_fd(int fd);
void mk_bdev_put(struct mk_bdev* b);
int mk_bdev_logical_block_size(struct mk_bdev* b);
int mk_bdev_physical_block_size(struct mk_bdev* b);
void mk_submit_bio(struct mk_bio* bio);
/* Bios the calling thread submits between the two calls may reach the device as fewer,
 * larger requests; the device's queue is unplugged at the end. NULL (no plug) is allowed. */
struct mk_plug;
struct mk_plug* mk_plug_start(void); /* may sleep */
void mk_plug_finish(struct mk_plug* p);

/* The driver's own disks (one per configured minor). */
int mk_register_blkdev(int major, const char* name); /* 0 or -errno */
void mk_unregister_blkdev(int major, const char* name);
int mk_disk_add(int index, int major, int minor, const char* name);
void mk_disk_del(int index);
void mk_disk_set_capacity(int index, uint64_t sectors);
/* The NMP answers block-size questions as its DP does. */
void mk_disk_set_block_sizes(int index, int logical, int physical);
void mk_disk_holders(int index, int* openers, int* holders);

/* Status files: the show function writes the whole text through mk_seq_printf. */
struct mk_seq;
void mk_seq_printf(struct mk_seq* s, const char* fmt, ...) MK_PRINTF(2, 3);
int mk_proc_create(const char* name, void (*show)(struct mk_seq*));
void mk_proc_remove(const char* name);
int mk_proc_users(const char* name);
/* A directory of status files whose show function also gets the file's own argument and
 * the number of bytes the reader asked for. A writable file (mode 0644) accepts and drops
 * what is written. Removing the directory removes its files. */
int mk_proc_mkdir(const char* dir);
int mk_proc_create_in(const char* dir, const char* name, int writable,
                      void (*show)(struct mk_seq*, long arg, size_t asked), long arg);
void mk_proc_remove_dir(const char* dir);
/* Bytes the show function has written so far. */
size_t mk_seq_len(struct mk_seq* s);

/* TCP between the two drivers. Addresses are 16 bytes, an IPv4 address in the last 4;
 * ports in host order. Every socket has address reuse on. The blocking calls may sleep;
 * each takes a limit in ms (0: none) and ends with MK_ETIMEDOUT when it passed, or with
 * MK_ERESTARTSYS when the calling thread was told to stop; other failures are negated
 * errno values. */
struct mk_sock;
int mk_sock_create(int ip_version, struct mk_sock** out); /* 4 or 6; 0 or -errno */
void mk_sock_release(struct mk_sock* s);                  /* NULL is ignored */
/* ip NULL: the unspecified address of the socket's family. */
int mk_sock_bind(struct mk_sock* s, const uint8_t* ip, uint16_t port);
int mk_sock_listen(struct mk_sock* s, int backlog);
/* No limit; *out is set only on success, with the peer's address in peer and its port in
 * *peer_port. */
int mk_sock_accept(struct mk_sock* s, struct mk_sock** out, uint8_t peer[16], uint16_t* peer_port);
int mk_sock_connect(struct mk_sock* s, const uint8_t ip[16], uint16_t port, unsigned ms);
/* All len bytes: len, or an error; the limit bounds each wait for the next bytes to leave,
 * so a slow but moving peer is not timed out. */
int mk_sock_send(struct mk_sock* s, const void* buf, uint32_t len, unsigned ms);
/* The cnt buffers of v one behind the other, as one send of their joined bytes would put
 * them on the wire, and with its result and limit; *sent gets the bytes that left, also
 * when the send failed, so that the caller can tell which buffer did not. */
int mk_sock_sendv(struct mk_sock* s, const struct mk_bvec* v, uint32_t cnt, unsigned ms,
                  uint32_t* sent);
/* Exactly len bytes: len, 0 when the peer closed first, or an error. */
int mk_sock_recv(struct mk_sock* s, void* buf, uint32_t len, unsigned ms);
/* Without waiting: 1 when the peer has ended the connection or it failed. A connection
 * this side only sends on is checked before reuse, as a write into one the peer closed
 * would seem to succeed. */
int mk_sock_peer_closed(struct mk_sock* s);
int mk_sock_keepalive(struct mk_sock* s, int idle_s, int interval_s, int probes);
/* Closing the socket then resets the connection. */
int mk_sock_linger0(struct mk_sock* s);
/* Ends the connection both ways without releasing the socket: a receive waiting on it in
 * another thread returns. */
void mk_sock_shutdown(struct mk_sock* s);

/* ICMP echo to the peer: a raw socket of protocol 1 (IPv4) or 58 (IPv6) bound to own and
 * connected to other, so that it hears only what other sends; released with
 * mk_sock_release. A received IPv4 packet starts with its IP header, an IPv6 one with the
 * ICMPv6 header. */
int mk_icmp_open(int ip_version, const uint8_t own[16], const uint8_t other[16],
                 struct mk_sock** out);
int mk_icmp_send(struct mk_sock* s, const void* buf, uint32_t len, unsigned ms);
/* One packet of at most len bytes: its length, with its source in src, or an error. */
int mk_icmp_recv(struct mk_sock* s, void* buf, uint32_t len, uint8_t src[16], unsigned ms);

/* Control calls: the caller's memory and privilege. */
int mk_copy_from_user(void* dst, unsigned long uaddr, size_t n); /* 0 or -MK_EFAULT */
int mk_copy_to_user(unsigned long uaddr, const void* src, size_t n);
int mk_capable_admin(void);

#ifdef __cplusplus
}
#endif

#endif
