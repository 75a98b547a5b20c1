// SPDX-License-Identifier: Apache-2.0
// Task register reconstruction from the context frame saved on a task's stack.
#ifndef VELTO_REGS_REGS_H
#define VELTO_REGS_REGS_H

#include <cstdint>

#include "plugin/velto_abi.h"
#include "regs/frame_words.h"

// A frame layout: entry i names the word at the saved stack pointer + 4 * i.
typedef const char* const* FRAME_LAYOUT;

// ---------------------------------------------------------------- the request

int RTOS_GetThreadRegs(uint32_t taskId, void* reserved, void* values, uint8_t* status,
                       const char* names, int count);
int RTOS_GetThreadRegsWide(uint32_t taskId, void* reserved, void* values, uint8_t* status,
                           const char* names, int count);
// Answers one register request for the task with id taskId from the current
// snapshot. values holds count slots of slotWidth (4 or 8) bytes, status count
// bytes; names is a comma-separated list. 0 when carried out, else -1.
int REGS_GetTaskRegs(uint32_t taskId, void* values, uint8_t* status, const char* names, int count,
                     int slotWidth);

// Size of the request's private copy of the name list, and how many
// characters of the host's list it takes at most.
constexpr int REGS_NAME_COPY_SIZE = 4000;
constexpr int REGS_NAME_COPY_MAX = 3998;

// ------------------------------------------------------------- name splitting

// Walks a writable, comma-separated list in place. Commas at the start of the
// list take no position; after a name, every further comma in a row is one
// empty position.
struct REGS_NAME_CURSOR {
    char* next;    // where the walk resumes
    bool started;  // false until the first name was taken
};
enum REGS_SPLIT_RESULT { REGS_SPLIT_END, REGS_SPLIT_NAME, REGS_SPLIT_EMPTY };
void REGS_SplitBegin(REGS_NAME_CURSOR* cursor, char* list);
// The next position: a name (cut out of the list and stored in *name), an
// empty position, or the end of the list.
REGS_SPLIT_RESULT REGS_SplitNext(REGS_NAME_CURSOR* cursor, char** name);

// ------------------------------------------------------------- frame layouts

// Each layout ends with a null entry after its count, so that a search
// never runs past it.
extern const char* const LAYOUT_ARM[LAYOUT_ARM_COUNT + 1];
extern const char* const LAYOUT_CORTEX_M3[LAYOUT_CORTEX_M3_COUNT + 1];
extern const char* const LAYOUT_CORTEX_M3_EARLY[LAYOUT_CORTEX_M3_EARLY_COUNT + 1];
extern const char* const LAYOUT_CORTEX_M[LAYOUT_CORTEX_M_COUNT + 1];
extern const char* const LAYOUT_CORTEX_M_FPU[LAYOUT_CORTEX_M_FPU_COUNT + 1];
extern const char* const LAYOUT_CORTEX_M_FPU_EARLY[LAYOUT_CORTEX_M_FPU_EARLY_COUNT + 1];

// Slot of name among the first count entries of layout (ASCII
// case-insensitive, first match), or -1.
int REGS_FindSlot(FRAME_LAYOUT layout, int count, const char* name);

// ------------------------------------------------------------------- names

// Maximum length of a normalised name; longer names are cut.
constexpr int REGS_NAME_MAX = 9;

// The buffer of one normalised name. Each caller owns its own (a request
// on its stack), so that requests on two host threads never share one, and
// the plug-in holds no thread-local storage.
struct REGS_NAME_BUFFER {
    char text[REGS_NAME_MAX + 1];
};

// "R13" -> "SP", "R15" -> "PC" (whole name, any case); any other name is cut
// to 9 characters and upper-cased (A to Z only) into buffer, which the next
// normalisation into it overwrites; name may be buffer's own text. Null for
// a null name or buffer.
const char* REGS_NormalizeName(const char* name, REGS_NAME_BUFFER* buffer);
// 1 when a and b are equal with only the letters A to Z folded, else 0.
int REGS_NameEquals(const char* a, const char* b);

// ------------------------------------------------------------- frame access

// Reads the word of the named register from the frame at stackPointer into
// *out. 0, or -1 (*out then 0 when it was set at all) when the name is not
// among the first count entries, stackPointer is 0, the host table has no
// ReadMemory or the target delivers less than the whole word.
int REGS_ReadSlot(uint32_t stackPointer, FRAME_LAYOUT layout, int count, const char* name,
                  uint32_t* out);
// 1 when the Cortex-M frame at stackPointer holds the floating-point
// registers (bit 4 of its saved LR word clear), else 0, also when that word
// cannot be read.
uint8_t REGS_HasFpuFrame(uint32_t stackPointer);

// 1 for the ports whose frames may hold the floating-point registers
// (Cortex-M and Cortex-M4F), else 0.
int REGS_PortHasFpuFrames(uint32_t portId);
// The layout for the port, the kernel version and the kind of frame. 0, or -1
// for a port without a frame reader.
int REGS_ChooseLayout(uint32_t portId, uint32_t osVersion, uint8_t fpuFrame, FRAME_LAYOUT* layout,
                      int* count);

// ------------------------------------------------------------- frame readers

// The shape in which the request calls a port's reader once per name. A
// reader returns 0 after writing *value and (when status is not null)
// *status, or -1 without writing for a null value or a taskIndex without a
// snapshot record.
typedef int (*FRAME_READER)(int taskIndex, uint32_t taskPc, FRAME_LAYOUT layout, int count,
                            uint8_t fpuFrame, const char* name, uint32_t* value, uint8_t* status);

int REGS_ReadCortexM3(int taskIndex, uint32_t taskPc, FRAME_LAYOUT layout, int count,
                      const char* name, uint32_t* value, uint8_t* status);
int REGS_ReadCortexM(int taskIndex, uint32_t taskPc, FRAME_LAYOUT layout, int count,
                     uint8_t fpuFrame, const char* name, uint32_t* value, uint8_t* status);
int REGS_ReadCortexMLegacy(int taskIndex, uint32_t taskPc, FRAME_LAYOUT layout, int count,
                           uint8_t fpuFrame, const char* name, uint32_t* value, uint8_t* status);
int REGS_ReadArm(int taskIndex, uint32_t taskPc, FRAME_LAYOUT layout, int count, const char* name,
                 uint32_t* value, uint8_t* status);

// The reader for a port and kernel version in the FRAME_READER shape, or null
// for a port without one.
FRAME_READER REGS_ReaderFor(uint32_t portId, uint32_t osVersion);

// Value of an answer that is not available, and the status bytes.
constexpr uint8_t REGS_STATUS_AVAILABLE = 0x00;
constexpr uint8_t REGS_STATUS_UNAVAILABLE = 0xFF;

#endif
