// SPDX-License-Identifier: Apache-2.0
/*
 * Velto-compatible test kernel: public types and services.
 *
 * The names of the kernel globals and of the task structure's members are the
 * names a debugger's kernel awareness looks up; keep them as they are.
 */
#ifndef OS_H
#define OS_H

#include <stdint.h>

#ifndef OS_VERSION
#error "OS_VERSION must be defined by the build"
#endif

typedef int32_t OS_TIME;
typedef uint8_t OS_STAT;
typedef uint8_t OS_PRIO;
typedef uint8_t OS_TASK_EVENT;

/* Status byte: bits 0-1 suspension count, bit 2 timeout armed, bits 3-7 the
 * reason the task waits. */
#define OS_STAT_SUSPEND_MASK 0x03u
#define OS_STAT_TIMEOUT 0x04u
#define OS_STAT_WAIT_EVENT 0x08u
#define OS_STAT_WAIT_SEMA_ZERO 0x10u
#define OS_STAT_WAIT_MBOX_FULL 0x38u
#define OS_STAT_WAIT_MBOX_EMPTY 0x40u
#define OS_STAT_WAIT_MASK 0xF8u

#define OS_STACK_FILL 0xCDu

#ifdef OS_TASK_TYPE_OS_TASK
/* Kernels of this build style name the task type OS_TASK only. */
#define OS_TASK_TAG OS_TASK
typedef struct OS_TASK OS_TASK;
#else
#define OS_TASK_TAG OS_TASK_STRUCT
typedef struct OS_TASK_STRUCT OS_TASK_STRUCT;
typedef struct OS_TASK_STRUCT OS_TASK;
#endif

struct OS_TASK_TAG {
    OS_TASK* pNext;          /* chain of all tasks, by priority */
    void* pStack;            /* lowest word of the saved context */
    OS_TIME Timeout;         /* absolute tick of the timeout, if armed */
    OS_STAT Stat;            /* see OS_STAT_... */
    OS_PRIO Priority;        /* larger runs first */
    OS_TASK_EVENT Events;    /* events received */
    OS_TASK_EVENT EventMask; /* events waited for */
    OS_TASK* pPrev;          /* back link of the task chain */
    const char* Name;        /* zero-terminated task name */
    uint32_t NumActivations; /* times the task was switched in */
    uint32_t NumPreemptions; /* times it was switched out by the tick */
    uint32_t StackSize;      /* bytes */
    void* pStackBot;         /* lowest address of the stack */
    uint32_t ExecTotal;      /* ticks spent running */
    uint32_t ExecLast;       /* tick of the last switch-in */
    uint32_t Load;           /* ticks run in the current second */
    uint32_t Id;             /* creation index */
    void* pWaitObj;          /* object waited for, if any */
    OS_TASK* pWaitNext;      /* next waiter on the same object */
    uint32_t TimeSliceRem;   /* ticks left of its round-robin slice */
};

typedef struct OS_GLOBAL_STRUCT {
    OS_TASK* pCurrentTask; /* task whose context the CPU holds */
    OS_TASK* pActiveTask;  /* task the scheduler chose to run */
    OS_TASK* pTask;        /* first task of the chain */
    OS_TIME Time;          /* ticks since start */
    uint32_t SwitchCnt;    /* context switches so far */
} OS_GLOBAL_STRUCT;

#ifdef OS_SEPARATE_GLOBALS
extern OS_TASK* volatile OS_pCurrentTask;
extern OS_TASK* volatile OS_pActiveTask;
extern OS_TASK* volatile OS_pTask;
extern volatile OS_TIME OS_Time;
extern volatile uint32_t OS_SwitchCnt;
#define OS_CURRENT OS_pCurrentTask
#define OS_ACTIVE OS_pActiveTask
#define OS_TASKS OS_pTask
#define OS_TIME_NOW OS_Time
#define OS_SWITCHES OS_SwitchCnt
#else
extern volatile OS_GLOBAL_STRUCT OS_Global;
#define OS_CURRENT OS_Global.pCurrentTask
#define OS_ACTIVE OS_Global.pActiveTask
#define OS_TASKS OS_Global.pTask
#define OS_TIME_NOW OS_Global.Time
#define OS_SWITCHES OS_Global.SwitchCnt
#endif

typedef struct {
    OS_TASK* pWaiting;
    int32_t Count;
} OS_CSEMA;

typedef struct {
    OS_TASK* pWaiting;
    uint32_t Msg;
    uint8_t Full;
} OS_MAILBOX;

/* One row per task, written at each switch-out: the register state the task
 * will continue with, for tests that check a debugger's reconstruction. */
typedef struct {
    OS_TASK* pTask;
    uint32_t Sp;    /* stack pointer the task resumes with */
    uint32_t Pc;    /* address the task resumes at */
    uint32_t Frame; /* address of the saved context (pStack) */
    uint32_t Kind;  /* 1 preempted by the tick, 2 blocked in a kernel call */
    uint32_t Count; /* switch-outs so far */
} OS_DEBUG_SWITCH;

#define OS_MAX_TASKS 10

extern OS_DEBUG_SWITCH OS_DebugSwitch[OS_MAX_TASKS];
extern volatile const uint32_t OS_Version;

void OS_Init(void);
void OS_CreateTask(OS_TASK* pTask, const char* name, OS_PRIO prio, void (*entry)(void), void* stack,
                   uint32_t stackSize);
void OS_Start(void) __attribute__((noreturn));

/* Blocking services; they return once the task runs again. */
void OS_Delay(OS_TIME ticks);
void OS_WaitEvent(OS_TASK_EVENT mask);
void OS_SignalEvent(OS_TASK* pTask, OS_TASK_EVENT events);
void OS_SemaTake(OS_CSEMA* pSema);
void OS_SemaGive(OS_CSEMA* pSema);
void OS_MailGet(OS_MAILBOX* pMbox);
void OS_MailPutTimed(OS_MAILBOX* pMbox, uint32_t msg, OS_TIME ticks);
void OS_Suspend(OS_TASK* pTask);

/* Ends a task (0: the calling task, and then it does not return). */
void OS_TerminateTask(OS_TASK* pTask);
/* Gives a task another name (a constant text). */
void OS_SetTaskName(OS_TASK* pTask, const char* name);

/* Starts the kernel's trace recorder (firmware/trace) on its ring, in
 * VT_MODE_FLIGHT or VT_MODE_STREAMING; before OS_CreateTask. Returns
 * VeltoTrace_Start's result. */
int OS_TraceStart(uint32_t mode);

/* Called on a fatal error the kernel finds (e.g. "stack overflow": a task's
 * lowest stack word lost its fill pattern). Must not return; the kernel's
 * own spins. */
void OS_Error(const char* message);

#endif
