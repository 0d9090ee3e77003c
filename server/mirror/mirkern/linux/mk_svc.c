/* The kernel services of mirkern_ksvc.h on Linux 6.1: memory, the log, locks and waits,
 * threads, time, block I/O on held devices, status files and the caller's memory. The
 * block devices of the driver itself live in mirkern_mod.c, so that a test module can
 * carry these services without the core. */
#include <linux/bio.h>
#include <linux/bitops.h>
#include <linux/blkdev.h>
#include <linux/completion.h>
#include <linux/delay.h>
#include <linux/file.h>
#include <linux/fs.h>
#include <linux/kthread.h>
#include <linux/list.h>
#include <linux/mutex.h>
#include <linux/proc_fs.h>
#include <linux/sched.h>
#include <linux/sched/signal.h>
#include <linux/semaphore.h>
#include <linux/seq_file.h>
#include <linux/slab.h>
#include <linux/spinlock.h>
#include <linux/string.h>
#include <linux/timekeeping.h>
#include <linux/uaccess.h>
#include <linux/wait.h>
#include <linux/workqueue.h>

#include "mirkern_ksvc.h"
#include "mk_svc.h"

/* ---- memory ---- */

static int mk_may_sleep(void) {
    return !in_atomic() && !irqs_disabled() && !in_interrupt();
}

void* mk_kmalloc(size_t size, enum mk_gfp gfp, enum mk_mem_kind kind) {
    gfp_t flags = gfp == MK_GFP_ATOMIC ? GFP_ATOMIC : GFP_NOIO;
    if (mk_svc_alloc_fails(kind)) return NULL;
    /* Data pages go into bios: a power-of-two kmalloc of a page never crosses one. */
    if (kind == MK_MEM_PAGE && size <= PAGE_SIZE) size = PAGE_SIZE;
    return kzalloc(size ? size : 1, flags);
}

void mk_kfree(const void* p) {
    kfree(p);
}

void mk_memset(void* p, int c, size_t n) {
    memset(p, c, n);
}

void mk_memcpy(void* dst, const void* src, size_t n) {
    memcpy(dst, src, n);
}

size_t mk_strnlen(const char* s, size_t max) {
    return strnlen(s, max);
}

int mk_vsnprintf(char* buf, size_t size, const char* fmt, va_list ap) {
    return vsnprintf(buf, size, fmt, ap);
}

int mk_snprintf(char* buf, size_t size, const char* fmt, ...) {
    va_list ap;
    int n;
    va_start(ap, fmt);
    n = vsnprintf(buf, size, fmt, ap);
    va_end(ap);
    return n;
}

/* The compiler's helper for a population count without the POPCNT instruction: the
 * kernel links no libgcc. */
int __popcountdi2(long long a);
int __popcountdi2(long long a) {
    return (int)hweight64((u64)a);
}

/* ---- log ---- */

/* The core writes the level as literal text; 6.1 would print it, so it becomes the
 * record's level and the rest of the line stays as it is. */
void mk_log(const char* line) {
    if (line[0] == '<' && line[1] && line[2] == '>') {
        switch (line[1]) {
            case '2':
                printk(KERN_CRIT "%s", line + 3);
                return;
            case '3':
                printk(KERN_ERR "%s", line + 3);
                return;
            case '6':
                printk(KERN_INFO "%s", line + 3);
                return;
        }
    }
    printk(KERN_INFO "%s", line);
}

void mk_dump_stack(void) {
    dump_stack();
}

void mk_panic(const char* text) {
    mk_log(text);
    if (text[0] == '<' && text[1] && text[2] == '>') text += 3;
    panic("%s", text);
}

/* ---- locks and waiting ---- */

struct mk_spinlock {
    spinlock_t lock;
    unsigned long flags;
};

struct mk_sem {
    struct semaphore sem;
};

struct mk_waitq {
    wait_queue_head_t head;
};

struct mk_spinlock* mk_spin_alloc(void) {
    struct mk_spinlock* l = mk_kmalloc(sizeof *l, MK_GFP_ATOMIC, MK_MEM_LOCK);
    if (l) spin_lock_init(&l->lock);
    return l;
}

