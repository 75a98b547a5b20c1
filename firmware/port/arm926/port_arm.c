/* SPDX-License-Identifier: Apache-2.0 */
/*
 * ARM port: the tick (SP804 timer 0, on the VIC of QEMU versatilepb with
 * its ARM926 or, -cpu cortex-r5f, a Cortex-R5; on the GIC of vexpress-a9),
 * locking, the initial task frames and the register state each saved
 * context holds.
 */
#include "os.h"
#include "os_port.h"
#include "velto_trace.h"

#define REG32(a) (*(volatile uint32_t*)(a))
#define REG8(a) (*(volatile uint8_t*)(a))
#ifdef OS_BOARD_VEXPRESS
/* vexpress-a9: the motherboard's SP804 on SPI 2 of the Cortex-A9 MPCore's
 * GIC (interrupt 34). */
#define TIMER0_BASE 0x10011000u
#define GIC_DIST 0x1E001000u
#define GIC_CPU 0x1E000100u
#define GICD_CTLR REG32(GIC_DIST + 0x000u)
#define GICD_ISENABLER(n) REG32(GIC_DIST + 0x100u + 4u * (n))
#define GICD_ITARGETSR(id) REG8(GIC_DIST + 0x800u + (id))
#define GICC_CTLR REG32(GIC_CPU + 0x00u)
#define GICC_PMR REG32(GIC_CPU + 0x04u)
#define GICC_IAR REG32(GIC_CPU + 0x0Cu)
#define GICC_EOIR REG32(GIC_CPU + 0x10u)
#define GIC_ID_TIMER01 34u
#else
/* versatilepb: SP804 timer 0 on line 4 of the VIC. */
#define TIMER0_BASE 0x101E2000u
#define VIC_IRQSTATUS REG32(0x10140000u)
#define VIC_INTENABLE REG32(0x10140010u)
#define OS_VIC_LINE_TIMER01 4u
#define VIC_TIMER01 (1u << OS_VIC_LINE_TIMER01)
#endif
#define TIMER0_LOAD REG32(TIMER0_BASE + 0x0u)
#define TIMER0_CONTROL REG32(TIMER0_BASE + 0x8u)
#define TIMER0_VALUE REG32(TIMER0_BASE + 0x4u)
#define TIMER0_INTCLR REG32(TIMER0_BASE + 0xCu)
#define TIMER0_RIS REG32(TIMER0_BASE + 0x10u)
#define TIMER_ENABLE 0x80u
#define TIMER_HZ 1000000u
#define TICK_HZ 1000u

#define CPSR_IRQ_MASK 0x80u
#define CPSR_SYS_MODE 0x1Fu

int OS__Tick(void);

static void OS__TaskExit(void) {
    for (;;) {
    }
}

void OS_SwitchAfterISR_ARM(void);

void OS_PORT_InitStack(OS_TASK* pTask, void (*entry)(void)) {
    uint32_t top = ((uint32_t)pTask->pStackBot + pTask->StackSize) & ~7u;
    /* A preempted frame: the first switch-in resumes the task at entry in
     * System mode, IRQs on, with LR 0, so that a debugger's backtrace ends
     * at the task's function. */
    uint32_t* sw = (uint32_t*)top - 18;
    for (int i = 0; i < 18; i++) {
        sw[i] = 0; /* CTRS, R4-R11; R0-R3, R12, R14 */
    }
    sw[9] = (uint32_t)OS_SwitchAfterISR_ARM + OS_ARM_RESUME_OFS;
    sw[16] = (uint32_t)entry + 4u; /* PC + 4, as the IRQ leaves it */
    sw[17] = CPSR_SYS_MODE;
    (void)OS__TaskExit;
    pTask->pStack = sw;
}

void OS_PORT_TrueState(const uint32_t* frame, uint32_t kind, uint32_t* sp, uint32_t* pc) {
    if (kind == OS_SWITCH_PREEMPTED) {
        *sp = (uint32_t)frame + 72;
        *pc = frame[16] - 4;
    } else {
        *sp = (uint32_t)frame + 40;
        *pc = frame[9];
    }
}

