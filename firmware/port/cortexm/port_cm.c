/* SPDX-License-Identifier: Apache-2.0 */
/*
 * Cortex-M3 / Cortex-M4F port: vector table, reset, SysTick, locking and the
 * initial task frames. The switch itself is in port_cm.S.
 */
#include "os.h"
#include "os_port.h"
#include "velto_trace.h"

#define REG32(a) (*(volatile uint32_t*)(a))
#define SCB_ICSR REG32(0xE000ED04u)
#define SCB_VTOR REG32(0xE000ED08u)
#define SCB_SHPR2 REG32(0xE000ED1Cu)
#define SCB_SHPR3 REG32(0xE000ED20u)
#define SCB_CPACR REG32(0xE000ED88u)
#define SYST_CSR REG32(0xE000E010u)
#define SYST_RVR REG32(0xE000E014u)
#define SYST_CVR REG32(0xE000E018u)
#define ICSR_PENDSVSET (1u << 28)

#define CPU_HZ 25000000u
#define TICK_HZ 1000u

/* Return to thread mode on the process stack, basic frame: in secure state
 * (and on ARMv6-M, ARMv7-M) 0xFFFFFFFD; in the non-secure state of ARMv8-M
 * with the S and ES bits clear. */
#ifdef OS_NONSECURE
#define EXC_RETURN_THREAD_PSP 0xFFFFFFBCu
#else
#define EXC_RETURN_THREAD_PSP 0xFFFFFFFDu
#endif
#define XPSR_THUMB 0x01000000u

extern uint32_t __stack_top[];
extern uint32_t __data_load[], __data_start[], __data_end[], __bss_start[], __bss_end[];
int main(void);
void PendSV_Handler(void);
int OS__Tick(void);

/* Set by a blocking call's SVC; the switch in PendSV reads and clears it. */
volatile uint32_t OS__SwitchKind;

static void OS__TaskExit(void) {
    for (;;) {
    }
}

void OS_PORT_InitStack(OS_TASK* pTask, void (*entry)(void)) {
    uint32_t top = ((uint32_t)pTask->pStackBot + pTask->StackSize) & ~7u;
    uint32_t* hw = (uint32_t*)top - 8 - (OS_FRAME_SHIFT8 ? 2 : 0);
    for (int i = 0; i < 5; i++) {
        hw[i] = 0; /* R0-R3, R12 */
    }
    /* LR 0: a debugger's backtrace ends at the task's function. */
    hw[5] = 0;
    (void)OS__TaskExit;
    hw[6] = (uint32_t)entry & ~1u;
    hw[7] = XPSR_THUMB;
    uint32_t* sw = hw - (OS_FRAME_EXC_RETURN ? 10 : 9);
    for (int i = 0; i < 9; i++) {
        sw[i] = 0; /* CTRS, R4-R11 */
    }
#if OS_FRAME_EXC_RETURN
    sw[9] = EXC_RETURN_THREAD_PSP;
#endif
    pTask->pStack = sw;
}

void OS_PORT_TrueState(const uint32_t* frame, uint32_t kind, uint32_t* sp, uint32_t* pc) {
#if OS_FRAME_EXC_RETURN
    uint32_t excReturn = frame[9];
    const uint32_t* hw = frame + 10;
#else
    uint32_t excReturn = EXC_RETURN_THREAD_PSP;
    const uint32_t* hw = frame + 9;
#endif
    int extended = OS_FPU && !(excReturn & 0x10u);
    if (OS_FRAME_S16_S31 && extended) {
        hw += 16;
    }
    /* Where the CPU stacked the frame, and the SP before it did. */
    uint32_t stacked = (uint32_t)hw + (OS_FRAME_SHIFT8 ? 8u : 0u);
    uint32_t before = stacked + (extended ? 104u : 32u) + ((hw[7] & 0x200u) ? 4u : 0u);
    if (kind == OS_SWITCH_BLOCKED) {
        /* Blocked in a kernel call: the task resumes at the return address. */
        *sp = before + (OS_SWITCH_PUSH8 ? 8u : 0u);
        *pc = hw[5] & ~1u;
    } else {
        *sp = before;
        *pc = hw[6];
    }
}

void OS_PORT_StartTimer(void) {
    SYST_RVR = CPU_HZ / TICK_HZ - 1;
    SYST_CVR = 0;
    SYST_CSR = 7; /* processor clock, interrupt, enable */
}

void OS_PORT_Start(void) {
    __asm volatile("cpsie i\n svc #0" ::: "memory");
    for (;;) {
    }
}

void OS_PORT_RequestSwitch(void) {
    SCB_ICSR = ICSR_PENDSVSET;
}

/* The kernel lock: BASEPRI, or PRIMASK on ARMv6-M, which has no BASEPRI. */
#if OS_ARMV6M
#define OS_LOCK_REG "primask"
#define OS_LOCKED 1u
#else
#define OS_LOCK_REG "basepri"
#define OS_LOCKED OS_BASEPRI_KERNEL
#endif

