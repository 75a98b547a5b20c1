/* SPDX-License-Identifier: Apache-2.0 */
/*
 * A writer for the crash capture that puts the core into a file on the
 * debugger's or simulator's host through semihosting (QEMU:
 * -semihosting-config enable=on,target=native), and a done function that
 * ends the run. Only for targets run under a semihosting host: without one
 * the semihosting call itself faults.
 */
#include "velto_capture_semihost.h"

#define VC_SYS_OPEN 0x01u
#define VC_SYS_CLOSE 0x02u
#define VC_SYS_WRITE 0x05u
#define VC_SYS_EXIT 0x18u
#define VC_ADP_APPLICATION_EXIT 0x20026u
#define VC_ADP_RUNTIME_ERROR 0x20023u
#define VC_MODE_WB 5u

static uint32_t vc_semihost(uint32_t op, uint32_t arg) {
    register uint32_t r0 __asm("r0") = op;
    register uint32_t r1 __asm("r1") = arg;
#if defined(__ARM_ARCH_PROFILE) && __ARM_ARCH_PROFILE == 'M'
    __asm volatile("bkpt 0xAB" : "+r"(r0) : "r"(r1) : "memory");
#elif defined(__thumb__)
    __asm volatile("svc 0xAB" : "+r"(r0) : "r"(r1) : "memory");
#else
    __asm volatile("svc 0x123456" : "+r"(r0) : "r"(r1) : "memory");
#endif
    return r0;
}

int VeltoCapture_SemihostWrite(void* context, const void* data, uint32_t size) {
    VeltoCapture_SemihostFile* f = (VeltoCapture_SemihostFile*)context;
    if (!f->open) {
        uint32_t n = 0;
        while (f->name[n]) {
            n++;
        }
        const uint32_t block[3] = {(uint32_t)f->name, VC_MODE_WB, n};
        f->handle = vc_semihost(VC_SYS_OPEN, (uint32_t)block);
        if (f->handle == 0xFFFFFFFFu) {
            return -1;
        }
        f->open = 1;
    }
    const uint32_t block[3] = {f->handle, (uint32_t)data, size};
    /* SYS_WRITE answers the number of bytes it did not write. */
    return vc_semihost(VC_SYS_WRITE, (uint32_t)block) == 0 ? 0 : -1;
}

void VeltoCapture_SemihostExit(int status) {
    vc_semihost(VC_SYS_EXIT, status == 0 ? VC_ADP_APPLICATION_EXIT : VC_ADP_RUNTIME_ERROR);
    for (;;) {
    }
}

void VeltoCapture_SemihostClose(VeltoCapture_SemihostFile* f) {
    if (f->open) {
        const uint32_t block[1] = {f->handle};
        vc_semihost(VC_SYS_CLOSE, (uint32_t)block);
        f->open = 0;
    }
}

void VeltoCapture_SemihostDone(void* context, int status) {
    VeltoCapture_SemihostClose((VeltoCapture_SemihostFile*)context);
    VeltoCapture_SemihostExit(status);
}
