/* The two status files: "/proc/mirkerninner" for the mirror function library (numbers
 * only, one fixed layout) and "/proc/mirkernstat" for people. Both are produced whole on
 * every read; neither is cut at a page. */
#include "mirkern.h"

/* The kernel's build forbids the date macros (its objects must not depend on the hour);
 * it passes the stamp in instead. */
#ifndef MIRKERN_BUILD_DATE
#define MIRKERN_BUILD_DATE __DATE__
#define MIRKERN_BUILD_TIME __TIME__
#endif

/* Copied bytewise because p need not be aligned for a 32-bit read. The value is in the machine's
   byte order: bytes 1, 2, 3, 4 give 67305985 on a little-endian machine. */
static uint32_t word_at(const uint8_t* p) {
    uint32_t w;
    mk_memcpy(&w, p, 4);
    return w;
}

/* The layout is the number of NMPs, then for each NMP its path, its number of MDCs, one line per
   MDC and one line of eight state values. The counts come ahead of what they count, so a reader
   knows how many lines follow; adding, dropping or reordering a value changes what the reader
   parses. */
void mirkern_proc_inner_show(struct mk_seq* s) {
    struct nmp_info* nmp;
    int count = 0;
    for (nmp = g_nmp_head; nmp; nmp = nmp->next) count++;
    mk_seq_printf(s, "%d\n", count);
    for (nmp = g_nmp_head; nmp; nmp = nmp->next) {
        struct mdc* m;
        int mdcs = 0;
        mk_seq_printf(s, "%s\n", nmp->nmp_path);
        /* Counted ahead of the walk below because the number has to be printed before the lines. */
        for (m = nmp->mdc_list; m; m = m->next) mdcs++;
        mk_seq_printf(s, "%d\n", mdcs);
        mk_spin_lock(nmp->var->mdc_lock);
        mirkern_using_mdc_locked(nmp); /* a status shows the MDC in use */
        for (m = nmp->mdc_list; m; m = m->next)
            mk_seq_printf(s, "%d %d %u %u %u %u %u %u %u %u\n", m->status, nmp->ip_version,
                          word_at(m->own_ip), word_at(m->own_ip + 4), word_at(m->own_ip + 8),
                          word_at(m->own_ip + 12), word_at(m->other_ip), word_at(m->other_ip + 4),
                          word_at(m->other_ip + 8), word_at(m->other_ip + 12));
        mk_spin_unlock(nmp->var->mdc_lock);
        {
            int v[8];
            /* The eight values are taken in one hold of state_lock, so they describe a single
               moment, and are printed after its release. Their order in v is their order in the
               file. */
            mk_spin_lock(nmp->var->state_lock);
            v[0] = (int)nmp->disconnect_time;
            v[1] = (int)nmp->lastupdate_time;
            v[2] = (int)nmp->mirrorbreak_time;
            v[3] = nmp->com_port_open;
            v[4] = nmp->io_port_open;
            v[5] = nmp->mount_port_open;
            v[6] = nmp->cp_disk_error;
            v[7] = nmp->reset_requested;
            mk_spin_unlock(nmp->var->state_lock);
            mk_seq_printf(s, "%d %d %d %d %d %d %d %d\n", v[0], v[1], v[2], v[3], v[4], v[5], v[6],
                          v[7]);
        }
    }
}

static void pad(struct mk_seq* s, int width, int printed) {
    int n = width - 1 - printed;
    if (n > 32) n = 32;
    if (n > 0) mk_seq_printf(s, "%*s", n, "");
}

static const char* port_text(int open) {
    return open ? "open" : "close";
}

/* Writes one MDC's line; the caller holds mdc_lock. The widths given to pad() leave one space
   after the longest address: a full IPv6 "self IP" text has 48 characters in a column of 50, and
   the opponent's has 52 in one of 54. Both fit in text with the terminator. */
