/* SPDX-License-Identifier: Apache-2.0 */
/*
 * Kernel core: the task chain, the scheduler, the tick and the blocking
 * services. The CPU-specific parts (context frames, timer, locking) live in
 * port/.
 */
#include "os.h"
#include "os_port.h"
#include "velto_trace.h"

#ifdef OS_SEPARATE_GLOBALS
OS_TASK* volatile OS_pCurrentTask;
OS_TASK* volatile OS_pActiveTask;
OS_TASK* volatile OS_pTask;
volatile OS_TIME OS_Time;
volatile uint32_t OS_SwitchCnt;
#else
volatile OS_GLOBAL_STRUCT OS_Global;
#endif

__attribute__((used)) volatile const uint32_t OS_Version = OS_VERSION;
OS_DEBUG_SWITCH OS_DebugSwitch[OS_MAX_TASKS];

/* Keeps the task type in the debug information under its own name. */
__attribute__((used)) static const OS_TASK* const OS__TaskTypeAnchor = 0;

#define OS_TIME_SLICE 5
#define OS_TICKS_PER_LOAD 1000

static uint32_t OS__NumTasks;
static uint32_t OS__LoadTicks;

static int OS__IsReady(const OS_TASK* t) {
    return t->Stat == 0;
}

/* Highest-priority ready task; among equals, the current task keeps the CPU
 * unless its time slice is used up (rotate). */
static OS_TASK* OS__Pick(int rotate) {
    OS_TASK* first = 0;
    for (OS_TASK* t = OS_TASKS; t; t = t->pNext) {
        if (OS__IsReady(t)) {
            first = t;
            break;
        }
    }
    if (!first) {
        return 0;
    }
    OS_TASK* cur = OS_CURRENT;
    if (cur && OS__IsReady(cur) && cur->Priority == first->Priority) {
        if (!rotate) {
            return cur;
        }
        for (OS_TASK* t = cur->pNext; t && t->Priority == first->Priority; t = t->pNext) {
            if (OS__IsReady(t)) {
                return t;
            }
        }
    }
    return first;
}

void OS_Init(void) {
    OS_CURRENT = 0;
    OS_ACTIVE = 0;
    OS_TASKS = 0;
    OS_TIME_NOW = 0;
    OS_SWITCHES = 0;
    OS__NumTasks = 0;
}

void OS_CreateTask(OS_TASK* pTask, const char* name, OS_PRIO prio, void (*entry)(void), void* stack,
                   uint32_t stackSize) {
    const uint32_t s = OS_PORT_Lock();
    uint8_t* p = (uint8_t*)stack;
    for (uint32_t i = 0; i < stackSize; i++) {
        p[i] = OS_STACK_FILL;
    }
    uint8_t* t = (uint8_t*)pTask;
    for (uint32_t i = 0; i < sizeof(*pTask); i++) {
        t[i] = 0;
    }
    pTask->Name = name;
    pTask->Priority = prio;
    pTask->pStackBot = stack;
    pTask->StackSize = stackSize;
    pTask->Id = OS__NumTasks++;
    pTask->TimeSliceRem = OS_TIME_SLICE;
    OS_PORT_InitStack(pTask, entry);

    /* Insert by priority, after tasks of the same priority. */
    OS_TASK* prev = 0;
    OS_TASK* cur = OS_TASKS;
    while (cur && cur->Priority >= prio) {
        prev = cur;
        cur = cur->pNext;
    }
    pTask->pNext = cur;
    pTask->pPrev = prev;
    if (cur) {
        cur->pPrev = pTask;
    }
    if (prev) {
        prev->pNext = pTask;
    } else {
        OS_TASKS = pTask;
    }
    VeltoTrace_TaskCreate(pTask, name);
    VeltoTrace_TaskReady(pTask);
    /* Created by a running task: a higher priority runs at once. */
    if (OS_CURRENT && prio > OS_CURRENT->Priority) {
        OS_ACTIVE = pTask;
        OS_PORT_RequestSwitch();
    }
    OS_PORT_Unlock(s);
}

void OS_SetTaskName(OS_TASK* pTask, const char* name) {
    const uint32_t s = OS_PORT_Lock();
    pTask->Name = name;
    VeltoTrace_TaskRename(pTask, name);
    OS_PORT_Unlock(s);
}

void OS_Start(void) {
    OS_ACTIVE = OS__Pick(0);
    OS_PORT_StartTimer();
    OS_PORT_Start();
}

/* The kernel's error hook; the application may define its own (it must not
 * return). */
__attribute__((weak)) void OS_Error(const char* message) {
    (void)message;
    for (;;) {
    }
}

/* A task's lowest stack word keeps the fill pattern unless the task ran
 * past the end of its stack. */