uint32_t OS_PORT_Lock(void) {
    uint32_t old;
    __asm volatile("mrs %0, " OS_LOCK_REG : "=r"(old));
    __asm volatile("msr " OS_LOCK_REG ", %0\n isb" ::"r"(OS_LOCKED) : "memory");
    return old;
}

void OS_PORT_Unlock(uint32_t state) {
    __asm volatile("msr " OS_LOCK_REG ", %0\n isb" ::"r"(state) : "memory");
}

void OS_PORT_Idle(void) {
    __asm volatile("msr " OS_LOCK_REG ", %0\n isb\n wfi\n" ::"r"(0) : "memory");
    __asm volatile("msr " OS_LOCK_REG ", %0\n isb" ::"r"(OS_LOCKED) : "memory");
}

/* A blocking call ends in an SVC: hand the switch to PendSV, which the CPU
 * tail-chains before the task runs another instruction. */
void SVC_Handler(void) {
    VeltoTrace_IsrEnter(OS_EXC_SVC);
    OS__SwitchKind = OS_SWITCH_BLOCKED;
    SCB_ICSR = ICSR_PENDSVSET;
    OS_PORT_Unlock(0);
    VeltoTrace_IsrExit(OS_EXC_SVC);
}

/* The tick. While the kernel idles (no current task) the idle loop in
 * PendSV picks the task it made ready: no second PendSV. */
void SysTick_Handler(void) {
    VeltoTrace_IsrEnter(OS_EXC_SYSTICK);
    uint32_t s = OS_PORT_Lock();
    if (OS__Tick() && OS_CURRENT) {
        SCB_ICSR = ICSR_PENDSVSET;
    }
    OS_PORT_Unlock(s);
    VeltoTrace_IsrExit(OS_EXC_SYSTICK);
}

/* The trace recorder's time base: the DWT's cycle counter where it counts,
 * else the tick count and SysTick. */
uint32_t OS_PORT_TraceClockHz(void) {
    return CPU_HZ;
}
VeltoTrace_TimestampFn OS_PORT_TraceTimestamp(void) {
    return 0;
}

void OS_PORT_StackLimit(void* bottom) {
#if defined(__ARM_ARCH_8M_MAIN__) || defined(__ARM_ARCH_8_1M_MAIN__)
    /* A push below the task's stack faults (UsageFault, STKOF). */
    __asm volatile("msr psplim, %0" ::"r"(bottom) : "memory");
#else
    (void)bottom;
#endif
}

/* A fault stops here unless the program has handlers of its own (the crash
 * capture's); the smoke test looks for this symbol. */
void OS_Fault_Handler(void) {
    for (;;) {
    }
}
void HardFault_Handler(void) __attribute__((weak, alias("OS_Fault_Handler")));
void MemManage_Handler(void) __attribute__((weak, alias("OS_Fault_Handler")));
void BusFault_Handler(void) __attribute__((weak, alias("OS_Fault_Handler")));
void UsageFault_Handler(void) __attribute__((weak, alias("OS_Fault_Handler")));
void SecureFault_Handler(void) __attribute__((weak, alias("OS_Fault_Handler")));
void NMI_Handler(void) __attribute__((weak, alias("OS_Fault_Handler")));
void IRQ0_Handler(void) __attribute__((weak, alias("OS_Fault_Handler")));

void Reset_Handler(void) {
    uint32_t* src = __data_load;
    for (uint32_t* dst = __data_start; dst < __data_end;) {
        *dst++ = *src++;
    }
    for (uint32_t* dst = __bss_start; dst < __bss_end;) {
        *dst++ = 0;
    }
#if OS_FPU
    SCB_CPACR |= 0xFu << 20; /* CP10, CP11 full access */
    __asm volatile("dsb\n isb" ::: "memory");
#endif
    SCB_SHPR2 = (uint32_t)OS_PRIO_SVC << 24;
    SCB_SHPR3 = ((uint32_t)OS_PRIO_SYSTICK << 24) | ((uint32_t)OS_PRIO_PENDSV << 16);
    main();
    for (;;) {
    }
}

typedef void (*OS_VECTOR)(void);
__attribute__((section(".vectors"), used)) static const OS_VECTOR OS__Vectors[17] = {
    (OS_VECTOR)__stack_top,
    Reset_Handler,
    NMI_Handler,
    HardFault_Handler,
    MemManage_Handler,
    BusFault_Handler,
    UsageFault_Handler,
#if defined(__ARM_ARCH_8M_MAIN__) || defined(__ARM_ARCH_8_1M_MAIN__)
    SecureFault_Handler,
#else
    0,
#endif
    0,
    0,
    0,
    SVC_Handler,
    OS_Fault_Handler,
    0,
    PendSV_Handler,
    SysTick_Handler,
    IRQ0_Handler, /* the board's first interrupt (the demo raises a fault there) */
};
