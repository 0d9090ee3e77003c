// What the library's files share among themselves.
#pragma once

namespace tamsel {
// The one work buffer of the process check, the system-log reader and the exec lock.
inline constexpr int work_buffer_size = 32772;
char* work_buffer();
void clear_work_buffer();
int timer_table_init();
void execlock_init(const char* identity, const char* directory);
}  // namespace tamsel
