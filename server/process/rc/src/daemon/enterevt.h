// Event notices: one function per kind, each delivering one MOX_EVT_INFO to every live
// server through the set-event request.
#pragma once

// Event codes come in two bands: small decimal numbers up to 27, and numbers with the 0x8000 bit
// set. The band does not tell success from failure: group failures are 21, 24 and 27 in the low
// band but 0x801d and 0x801e in the high one, so compare whole values, not ranges.
#define MOX_EVENT_SHUTDOWN 1
#define MOX_EVENT_DOWN 2
#define MOX_EVENT_RETURN_TO_CLUSTER 3
#define MOX_EVENT_FAILOVER_START 4
#define MOX_EVENT_FAILOVER_END 5
#define MOX_EVENT_GROUP_START 17
#define MOX_EVENT_GROUP_STOP 18
#define MOX_EVENT_GROUP_FAILOVER_START 19
#define MOX_EVENT_GROUP_FAILOVER_END 20
#define MOX_EVENT_GROUP_FAILOVER_FAILURE 21
#define MOX_EVENT_GROUP_MOVE_START 22
#define MOX_EVENT_GROUP_MOVE_END 23
#define MOX_EVENT_GROUP_MOVE_FAILURE 24
#define MOX_EVENT_GROUP_MIGRATE_START 25
#define MOX_EVENT_GROUP_MIGRATE_END 26
#define MOX_EVENT_GROUP_MIGRATE_FAILURE 27
#define MOX_EVENT_RESOURCE_START_FAIL 0x8006
#define MOX_EVENT_RESOURCE_START_COMPLETE 0x8007
#define MOX_EVENT_NORMAL_START 0x8008
#define MOX_EVENT_RESOURCE_RESTART_START 0x8016
#define MOX_EVENT_RESOURCE_RESTART_END 0x8017
#define MOX_EVENT_RESOURCE_RESTART_FAILURE 0x8018
#define MOX_EVENT_MANAGER_TABLE_CHANGE 0x801a
#define MOX_EVENT_GROUP_START_FAILURE 0x801d
#define MOX_EVENT_GROUP_STOP_FAILURE 0x801e

int enterevt_shutdown(const char* srv);
// Two functions are declared for a server going down, against the one code MOX_EVENT_DOWN above.
int enterevt_down_svdn(const char* srv);
int enterevt_down_isolate(const char* srv);
int enterevt_retcluster(const char* srv);
int enterevt_svfo_strt(const char* srv);
int enterevt_svfo_end(const char* srv);
int enterevt_grpstrt(const char* grp, const char* target);
int enterevt_grpstop(const char* grp, const char* target);
// The failover, move and migrate notices share one signature, in start, end and failure variants.
// The source server comes before the destination, and since all three arguments are plain strings,
// a swapped pair still compiles.
int enterevt_grpfo_strt(const char* grp, const char* from, const char* to);
int enterevt_grpfo_end(const char* grp, const char* from, const char* to);
int enterevt_grpfo_fail(const char* grp, const char* from, const char* to);
int enterevt_grpmove_strt(const char* grp, const char* from, const char* to);
int enterevt_grpmove_end(const char* grp, const char* from, const char* to);
int enterevt_grpmove_fail(const char* grp, const char* from, const char* to);
int enterevt_grpmigrate_strt(const char* grp, const char* from, const char* to);
int enterevt_grpmigrate_end(const char* grp, const char* from, const char* to);
int enterevt_grpmigrate_fail(const char* grp, const char* from, const char* to);
int enterevt_rscstrt_fail(const char* rsc);
int enterevt_rscstrt_cmpl(const char* rsc);
int enterevt_normalstrt(const char* srv);
int enterevt_rscrestrt_strt(const char* rsc);
int enterevt_rscrestrt_end(const char* rsc);
int enterevt_rscrestrt_fail(const char* rsc);
int enterevt_dummy(void);
// The failure counterparts of enterevt_grpstrt and enterevt_grpstop take the same group and target
// pair, with no source server.
int enterevt_grpstrt_fail(const char* grp, const char* target);
int enterevt_grpstop_fail(const char* grp, const char* target);

// Five int arguments stand in a row, so the compiler cannot catch two of them exchanged; check the
// order at each call.
void rc_make_msg_anm(int funccode, int failmon, int actgrp, int result, int size, char* text);
