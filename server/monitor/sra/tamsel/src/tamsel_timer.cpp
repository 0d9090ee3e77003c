// A table of 128 timer events swept every ten seconds by a loop that owns its thread.
#include <unistd.h>

#include <ctime>
#include <new>

#include "tamsel.h"
#include "tamsel_internal.h"

namespace {

constexpr int ev_max = 128;
constexpr int looptm = 10;
TAMSEL_TMEV* table = nullptr;

TAMSEL_TMEV* event(int id, int& err) {
    if (table == nullptr) {
        err = TAMSEL_ERR_NOTINIT;
        return nullptr;
    }
    if (id < 1 || id > ev_max) {
        err = TAMSEL_ERR_PARAM;
        return nullptr;
    }
    return &table[id - 1];
}

template <class Change>
int change(int id, Change act) {
    int err = 0;
    TAMSEL_TMEV* ev = event(id, err);
    if (ev == nullptr) {
        tamsel_errno = err;
        return -1;
    }
    if (ev->status == 0) {
        tamsel_errno = TAMSEL_ERR_STATE;
        return -1;
    }
    act(*ev, std::time(nullptr));
    return 0;
}

}  // namespace

namespace tamsel {

int timer_table_init() {
    if (table != nullptr) return 0;
    table = new (std::nothrow) TAMSEL_TMEV[ev_max]();
    if (table == nullptr) {
        tamsel_errno = TAMSEL_ERR_NOMEM;
        return -1;
    }
    for (int i = 0; i < ev_max; ++i) {
        table[i].id = i + 1;
        table[i].next = i + 1 < ev_max ? &table[i + 1] : nullptr;
    }
    return 0;
}

void tmevent_sweep(time_t now) {
    if (table == nullptr) return;
    for (TAMSEL_TMEV* ev = table; ev != nullptr; ev = ev->next) {
        if (ev->status != 1 || now < ev->event_tm) continue;
        if (ev->cont == 1) {
            ev->start_tm = now;
            ev->event_tm = now + ev->arg_tm;
        }
        ev->func(ev->id, ev->arg);
        if (ev->cont == 0) ev->status = 0;
    }
}

}  // namespace tamsel

extern "C" {

int tamsel_tmevent_entry(tamsel_event_func func, void* arg, unsigned long interval, int cont) {
    if (func == nullptr || interval == 0 || interval > 32000000 || (cont != 0 && cont != 1)) {
        tamsel_errno = TAMSEL_ERR_PARAM;
        return -1;
    }
    if (table == nullptr) {
        tamsel_errno = TAMSEL_ERR_NOTINIT;
        return -1;
    }
    for (int i = 0; i < ev_max; ++i) {
        TAMSEL_TMEV& ev = table[i];
        if (ev.status != 0) continue;
        const time_t now = std::time(nullptr);
        ev.func = func;
        ev.arg = arg;
        ev.arg_tm = static_cast<time_t>(interval);
        ev.cont = cont;
        ev.start_tm = now;
        ev.event_tm = now + ev.arg_tm;
        ev.pause_tm = 0;
        ev.status = 1;
        return ev.id;
    }
    tamsel_errno = TAMSEL_ERR_FULL;
    return -1;
}

int tamsel_tmevent_delete(int id) {
    int err = 0;
    TAMSEL_TMEV* ev = event(id, err);
    if (ev == nullptr) {
        tamsel_errno = err;
        return -1;
    }
    ev->status = 0;
    return 0;
}

int tamsel_tmevent_pause(int id) {
    return change(id, [](TAMSEL_TMEV& ev, time_t now) {
        if (ev.status == 1) {
            ev.status = 2;
            ev.pause_tm = now;
        }
    });
}

int tamsel_tmevent_restart(int id) {
    return change(id, [](TAMSEL_TMEV& ev, time_t now) {
        if (ev.status == 2) {
            ev.event_tm += now - ev.pause_tm;
            ev.pause_tm = 0;
            ev.status = 1;
        }
    });
}

int tamsel_tmevent_reset(int id) {
    return change(id, [](TAMSEL_TMEV& ev, time_t now) {
        ev.status = 1;
        ev.start_tm = now;
        ev.event_tm = now + ev.arg_tm;
        ev.pause_tm = 0;
    });
}

TAMSEL_TMEV* tamsel_tmevent_getevent(int id, TAMSEL_TMEV* record) {
    if (table == nullptr) return nullptr;
    if (id == 0) return table;
    if (id < 1 || id > ev_max || record == nullptr) return nullptr;
    *record = table[id - 1];
    return record;
}

void tamsel_tmevent_info(TAMSEL_TMEVINFO* info) {
    if (info == nullptr) return;
    *info = TAMSEL_TMEVINFO{ev_max, 0, 0, 0, looptm};
    if (table == nullptr) return;
    for (int i = 0; i < ev_max; ++i) {
        if (table[i].status == 1)
            ++info->ev_act_num;
        else if (table[i].status == 2)
            ++info->ev_pause_num;
        else
            ++info->ev_idle_num;
    }
}

void tamsel_tmevent_loop(void) {
    if (table == nullptr) return;
    for (;;) {
        tamsel::tmevent_sweep(std::time(nullptr));
        ::sleep(looptm);
    }
}

void __tamsel_tmevent_exit(void) {
    delete[] table;
    table = nullptr;
}
}
