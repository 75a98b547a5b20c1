/* SPDX-License-Identifier: Apache-2.0 */
/*
 * The crash capture as a board in the field uses it, under QEMU: a stored
 * core in a stand-in for flash (RAM kept across reset), its chunks on the
 * first UART with some lost on purpose, a reset by the capture's default
 * `done`; on the next boot the stored core is read out (semihosting file
 * stored.img), the lost chunks are sent again on the second UART, the
 * reset record is written to resets.txt and the core is erased. Also the
 * writer that faults, the NMI during a capture, the unprivileged assertion
 * and the data cache. Each writes what the tests check into files through
 * semihosting.
 */
#include "field.h"

#include "os.h"
#include "velto_capture_internal.h"
#include "velto_capture_semihost.h"
#include "velto_capture_store.h"
#include "velto_capture_stream.h"

#if defined(__ARM_ARCH_PROFILE) && __ARM_ARCH_PROFILE == 'M'
#define REG32(a) (*(volatile uint32_t*)(a))

extern OS_TASK TCB_Crash;
extern OS_TASK TCB_Neighbour;

/* The stored core and the stream need more RAM than the Cortex-M0's 16 KiB
 * leave: DEMO_MODE_FIELD is for the other Cortex-M CPUs. */
#if !defined(__ARM_ARCH_6M__)
#define DEMO_FIELD_STORE 1
/* The chunks that get lost on the way (and are sent again after the reset). */
static const uint32_t DemoLost[] = {1, 3};
#define DEMO_LOST_COUNT (sizeof DemoLost / sizeof DemoLost[0])

/* ---- the stand-in for flash: erased bytes are 0xFF, programming only
 * clears bits (a missing erase shows) ---- */
#define DEMO_STORE_SIZE 8192u
#define DEMO_STORE_SECTOR 1024u
static uint8_t DemoFlash[DEMO_STORE_SIZE]
    __attribute__((section(".noinit.demo_flash"), aligned(8)));

static int Demo_FlashErase(void* context, uint32_t offset, uint32_t size) {
    (void)context;
    if (offset % DEMO_STORE_SECTOR || size % DEMO_STORE_SECTOR || offset + size > DEMO_STORE_SIZE) {
        return -1;
    }
    for (uint32_t i = 0; i < size; i++) {
        DemoFlash[offset + i] = 0xFF;
    }
    return 0;
}

static int Demo_FlashProgram(void* context, uint32_t offset, const void* data, uint32_t size) {
    (void)context;
    const uint8_t* p = (const uint8_t*)data;
    if (offset % 8u || size % 8u || offset + size > DEMO_STORE_SIZE) {
        return -1;
    }
    for (uint32_t i = 0; i < size; i++) {
        DemoFlash[offset + i] &= p[i];
    }
    return 0;
}

static VeltoCapture_Store DemoStore = {
    .size = DEMO_STORE_SIZE,
    .eraseSize = DEMO_STORE_SECTOR,
    .programSize = 8,
    .erase = Demo_FlashErase,
    .program = Demo_FlashProgram,
    .address = (uint32_t)DemoFlash,
};

/* ---- the CMSDK APB UARTs of the MPS2 boards (UART0, UART1) ---- */
#define DEMO_UART0 0x40004000u
#define DEMO_UART1 0x40005000u

static void Demo_UartInit(uint32_t base) {
    REG32(base + 0x10u) = 16; /* BAUDDIV */
    REG32(base + 0x08u) = 1;  /* CTRL: TX enable */
}

static int Demo_UartSend(void* context, const void* data, uint32_t size) {
    const uint32_t base = (uint32_t)context;
    const uint8_t* p = (const uint8_t*)data;
    for (uint32_t i = 0; i < size; i++) {
        uint32_t wait = 100000;
        while ((REG32(base + 0x04u) & 1u) && --wait) { /* STATE.TXFULL, bounded */
        }
        if (!wait) {
            return -1;
        }
        REG32(base) = p[i];
    }
    return 0;
}

/* The capture's send: chunks of DemoLost do not arrive. */
static int Demo_LossySend(void* context, const void* data, uint32_t size) {
    const uint8_t* h = (const uint8_t*)data;
    const uint32_t index =
        h[12] | (uint32_t)h[13] << 8 | (uint32_t)h[14] << 16 | (uint32_t)h[15] << 24;
    for (uint32_t i = 0; i < DEMO_LOST_COUNT; i++) {
        if (index == DemoLost[i]) {
            return 0;
        }
    }
    return Demo_UartSend(context, data, size);
}

static VeltoCapture_Stream DemoStream = {
    .send = Demo_LossySend,
    .context = (void*)DEMO_UART0,
    .payload = 200,
};

/* The store and the stream at once. */
static VeltoCapture_Writer DemoStoreWriter;
static VeltoCapture_Writer DemoStreamWriter;