static void show_mdc(struct mk_seq* s, struct nmp_info* nmp, struct mdc* m) {
    char text[64];
    int n;
    const uint8_t *own = m->own_ip, *peer = m->other_ip;
    if (nmp->ip_version == 6) {
#define G(p, i) (unsigned)((p)[2 * (i)] << 8 | (p)[2 * (i) + 1])
        n = mk_snprintf(text, sizeof text, "self IP: %x:%x:%x:%x:%x:%x:%x:%x", G(own, 0), G(own, 1),
                        G(own, 2), G(own, 3), G(own, 4), G(own, 5), G(own, 6), G(own, 7));
        mk_seq_printf(s, "%s", text);
        pad(s, 50, n);
        n = mk_snprintf(text, sizeof text, "opponent IP: %x:%x:%x:%x:%x:%x:%x:%x", G(peer, 0),
                        G(peer, 1), G(peer, 2), G(peer, 3), G(peer, 4), G(peer, 5), G(peer, 6),
                        G(peer, 7));
#undef G
        mk_seq_printf(s, "%s", text);
        pad(s, 54, n);
    } else {
        /* IPv4 uses only bytes 12 to 15 of each address field. */
        n = mk_snprintf(text, sizeof text, "self IP: %u.%u.%u.%u", own[12], own[13], own[14],
                        own[15]);
        mk_seq_printf(s, "%s", text);
        pad(s, 26, n);
        n = mk_snprintf(text, sizeof text, "opponent IP: %u.%u.%u.%u", peer[12], peer[13], peer[14],
                        peer[15]);
        mk_seq_printf(s, "%s", text);
        pad(s, 30, n);
    }
    if (m->status == 0)
        mk_seq_printf(s, "%-16s\n", "status: free");
    else if (m->status == 1)
        mk_seq_printf(s, "%-16s\n", "status: using");
    else if (m->status == 2)
        mk_seq_printf(s, "%-16s\n", "status: error");
}

void mirkern_proc_stat_show(struct mk_seq* s) {
    struct nmp_info* nmp;
    uint32_t count, peak, max;
    /* All three are read in one hold, so the current count and the peak shown belong together.
       They are driver-wide, not per NMP. */
    mk_spin_lock(g_max_lock);
    count = g_make_request_cnt;
    peak = g_make_request_peak;
    max = g_make_request_max_cnt;
    mk_spin_unlock(g_max_lock);
    mk_seq_printf(s, "%s\n", MIRKERN_BANNER);
    mk_seq_printf(s, "The compilation date:  %s  %s\n", MIRKERN_BUILD_DATE, MIRKERN_BUILD_TIME);
    mk_seq_printf(s, "current request count:%lu  peak request count:%lu  max request count:%lu\n",
                  (unsigned long)count, (unsigned long)peak, (unsigned long)max);
    mk_seq_printf(s, "\nNMPs' detail:\n\n");
    for (nmp = g_nmp_head; nmp; nmp = nmp->next) {
        struct mdc* m;
        mk_seq_printf(s, "%-21smajor:%-10dminor:%-10dblksize:%d\n", nmp->nmp_path, nmp->major,
                      nmp->minor, nmp->dp_blksize);
        mk_seq_printf(s, "%-21smajor:%-10dminor:%-10dblksize:%d\n",
                      "data partition:", nmp->dp_major, nmp->dp_minor, nmp->dp_blksize);
        mk_seq_printf(s, "%-21smajor:%-10dminor:%d\n", "cluster partition:", nmp->cp_major,
                      nmp->cp_minor);
        /* This line is left open: in mode 0 the send queue text begins with its own newline, and
           the newline printed after it ends whichever line came last. */
        mk_seq_printf(s, "driver port:%-9dI/O port:%-7scom port:%-7smount port:%-7s",
                      (int)nmp->port, port_text(nmp->io_port_open), port_text(nmp->com_port_open),
                      port_text(nmp->mount_port_open));
        /* The NMP's own send queue size is shown only for mode 0; mirkern_perf_text.c reports the
           driver-wide maximum as the send limit for mode 1. */
        if (nmp->sync_mode == 0)
            mk_seq_printf(s, "\n%-21smax:%-12lucurrent:%-9lu",
                          "send request count:", (unsigned long)nmp->send_queue_size,
                          (unsigned long)nmp->req_count);
        mk_seq_printf(s, "\n");
        /* Held across the whole walk, since show_mdc() reads each entry's addresses and status
           directly from the list. */
        mk_spin_lock(nmp->var->mdc_lock);
        mirkern_using_mdc_locked(nmp); /* a status shows the MDC in use */
        for (m = nmp->mdc_list; m; m = m->next) show_mdc(s, nmp, m);
        mk_spin_unlock(nmp->var->mdc_lock);
        mk_seq_printf(s, "\n");
    }
}
