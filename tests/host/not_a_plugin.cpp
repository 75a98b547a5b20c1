// SPDX-License-Identifier: Apache-2.0
// A shared library without the plug-in's exports.
extern "C" __attribute__((visibility("default"))) int NOT_A_PLUGIN() {
    return 0;
}