void mk_spin_free(struct mk_spinlock* l) {
    kfree(l);
}

void mk_spin_lock(struct mk_spinlock* l) {
    unsigned long flags;
    spin_lock_irqsave(&l->lock, flags);
    l->flags = flags;
}

void mk_spin_unlock(struct mk_spinlock* l) {
    spin_unlock_irqrestore(&l->lock, l->flags);
}

struct mk_sem* mk_sem_alloc(int count) {
    struct mk_sem* s = mk_kmalloc(sizeof *s, MK_GFP_ATOMIC, MK_MEM_LOCK);
    if (s) sema_init(&s->sem, count);
    return s;
}

void mk_sem_free(struct mk_sem* s) {
    kfree(s);
}

void mk_sem_down(struct mk_sem* s) {
    down(&s->sem);
}

void mk_sem_up(struct mk_sem* s) {
    up(&s->sem);
}

struct mk_waitq* mk_waitq_alloc(void) {
    struct mk_waitq* q = mk_kmalloc(sizeof *q, MK_GFP_ATOMIC, MK_MEM_LOCK);
    if (q) init_waitqueue_head(&q->head);
    return q;
}

void mk_waitq_free(struct mk_waitq* q) {
    kfree(q);
}

void mk_wake_up(struct mk_waitq* q) {
    wake_up_all(&q->head);
}

int mk_stop_pending(void) {
    /* A driver thread is told to stop by SIGTERM, which stays pending; a caller's own
     * process stops only for a fatal signal. */
    if (current->flags & PF_KTHREAD) return signal_pending(current);
    return fatal_signal_pending(current);
}

int mk_wait_event(struct mk_waitq* q, int (*cond)(void*), void* arg, unsigned ms,
                  int interruptible) {
    long left, timeout = msecs_to_jiffies(ms);
    if (interruptible) {
        if (mk_stop_pending()) return cond(arg) ? 1 : MK_ERESTARTSYS;
        left = wait_event_interruptible_timeout(q->head, cond(arg), timeout);
        if (left < 0) return MK_ERESTARTSYS;
    } else {
        left = wait_event_timeout(q->head, cond(arg), timeout);
    }
    return left > 0 ? 1 : 0;
}

int mk_msleep(unsigned ms, int interruptible) {
    if (!interruptible) {
        msleep(ms);
        return 0;
    }
    if (mk_stop_pending()) return MK_ERESTARTSYS;
    msleep_interruptible(ms);
    return mk_stop_pending() ? MK_ERESTARTSYS : 0;
}

static void mk_submit_deferred(struct work_struct* work);
static DEFINE_SPINLOCK(mk_deferred_lock);
static struct bio_list mk_deferred = BIO_EMPTY_LIST;
static DECLARE_WORK(mk_deferred_work, mk_submit_deferred);

/* The only work the driver puts on the kernel's shared queue: bios a completion submitted. */
void mk_flush_scheduled_work(void) {
    flush_work(&mk_deferred_work);
}

void mk_yield(void) {
    if (mk_may_sleep())
        cond_resched();
    else
        cpu_relax();
}

/* ---- threads ---- */

/* Every thread the driver started, until its module goes: the unload waits for each
 * one's last instruction, since a thread that has cleared its running flag still runs
 * code of the module. */
struct mk_kthread {
    struct list_head link;
    struct task_struct* task;
    int pid;
    int exited;
    int (*fn)(void*);
    void* arg;
    struct completion done;
};

static LIST_HEAD(mk_threads);
static DEFINE_SPINLOCK(mk_threads_lock);

static int mk_thread_main(void* p) {
    struct mk_kthread* t = p;
    allow_signal(SIGTERM);
    t->fn(t->arg);
    spin_lock(&mk_threads_lock);
    t->exited = 1;
    spin_unlock(&mk_threads_lock);
    kthread_complete_and_exit(&t->done, 0);
}

