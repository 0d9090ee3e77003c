// Process-wide state of the control daemon (declared in rc.h).
#include "rc.h"

char rc_localsrvname[256] = "";
std::atomic<int> rc_resume{0};
std::atomic<int> rc_suspend{0};
std::atomic<int> rc_srv_end{0};
std::atomic<int> rc_main_end{0};
std::atomic<int> rc_shutdown_mode{0};
std::atomic<int> rc_normal_end{0};
std::atomic<int> rc_bootwait_end{0};
std::atomic<int> rc_all_end{0};
std::atomic<int> rc_grp_end{0};
std::atomic<int> rc_grp_emstop{0};
ENVBLK_EX g_envblk_ex;
API_FAST_HBTIMEOUT g_fasthbtoapi;