static void OS__CheckStack(const OS_TASK* t) {
    const uint32_t fill = OS_STACK_FILL * 0x01010101u;
    if (t->pStackBot && *(const volatile uint32_t*)t->pStackBot != fill) {
        OS_Error("stack overflow");
    }
}

/* Called by the port's switch code with the context already saved: records
 * where it lies and what the task will resume with. */
void OS__SaveContext(uint32_t* frame, uint32_t kind) {
    OS_TASK* t = OS_CURRENT;
    if (!t) {
        return;
    }
    OS_SWITCHES = OS_SWITCHES + 1;
    frame[0] = OS_SWITCHES; /* CTRS: switch count at this switch-out */
    t->pStack = frame;
    OS__CheckStack(t);
    if (kind == OS_SWITCH_PREEMPTED) {
        t->NumPreemptions++;
        if (OS__IsReady(t)) {
            VeltoTrace_TaskReady(t); /* leaves the CPU still ready */
        }
    }
    if (t->Id < OS_MAX_TASKS) {
        OS_DEBUG_SWITCH* d = &OS_DebugSwitch[t->Id];
        uint32_t sp;
        uint32_t pc;
        OS_PORT_TrueState(frame, kind, &sp, &pc);
        d->pTask = t;
        d->Sp = sp;
        d->Pc = pc;
        d->Frame = (uint32_t)frame;
        d->Kind = kind;
        d->Count++;
    }
}

/* Chooses the task to run next and returns its saved context. Runs with the
 * kernel locked; idles while no task is ready. */
void* OS__NextTask(void) {
    OS_TASK* next = OS_ACTIVE;
    if (!next || !OS__IsReady(next)) {
        next = OS__Pick(0);
    }
    if (!next) {
        OS_CURRENT = 0;
        VeltoTrace_TaskSwitchedIn(0);
        do {
            OS_PORT_Idle();
            next = OS__Pick(0);
        } while (!next);
    }
    OS_ACTIVE = next;
    OS_CURRENT = next;
    OS_PORT_StackLimit(next->pStackBot);
    next->NumActivations++;
    VeltoTrace_TaskSwitchedIn(next);
    next->ExecLast = (uint32_t)OS_TIME_NOW;
    return next->pStack;
}

static void OS__Wake(OS_TASK* t) {
    t->Stat &= OS_STAT_SUSPEND_MASK;
    t->pWaitObj = 0;
    if (t->Stat == 0) {
        VeltoTrace_TaskReady(t);
    }
}

/* Removes t from the waiter chain that starts at *head. */
static void OS__Unlink(OS_TASK** head, OS_TASK* t) {
    for (OS_TASK** p = head; *p; p = &(*p)->pWaitNext) {
        if (*p == t) {
            *p = t->pWaitNext;
            t->pWaitNext = 0;
            return;
        }
    }
}

/* Returns 1 when another task should run now. */
int OS__Tick(void) {
    OS_TIME now = OS_TIME_NOW + 1;
    OS_TIME_NOW = now;
    OS_TASK* cur = OS_CURRENT;
    int rotate = 0;
    if (cur) {
        OS__CheckStack(cur);
        cur->ExecTotal++;
        cur->Load++;
        if (--cur->TimeSliceRem == 0) {
            cur->TimeSliceRem = OS_TIME_SLICE;
            rotate = 1;
        }
    }
    if (++OS__LoadTicks >= OS_TICKS_PER_LOAD) {
        OS__LoadTicks = 0;
        for (OS_TASK* t = OS_TASKS; t; t = t->pNext) {
            t->Load = 0;
        }
    }
    for (OS_TASK* t = OS_TASKS; t; t = t->pNext) {
        if ((t->Stat & OS_STAT_TIMEOUT) && (int32_t)(now - t->Timeout) >= 0) {
            if (t->pWaitObj) {
                OS__Unlink((OS_TASK**)t->pWaitObj, t);
            }
            OS__Wake(t);
        }
    }
    OS_TASK* next = OS__Pick(rotate);
    OS_ACTIVE = next;
    return next != 0 && next != cur;
}

/* Blocks the current task; the caller holds the lock and switches next. */
static int OS__Block(uint8_t reason, OS_TIME ticks, OS_TASK** waiters) {
    OS_TASK* t = OS_CURRENT;
    t->Stat = (uint8_t)((t->Stat & OS_STAT_SUSPEND_MASK) | reason);
    if (ticks > 0) {
        t->Timeout = OS_TIME_NOW + ticks;
        t->Stat |= OS_STAT_TIMEOUT;
    }
    if (waiters) {
        t->pWaitNext = 0;
        OS_TASK** p = waiters;
        while (*p) {
            p = &(*p)->pWaitNext;
        }
        *p = t;
        t->pWaitObj = waiters;
    }
    OS_ACTIVE = OS__Pick(0);
    return 1;
}