static int Demo_BothBegin(void* context, uint32_t size, uint32_t coreId) {
    (void)context;
    const int a = DemoStoreWriter.begin(DemoStoreWriter.context, size, coreId);
    const int b = DemoStreamWriter.begin(DemoStreamWriter.context, size, coreId);
    return a ? a : b;
}
static int Demo_BothWrite(void* context, const void* data, uint32_t size) {
    (void)context;
    const int a = DemoStoreWriter.write(DemoStoreWriter.context, data, size);
    const int b = DemoStreamWriter.write(DemoStreamWriter.context, data, size);
    return a ? a : b;
}
static int Demo_BothEnd(void* context) {
    (void)context;
    const int a = DemoStoreWriter.end(DemoStoreWriter.context);
    const int b = DemoStreamWriter.end(DemoStreamWriter.context);
    return a ? a : b;
}
static VeltoCapture_Writer DemoBoth = {
    .begin = Demo_BothBegin,
    .write = Demo_BothWrite,
    .end = Demo_BothEnd,
};

#endif

/* ---- files through semihosting ---- */

static void Demo_PutText(VeltoCapture_SemihostFile* f, const char* text) {
    uint32_t n = 0;
    while (text[n]) {
        n++;
    }
    VeltoCapture_SemihostWrite(f, text, n);
}

static void Demo_PutNumber(VeltoCapture_SemihostFile* f, const char* name, int32_t value) {
    char digits[16];
    uint32_t n = 0;
    uint32_t v = value < 0 ? (uint32_t)-value : (uint32_t)value;
    do {
        uint32_t digit = 0;
        v = vc_divide(v, 10u, &digit);
        digits[n++] = (char)('0' + digit);
    } while (v && n < sizeof digits);
    Demo_PutText(f, name);
    Demo_PutText(f, value < 0 ? " -" : " ");
    char text[17];
    for (uint32_t i = 0; i < n; i++) {
        text[i] = digits[n - 1 - i];
    }
    text[n] = 0;
    Demo_PutText(f, text);
    Demo_PutText(f, "\n");
}

static VeltoCapture_SemihostFile DemoStatusFile = {.name = "status.txt"};
static VeltoCapture_SemihostFile DemoFieldCore = {.name = "field.core"};
static volatile uint32_t DemoNmiPended;
static volatile uint32_t DemoWritten;

#if DEMO_FIELD_STORE
/* The second boot: the stored core out, the lost chunks again, the record. */
static void Demo_ReadOut(void) {
    VeltoCapture_StoredCore core;
    static VeltoCapture_SemihostFile image = {.name = "stored.img"};
    VeltoCapture_SemihostWrite(&image, DemoFlash, VELTO_CAPTURE_STORE_HEADER);
    if (VeltoCapture_StoreQuery(&DemoStore, &core)) {
        uint8_t buffer[256];
        for (uint32_t at = 0; at < core.length; at += sizeof buffer) {
            const uint32_t n = core.length - at < sizeof buffer ? core.length - at : sizeof buffer;
            VeltoCapture_StoreRead(&DemoStore, at, buffer, n);
            VeltoCapture_SemihostWrite(&image, buffer, n);
        }
    }
    VeltoCapture_SemihostClose(&image);
    Demo_UartInit(DEMO_UART1);
    DemoStream.send = Demo_UartSend;
    DemoStream.context = (void*)DEMO_UART1;
    for (uint32_t i = 0; i < DEMO_LOST_COUNT; i++) {
        VeltoCapture_StreamResend(&DemoStream, &DemoStore, DemoLost[i]);
    }
    const VeltoCapture_Resets* r = VeltoCapture_ResetRecord();
    VeltoCapture_SemihostFile* f = &DemoStatusFile;
    Demo_PutNumber(f, "boot", (int32_t)r->bootCount);
    Demo_PutNumber(f, "crash", (int32_t)r->crashCount);
    Demo_PutNumber(f, "flags", (int32_t)r->flags);
    Demo_PutNumber(f, "reason", (int32_t)r->reason);
    Demo_PutNumber(f, "status", r->lastStatus);
    Demo_PutNumber(f, "sequence", (int32_t)core.sequence);
    Demo_PutNumber(f, "chunks", (int32_t)VeltoCapture_StreamCount(&DemoStream, &DemoStore));
    Demo_PutNumber(f, "resend-past-end",
                   VeltoCapture_StreamResend(&DemoStream, &DemoStore, 100000u));
    VeltoCapture_StoreErase(&DemoStore);
    Demo_PutNumber(f, "stored-after-erase", VeltoCapture_StoreQuery(&DemoStore, 0));
    VeltoCapture_SemihostClose(f);
    VeltoCapture_SemihostExit(0);
}

#endif

/* The semihosting writer, with the mode's twist. */
static int Demo_TwistedWrite(void* context, const void* data, uint32_t size, uint32_t mode) {
    if (mode == DEMO_MODE_NMI && !DemoNmiPended) {
        DemoNmiPended = 1;
        REG32(0xE000ED04u) = 1u << 31; /* ICSR.NMIPENDSET */
        __asm volatile("dsb\n isb" ::: "memory");
    }
    if ((mode == DEMO_MODE_WRITER_FAULT || mode == DEMO_MODE_HANDLER_FAULT) && DemoWritten > 200u) {
        (void)*(volatile uint32_t*)0x60000000u; /* a writer that faults */
    }
    DemoWritten += size;
    return VeltoCapture_SemihostWrite(context, data, size);
}
static uint32_t DemoMode;
static int Demo_Write(void* context, const void* data, uint32_t size) {
    return Demo_TwistedWrite(context, data, size, DemoMode);
}

