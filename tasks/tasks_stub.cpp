// Placeholder entries until the task list lands: each returns its failure value.
#include "tasks/tasks.h"

int RTOS_GetNumThreads() { return 0; }
uint32_t RTOS_GetCurrentThreadId() { return 0; }
int RTOS_GetThreadInfo(int, THREAD_INFO*) { return -1; }
void TASKS_ResetSnapshot() {}
int RTOS_OnStateChange(int) { return 0; }
void WINDOW_ResetWindow() {}