void OS_PORT_StartTimer(void) {
    TIMER0_LOAD = TIMER_HZ / TICK_HZ;
    TIMER0_CONTROL = 0xE2; /* enable, periodic, interrupt, 32 bit */
#ifdef OS_BOARD_VEXPRESS
    GICD_ITARGETSR(GIC_ID_TIMER01) = 1; /* to CPU 0 */
    GICD_ISENABLER(GIC_ID_TIMER01 / 32u) = 1u << (GIC_ID_TIMER01 % 32u);
    GICD_CTLR = 1;
    GICC_PMR = 0xF0;
    GICC_CTLR = 1;
#else
    VIC_INTENABLE = VIC_TIMER01;
#endif
}

void OS__Dispatch(void);
void OS_PORT_Start(void) {
    __asm volatile("b OS__Dispatch");
    for (;;) {
    }
}

/* No stack limit register. */
void OS_PORT_StackLimit(void* bottom) {
    (void)bottom;
}

/* The switch happens at the next tick. */
void OS_PORT_RequestSwitch(void) {}

uint32_t OS_PORT_Lock(void) {
    uint32_t old;
    uint32_t tmp;
    __asm volatile("mrs %0, cpsr\n orr %1, %0, #0x80\n msr cpsr_c, %1"
                   : "=r"(old), "=r"(tmp)::"memory");
    return old & CPSR_IRQ_MASK;
}

void OS_PORT_Unlock(uint32_t state) {
    if (!(state & CPSR_IRQ_MASK)) {
        uint32_t tmp;
        __asm volatile("mrs %0, cpsr\n bic %0, %0, #0x80\n msr cpsr_c, %0" : "=r"(tmp)::"memory");
    }
}

void OS_PORT_Idle(void) {
    OS_PORT_Unlock(0);
#if __ARM_ARCH >= 7
    __asm volatile("wfi" ::: "memory");
#else
    __asm volatile("mcr p15, 0, %0, c7, c0, 4" ::"r"(0) : "memory"); /* wait for interrupt */
#endif
    (void)OS_PORT_Lock();
}

/* IRQ mode. Returns 1 when the interrupted task must be switched out. The
 * trace names an interrupt by its line: the GIC's interrupt id, the VIC's
 * line number. */
int OS__HandleIrq(void) {
    int sw = 0;
#ifdef OS_BOARD_VEXPRESS
    const uint32_t id = GICC_IAR & 0x3FFu;
    if (id < 1020u) { /* 1020-1023: no interrupt to end */
        VeltoTrace_IsrEnter(id);
    }
    if (id == GIC_ID_TIMER01) {
        TIMER0_INTCLR = 1;
        sw = OS__Tick();
    }
    if (id < 1020u) {
        GICC_EOIR = id;
        VeltoTrace_IsrExit(id);
    }
#else
    if (VIC_IRQSTATUS & VIC_TIMER01) {
        VeltoTrace_IsrEnter(OS_VIC_LINE_TIMER01);
        TIMER0_INTCLR = 1;
        sw = OS__Tick();
        VeltoTrace_IsrExit(OS_VIC_LINE_TIMER01);
    }
#endif
    return sw && OS_CURRENT != 0;
}

/* The trace's time in microseconds: the tick count and how far timer 0 is
 * into the current tick (0 before the tick starts). A wrap whose interrupt
 * is still pending (the raw status, before the handler clears it) counts
 * as a tick. Called with IRQs masked. */
static uint32_t OS__TraceTimestamp(void) {
    const uint32_t period = TIMER_HZ / TICK_HZ;
    if (!(TIMER0_CONTROL & TIMER_ENABLE)) {
        return 0;
    }
    const uint32_t r1 = TIMER0_RIS & 1u;
    uint32_t value = TIMER0_VALUE;
    const uint32_t r2 = TIMER0_RIS & 1u;
    if (r1 != r2) {
        value = TIMER0_VALUE; /* it wrapped just now: read after the wrap */
    }
    uint32_t into = period - (value < period ? value : period);
    if (into >= period) { /* at 0: the tick begins there once it is pending */
        into = r2 ? 0 : period - 1;
    }
    return ((uint32_t)OS_TIME_NOW + r2) * period + into;
}

uint32_t OS_PORT_TraceClockHz(void) {
    return TIMER_HZ;
}

VeltoTrace_TimestampFn OS_PORT_TraceTimestamp(void) {
    return OS__TraceTimestamp;
}