/* Says how the capture ended (whether the NMI was taken, and the exception
 * done ran in: 0 in thread mode), then exits. */
static void Demo_Done(void* context, int status) {
    uint32_t ipsr;
    __asm volatile("mrs %0, ipsr" : "=r"(ipsr));
    VeltoCapture_SemihostClose((VeltoCapture_SemihostFile*)context);
    Demo_PutNumber(&DemoStatusFile, "status", status);
    Demo_PutNumber(&DemoStatusFile, "ipsr", (int32_t)(ipsr & 0x1FFu));
    Demo_PutNumber(&DemoStatusFile, "nmi-pending",
                   DemoNmiPended ? (int32_t)(REG32(0xE000ED04u) >> 31) : -1);
    VeltoCapture_SemihostClose(&DemoStatusFile);
    VeltoCapture_SemihostExit(0);
}

static VeltoCapture_Config DemoFieldConfig;

void Demo_FieldSetUp(uint32_t mode, const VeltoCapture_Identity* identity) {
    DemoMode = mode;
    DemoFieldConfig.identity = identity;
    /* The kernel's task records first when room is short. */
    VeltoCapture_AddRegion((uint32_t)&TCB_Crash, sizeof TCB_Crash, 100);
    VeltoCapture_AddRegion((uint32_t)&TCB_Neighbour, sizeof TCB_Neighbour, 100);
#if DEMO_FIELD_STORE
    if (mode == DEMO_MODE_FIELD) {
        if (VeltoCapture_StoreQuery(&DemoStore, 0)) {
            Demo_ReadOut();
        }
        Demo_UartInit(DEMO_UART0);
        VeltoCapture_StoreWriter(&DemoStore, &DemoStoreWriter);
        VeltoCapture_StreamWriter(&DemoStream, &DemoStreamWriter);
        DemoBoth.capacity = DemoStoreWriter.capacity;
        DemoFieldConfig.writer = &DemoBoth;
        /* No done: the capture resets the board. */
    } else
#endif
    {
        DemoFieldConfig.write = Demo_Write;
        DemoFieldConfig.context = &DemoFieldCore;
        DemoFieldConfig.done = Demo_Done;
    }
    VeltoCapture_Init(&DemoFieldConfig);
}

void Demo_FieldBeforeFault(uint32_t mode) {
    if (mode == DEMO_MODE_HANDLER_FAULT) {
        /* IRQ 0 enabled and pended: its handler raises the fault. */
        REG32(0xE000E100u) = 1u; /* NVIC_ISER0 */
        REG32(0xE000E200u) = 1u; /* NVIC_ISPR0 */
        __asm volatile("dsb\n isb" ::: "memory");
    }
    if (mode == DEMO_MODE_UNPRIVILEGED) {
        /* Interrupts stay masked (an unprivileged capture cannot mask them);
         * then unprivileged thread mode. */
        uint32_t control;
        __asm volatile("cpsid i\n mrs %0, control" : "=r"(control)::"memory");
        control |= 1u; /* nPRIV */
        __asm volatile("msr control, %0\n isb" ::"r"(control) : "memory");
    }
#if defined(__ARM_ARCH_7EM__)
    if (mode == DEMO_MODE_DCACHE) {
        /* Cortex-M7: invalidate the data cache by set and way, then on. */
        REG32(0xE000ED84u) = 0;
        __asm volatile("dsb" ::: "memory");
        const uint32_t ccsidr = REG32(0xE000ED80u);
        const uint32_t sets = ((ccsidr >> 13) & 0x7FFFu) + 1u;
        const uint32_t ways = ((ccsidr >> 3) & 0x3FFu) + 1u;
        const uint32_t wayShift = ways > 1u ? (uint32_t)__builtin_clz(ways - 1u) : 0u;
        for (uint32_t set = 0; set < sets; set++) {
            for (uint32_t way = 0; way < ways; way++) {
                REG32(0xE000EF60u) = (set << ((ccsidr & 7u) + 4u)) | (way << wayShift);
            }
        }
        __asm volatile("dsb" ::: "memory");
        REG32(0xE000ED14u) |= 1u << 16; /* CCR.DC */
        __asm volatile("dsb\n isb" ::: "memory");
    }
#endif
}

/* The NMI entry of the vector table: the capture's. */
__attribute__((naked)) void NMI_Handler(void) {
    __asm volatile(
        "ldr r0, 1f\n"
        "bx r0\n"
        ".align 2\n"
        "1: .word VeltoCapture_NMI_Handler");
}

#else /* the ARM cores: semihosting only */
void Demo_FieldSetUp(uint32_t mode, const VeltoCapture_Identity* identity) {
    (void)mode;
    (void)identity;
}
void Demo_FieldBeforeFault(uint32_t mode) {
    (void)mode;
}
#endif