/* Frees the records of threads that have ended (all of them when `wait`). */
static void mk_threads_reap(int wait) {
    struct mk_kthread *t, *next;
    LIST_HEAD(dead);
    spin_lock(&mk_threads_lock);
    list_for_each_entry_safe(t, next, &mk_threads, link) {
        if (wait || completion_done(&t->done)) list_move(&t->link, &dead);
    }
    spin_unlock(&mk_threads_lock);
    list_for_each_entry_safe(t, next, &dead, link) {
        wait_for_completion(&t->done);
        list_del(&t->link);
        kfree(t);
    }
}

int mk_thread_start(const char* name, int (*fn)(void*), void* arg) {
    struct mk_kthread* t;
    struct task_struct* task;
    mk_threads_reap(0);
    t = kzalloc(sizeof *t, GFP_KERNEL);
    if (!t) return -ENOMEM;
    t->fn = fn;
    t->arg = arg;
    init_completion(&t->done);
    task = kthread_create(mk_thread_main, t, "%s", name);
    if (IS_ERR(task)) {
        kfree(t);
        return (int)PTR_ERR(task);
    }
    t->task = task;
    t->pid = task_pid_nr(task);
    spin_lock(&mk_threads_lock);
    list_add_tail(&t->link, &mk_threads);
    spin_unlock(&mk_threads_lock);
    wake_up_process(task);
    return t->pid;
}

void mk_thread_signal_stop(int pid) {
    struct mk_kthread* t;
    spin_lock(&mk_threads_lock);
    list_for_each_entry(t, &mk_threads, link) {
        if (t->pid == pid && !t->exited) {
            send_sig(SIGTERM, t->task, 1);
            break;
        }
    }
    spin_unlock(&mk_threads_lock);
}

int mk_current_pid(void) {
    return task_pid_nr(current);
}

void mk_svc_threads_exit(void) {
    mk_threads_reap(1);
}

/* ---- time ---- */

uint32_t mk_seconds(void) {
    return (uint32_t)ktime_get_real_seconds();
}

uint64_t mk_ticks_ms(void) {
    return (uint64_t)ktime_to_ms(ktime_get());
}

/* ---- block devices held by the driver ---- */

struct mk_bdev {
    struct file* file; /* held for the NMP's life: the device cannot go away under it */
    struct block_device* bdev;
};

struct mk_bdev* mk_bdev_from_fd(int fd) {
    struct file* f = fget(fd);
    struct mk_bdev* b;
    if (!f) return NULL;
    if (!S_ISBLK(file_inode(f)->i_mode)) {
        fput(f);
        return NULL;
    }
    b = kzalloc(sizeof *b, GFP_KERNEL);
    if (!b) {
        fput(f);
        return NULL;
    }
    b->file = f;
    b->bdev = I_BDEV(f->f_mapping->host);
    return b;
}

void mk_bdev_put(struct mk_bdev* b) {
    if (!b) return;
    fput(b->file);
    kfree(b);
}

int mk_bdev_logical_block_size(struct mk_bdev* b) {
    return b ? (int)bdev_logical_block_size(b->bdev) : 512;
}

int mk_bdev_physical_block_size(struct mk_bdev* b) {
    return b ? (int)bdev_physical_block_size(b->bdev) : 512;
}

static void mk_bio_done(struct bio* bio) {
    struct mk_bio* mb = bio->bi_private;
    int error = blk_status_to_errno(bio->bi_status);
    bio_put(bio);
    mb->end_io(mb, error);
}

/* Single-page pieces of a buffer in the kernel's direct map. */
static unsigned mk_pieces(const void* data, uint32_t len) {
    unsigned long start = (unsigned long)data, end = start + len;
    return len ? (unsigned)(PFN_UP(end) - PFN_DOWN(start)) : 0;
}

