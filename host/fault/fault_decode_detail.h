// SPDX-License-Identifier: Apache-2.0
// The decoder's parts per architecture, for fault_decode.cpp.
#ifndef VELTO_HOST_FAULT_FAULT_DECODE_DETAIL_H
#define VELTO_HOST_FAULT_FAULT_DECODE_DETAIL_H

#include "host/fault/fault_decode.h"

namespace velto::fault {

void DecodeMProfile(const FaultContext& context, DecodedFault& out);
void DecodeArm(const FaultContext& context, DecodedFault& out);

}  // namespace velto::fault

#endif