/* Wakes a task from outside (service call or init) and lets the scheduler
 * decide at once. */
static void OS__MakeReady(OS_TASK* t) {
    OS__Wake(t);
    if (OS_CURRENT && t->Priority > OS_CURRENT->Priority) {
        OS_ACTIVE = t;
        OS_PORT_RequestSwitch();
    }
}

/* The *_Prep functions are the C halves of the blocking services; the
 * assembly entry points switch away when they return 1, with the lock held. */

int OS__DelayPrep(OS_TIME ticks) {
    (void)OS_PORT_Lock();
    if (ticks <= 0) {
        OS_PORT_Unlock(0);
        return 0;
    }
    return OS__Block(0, ticks, 0);
}

int OS__WaitEventPrep(OS_TASK_EVENT mask) {
    (void)OS_PORT_Lock();
    OS_TASK* t = OS_CURRENT;
    if (t->Events & mask) {
        t->Events &= (OS_TASK_EVENT)~mask;
        OS_PORT_Unlock(0);
        return 0;
    }
    t->EventMask = mask;
    return OS__Block(OS_STAT_WAIT_EVENT, 0, 0);
}

void OS_SignalEvent(OS_TASK* pTask, OS_TASK_EVENT events) {
    uint32_t s = OS_PORT_Lock();
    pTask->Events |= events;
    if ((pTask->Stat & OS_STAT_WAIT_MASK) == OS_STAT_WAIT_EVENT &&
        (pTask->Events & pTask->EventMask)) {
        pTask->Events &= (OS_TASK_EVENT)~pTask->EventMask;
        OS__MakeReady(pTask);
    }
    OS_PORT_Unlock(s);
}

int OS__SemaTakePrep(OS_CSEMA* pSema) {
    (void)OS_PORT_Lock();
    if (pSema->Count > 0) {
        pSema->Count--;
        OS_PORT_Unlock(0);
        return 0;
    }
    return OS__Block(OS_STAT_WAIT_SEMA_ZERO, 0, &pSema->pWaiting);
}

void OS_SemaGive(OS_CSEMA* pSema) {
    uint32_t s = OS_PORT_Lock();
    OS_TASK* t = pSema->pWaiting;
    if (t) {
        OS__Unlink(&pSema->pWaiting, t);
        OS__MakeReady(t);
    } else {
        pSema->Count++;
    }
    OS_PORT_Unlock(s);
}

int OS__MailGetPrep(OS_MAILBOX* pMbox) {
    (void)OS_PORT_Lock();
    if (pMbox->Full) {
        pMbox->Full = 0;
        OS_PORT_Unlock(0);
        return 0;
    }
    return OS__Block(OS_STAT_WAIT_MBOX_EMPTY, 0, &pMbox->pWaiting);
}

int OS__MailPutTimedPrep(OS_MAILBOX* pMbox, uint32_t msg, OS_TIME ticks) {
    (void)OS_PORT_Lock();
    if (!pMbox->Full) {
        pMbox->Msg = msg;
        pMbox->Full = 1;
        OS_PORT_Unlock(0);
        return 0;
    }
    return OS__Block(OS_STAT_WAIT_MBOX_FULL, ticks, &pMbox->pWaiting);
}

int OS__SuspendPrep(OS_TASK* pTask) {
    (void)OS_PORT_Lock();
    if ((pTask->Stat & OS_STAT_SUSPEND_MASK) != OS_STAT_SUSPEND_MASK) {
        pTask->Stat++;
    }
    if (pTask == OS_CURRENT) {
        OS_ACTIVE = OS__Pick(0);
        return 1;
    }
    OS_PORT_Unlock(0);
    return 0;
}

/* Ends a task (0: the calling task): out of the task chain and any wait;
 * its record and stack belong to the caller again. Ending the calling
 * task does not return. */
int OS__TerminatePrep(OS_TASK* pTask) {
    (void)OS_PORT_Lock();
    OS_TASK* t = pTask ? pTask : OS_CURRENT;
    if (t->pWaitObj) {
        OS__Unlink((OS_TASK**)t->pWaitObj, t);
        t->pWaitObj = 0;
    }
    if (t->pPrev) {
        t->pPrev->pNext = t->pNext;
    } else if (OS_TASKS == t) {
        OS_TASKS = t->pNext;
    }
    if (t->pNext) {
        t->pNext->pPrev = t->pPrev;
    }
    t->pNext = 0;
    t->pPrev = 0;
    t->Stat = OS_STAT_SUSPEND_MASK;
    VeltoTrace_TaskDelete(t);
    if (OS_ACTIVE == t || t == OS_CURRENT) {
        OS_ACTIVE = OS__Pick(0);
    }
    if (t == OS_CURRENT) {
        return 1;
    }
    OS_PORT_Unlock(0);
    return 0;
}