void mk_submit_bio(struct mk_bio* mb) {
    unsigned pieces = 0, i;
    unsigned long flags;
    struct bio* bio;
    for (i = 0; i < mb->vcnt; i++) pieces += mk_pieces(mb->vec[i].data, mb->vec[i].len);
    if (!mb->bdev || pieces == 0 || pieces > BIO_MAX_VECS) {
        mb->end_io(mb, -EIO);
        return;
    }
    /* Completions may submit again; they run in interrupt context. */
    bio = bio_alloc(mb->bdev->bdev, (unsigned short)pieces, mb->write ? REQ_OP_WRITE : REQ_OP_READ,
                    mk_may_sleep() ? GFP_NOIO : GFP_ATOMIC);
    if (!bio) {
        mb->end_io(mb, -ENOMEM);
        return;
    }
    bio->bi_iter.bi_sector = mb->sector;
    for (i = 0; i < mb->vcnt; i++) {
        char* p = mb->vec[i].data;
        uint32_t left = mb->vec[i].len;
        while (left) {
            unsigned off = offset_in_page(p), n = min_t(unsigned, left, PAGE_SIZE - off);
            if (bio_add_page(bio, virt_to_page(p), n, off) != n) {
                bio_put(bio);
                mb->end_io(mb, -EIO);
                return;
            }
            p += n;
            left -= n;
        }
    }
    bio->bi_private = mb;
    bio->bi_end_io = mk_bio_done;
    if (mk_may_sleep()) {
        submit_bio(bio);
        return;
    }
    /* From a completion, submit_bio would add the bio to the plug of whatever task the
     * interrupt came in (current->plug), which that task may be flushing at that moment:
     * its list came apart (a NULL request in blk_mq_flush_plug_list). */
    spin_lock_irqsave(&mk_deferred_lock, flags);
    bio_list_add(&mk_deferred, bio);
    spin_unlock_irqrestore(&mk_deferred_lock, flags);
    schedule_work(&mk_deferred_work);
}

/* In process context, in the order they were submitted. */
static void mk_submit_deferred(struct work_struct* work) {
    for (;;) {
        unsigned long flags;
        struct bio* bio;
        spin_lock_irqsave(&mk_deferred_lock, flags);
        bio = bio_list_pop(&mk_deferred);
        spin_unlock_irqrestore(&mk_deferred_lock, flags);
        if (!bio) return;
        submit_bio(bio);
    }
}

struct mk_plug {
    struct blk_plug plug;
};

struct mk_plug* mk_plug_start(void) {
    struct mk_plug* p = kmalloc(sizeof *p, GFP_NOIO);
    if (p) blk_start_plug(&p->plug);
    return p;
}

void mk_plug_finish(struct mk_plug* p) {
    if (!p) return;
    blk_finish_plug(&p->plug);
    kfree(p);
}

/* ---- status files ---- */

static int mk_seq_show(struct seq_file* m, void* v) {
    void (*show)(struct mk_seq*) = m->private;
    show((struct mk_seq*)m);
    return 0;
}

void mk_seq_printf(struct mk_seq* s, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    seq_vprintf((struct seq_file*)s, fmt, ap);
    va_end(ap);
}

int mk_proc_create(const char* name, void (*show)(struct mk_seq*)) {
    return proc_create_single_data(name, 0444, NULL, mk_seq_show, show) ? 0 : -ENOMEM;
}

void mk_proc_remove(const char* name) {
    remove_proc_entry(name, NULL);
}

/* 6.1 removes an entry after the reads in progress; an open file does not hold it. */
int mk_proc_users(const char* name) {
    return 0;
}

size_t mk_seq_len(struct mk_seq* s) {
    return ((struct seq_file*)s)->count;
}

/* Directories of files with an argument. A file's entry lives until its directory is
 * removed; each open copies what its reads need, as removal waits for the opens to close. */
struct mk_proc_file {
    struct list_head link;
    void (*show)(struct mk_seq*, long, size_t);
    long arg;
};

struct mk_proc_dir {
    struct list_head link;
    struct list_head files;
    struct proc_dir_entry* pde;
    char name[32];
};

struct mk_proc_open {
    void (*show)(struct mk_seq*, long, size_t);
    long arg;
    size_t asked;
};

static LIST_HEAD(mk_proc_dirs);
static DEFINE_MUTEX(mk_proc_dirs_lock);

static struct mk_proc_dir* mk_proc_dir_find(const char* dir) {
    struct mk_proc_dir* d;
    list_for_each_entry(d, &mk_proc_dirs, link) if (!strcmp(d->name, dir)) return d;
    return NULL;
}

static int mk_proc_arg_show(struct seq_file* m, void* v) {
    struct mk_proc_open* o = m->private;
    o->show((struct mk_seq*)m, o->arg, o->asked);
    return 0;
}

