# SPDX-License-Identifier: Apache-2.0
"""The demo's faults (app/faults.h, app/faults.c) and what a core of each
must show, by CPU: the function and source line that faults, the class of
the exception, its number and the fault status bits that must be set. Used
by capture_cores.py (which writes it into cores.json) and capture_check.py.
"""
import os
import re
from collections import namedtuple

import corefile

FW = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
SELECT_MAGIC = 0xFA170000

Fault = namedtuple("Fault", "name kind function attempt")

# kind = DEMO_FAULT_... of app/faults.h.
FAULTS = [
    Fault("unmapped-load", 1, "Demo_LoadUnmapped",
          "LDR from 0xF0000000 (0x60000000 on the Cortex-M0 and in non-secure state), "
          "which the board does not map"),
    Fault("undefined-instruction", 2, "Demo_UndefinedInstruction", "UDF (permanently undefined)"),
    Fault("divide-by-zero", 3, "Demo_DivideByZero", "SDIV by 0 with CCR.DIV_0_TRP set"),
    Fault("unaligned", 4, "Demo_Unaligned",
          "LDR of an odd address with CCR.UNALIGN_TRP set (ARM: SCTLR.A set)"),
    Fault("stack-overflow", 5, "Demo_Recurse",
          "a block from 192 bytes above the task stack's bottom to 128 bytes below it "
          "(ARMv8-M: PSPLIM set to the bottom; "
          "elsewhere the kernel's stack check at the next tick)"),
    Fault("assertion", 6, "Demo_Assertion", "VELTO_ASSERT(count < limit) with count 7"),
    Fault("prefetch-abort", 7, "Demo_PrefetchAbort", "BKPT (no debugger takes it)"),
]

# By CPU (the cpu of the variant's JSON): architecture and profile.
ARCH = {
    "cortex-m0": "v6m", "cortex-m3": "v7m", "cortex-m4f": "v7m", "cortex-m7": "v7m",
    "cortex-m33": "v8m", "cortex-m55": "v8m",
    "arm926": "v5", "cortex-r5": "v7ar", "cortex-a9": "v7ar",
}
ARCH_ID = corefile.ARCH_IDS

# Where QEMU 7.2 does not raise a fault (the attempt runs on): (fault, arch).
# Measured: the load runs on and gives 0 (versatilepb and vexpress-a9 ignore
# failed transactions); QEMU does not model CCR.UNALIGN_TRP.
NOT_RAISED = {
    ("unmapped-load", "v5"), ("unmapped-load", "v7ar"),
    ("unaligned", "v7m"), ("unaligned", "v8m"),
}

CFSR_BITS = {
    "IACCVIOL": 1 << 0, "DACCVIOL": 1 << 1, "MMARVALID": 1 << 7,
    "PRECISERR": 1 << 9, "BFARVALID": 1 << 15,
    "UNDEFINSTR": 1 << 16, "INVSTATE": 1 << 17, "UNALIGNED": 1 << 24, "DIVBYZERO": 1 << 25,
    "STKOF": 1 << 20,
}
HFSR_FORCED = 1 << 30


def fault_fpu(truth):
    """The FPU registers the task Crash holds when it faults (faults.c:
    Demo_MarkFpu), or None without an FPU."""
    if not truth.get("fpu"):
        return None
    regs = {"s%d" % k: 0x3FC00000 + 0x100 * k + 0x55 for k in range(32)}
    regs["fpscr"] = 0x13040000 if truth.get("mve") else 0x13000000
    return regs


def select_word(fault):
    return SELECT_MAGIC + fault.kind


def faults_of(truth):
    """The faults the demo tries on the variant's CPU."""
    arch = ARCH[truth["cpu"]]
    out = []
    for f in FAULTS:
        if f.name == "divide-by-zero" and arch not in ("v7m", "v8m"):
            continue  # no divide instruction (ARMv6-M, ARM926, Cortex-A9), or no trap
        if f.name == "prefetch-abort" and arch in ("v6m", "v7m", "v8m"):
            continue
        out.append(f)
    return out


def fault_line(function):
    """The line of app/faults.c marked "fault here" in function."""
    current = None
    with open(os.path.join(FW, "app", "faults.c")) as f:
        for number, line in enumerate(f, 1):
            m = re.match(r"^[A-Za-z_].*\b(\w+)\(.*\)\s*\{$", line)
            if m:
                current = m.group(1)
            elif "fault here" in line and current == function:
                return number
    raise ValueError("app/faults.c: no 'fault here' line in " + function)


def expected(truth, fault, elf):
    """What the core of fault on this variant must show (cores.json)."""
    arch = ARCH[truth["cpu"]]
    m_profile = arch in ("v6m", "v7m", "v8m")
    function = fault.function
    cls, exception, status, address, escalated = None, None, {}, None, None
    if fault.name == "assertion" or (fault.name == "stack-overflow" and arch != "v8m"):
        cls = "Assertion"
        if fault.name == "stack-overflow":
            function = "OS_Error"  # the kernel's stack check calls it
    elif m_profile and arch == "v6m":
        cls, exception = "HardFault", 3
    elif m_profile:
        # The demo enables MemManage and UsageFault; a bus fault escalates.
        if fault.name == "unmapped-load":
            cls, exception, escalated = "HardFault", 3, "BusFault"
            status = {"hfsr": HFSR_FORCED, "cfsr": CFSR_BITS["PRECISERR"] | CFSR_BITS["BFARVALID"]}
            address = {"bfar": 0x60000000 if truth.get("security") == "non-secure" else 0xF0000000}
        else:
            cls, exception = "UsageFault", 6
            bit = {"undefined-instruction": "UNDEFINSTR", "divide-by-zero": "DIVBYZERO",
                   "unaligned": "UNALIGNED", "stack-overflow": "STKOF"}[fault.name]
            status = {"cfsr": CFSR_BITS[bit]}
    else:
        if fault.name == "undefined-instruction":
            cls, exception = "UndefinedInstruction", 1
        elif fault.name == "prefetch-abort":
            cls, exception = "PrefetchAbort", 3
            status = {"ifsr": 0x2}  # debug event
        else:
            cls, exception = "DataAbort", 4
            if fault.name == "unaligned":
                status = {"dfsr": 0x1}  # alignment fault
    # The task's FPU registers, unless the core was taken in the kernel's
    # tick (the stack check), whose own registers it holds.
    in_task = function != "OS_Error"
    return dict(function=function, file="app/faults.c", line=fault_line(function),
                fpu_registers=fault_fpu(truth) if in_task else None,
                extended_frame=bool(truth.get("fpu")) and cls != "Assertion",
                **{"class": cls}, escalated_from=escalated, exception=exception, status=status, address=address,
                arch=ARCH_ID[arch], task="Crash", fpu=bool(truth.get("fpu")),
                expect_raised=(fault.name, arch) not in NOT_RAISED)
