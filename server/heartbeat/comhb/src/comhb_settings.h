// Limits of the serial daemon's own settings (the heartbeat time-out and interval follow
// the LAN daemon's corrections in hbcore.h).
#pragma once

// Thread stack size: 0 or below is the system default, 1 to 16383 becomes 16384.
inline int comhb_stacksize(int v) {
    return v <= 0 ? 0 : v < 16384 ? 16384 : v;
}
// The re-open switch is on only for 1.
inline int comhb_reopenflag(int v) {
    return v == 1 ? 1 : 0;
}
// The re-open needs room for three intervals and 7 s before the time-out.
inline bool comhb_reopen_too_short(int hbto, int hbint) {
    return static_cast<long long>(hbto) < 3LL * hbint + 7000;
}