static int mk_proc_arg_open(struct inode* inode, struct file* file) {
    struct mk_proc_file* f = pde_data(inode);
    struct mk_proc_open* o = kzalloc(sizeof *o, GFP_KERNEL);
    int r;
    if (!o) return -ENOMEM;
    o->show = f->show;
    o->arg = f->arg;
    r = single_open(file, mk_proc_arg_show, o);
    if (r) kfree(o);
    return r;
}

static ssize_t mk_proc_arg_read(struct file* file, char __user* buf, size_t count, loff_t* ppos) {
    struct seq_file* m = file->private_data;
    ((struct mk_proc_open*)m->private)->asked = count;
    return seq_read(file, buf, count, ppos);
}

static ssize_t mk_proc_arg_write(struct file* file, const char __user* buf, size_t count,
                                 loff_t* ppos) {
    return count;
}

static int mk_proc_arg_release(struct inode* inode, struct file* file) {
    void* o = ((struct seq_file*)file->private_data)->private;
    int r = single_release(inode, file);
    kfree(o);
    return r;
}

static const struct proc_ops mk_proc_arg_ops = {
    .proc_open = mk_proc_arg_open,
    .proc_read = mk_proc_arg_read,
    .proc_write = mk_proc_arg_write,
    .proc_lseek = seq_lseek,
    .proc_release = mk_proc_arg_release,
};

int mk_proc_mkdir(const char* dir) {
    struct mk_proc_dir* d;
    int r = 0;
    if (strlen(dir) >= sizeof d->name) return -ENAMETOOLONG;
    mutex_lock(&mk_proc_dirs_lock);
    if (mk_proc_dir_find(dir)) {
        r = -EEXIST;
    } else if (!(d = kzalloc(sizeof *d, GFP_KERNEL))) {
        r = -ENOMEM;
    } else {
        strscpy(d->name, dir, sizeof d->name);
        INIT_LIST_HEAD(&d->files);
        d->pde = proc_mkdir(dir, NULL);
        if (d->pde)
            list_add(&d->link, &mk_proc_dirs);
        else {
            kfree(d);
            r = -ENOMEM;
        }
    }
    mutex_unlock(&mk_proc_dirs_lock);
    return r;
}

int mk_proc_create_in(const char* dir, const char* name, int writable,
                      void (*show)(struct mk_seq*, long, size_t), long arg) {
    struct mk_proc_dir* d;
    struct mk_proc_file* f = NULL;
    int r = 0;
    mutex_lock(&mk_proc_dirs_lock);
    if (!(d = mk_proc_dir_find(dir))) {
        r = -ENOENT;
    } else if (!(f = kzalloc(sizeof *f, GFP_KERNEL))) {
        r = -ENOMEM;
    } else {
        f->show = show;
        f->arg = arg;
        if (proc_create_data(name, writable ? 0644 : 0444, d->pde, &mk_proc_arg_ops, f))
            list_add(&f->link, &d->files);
        else {
            kfree(f);
            r = -ENOMEM;
        }
    }
    mutex_unlock(&mk_proc_dirs_lock);
    return r;
}

void mk_proc_remove_dir(const char* dir) {
    struct mk_proc_dir* d;
    struct mk_proc_file *f, *next;
    mutex_lock(&mk_proc_dirs_lock);
    d = mk_proc_dir_find(dir);
    if (d) list_del(&d->link);
    mutex_unlock(&mk_proc_dirs_lock);
    if (!d) return;
    proc_remove(d->pde); /* waits for the reads and opens in progress */
    list_for_each_entry_safe(f, next, &d->files, link) kfree(f);
    kfree(d);
}

/* ---- the caller of a control call ---- */

int mk_copy_from_user(void* dst, unsigned long uaddr, size_t n) {
    return copy_from_user(dst, (const void __user*)uaddr, n) ? -MK_EFAULT : 0;
}

int mk_copy_to_user(unsigned long uaddr, const void* src, size_t n) {
    return copy_to_user((void __user*)uaddr, src, n) ? -MK_EFAULT : 0;
}

int mk_capable_admin(void) {
    return capable(CAP_SYS_ADMIN);
}
