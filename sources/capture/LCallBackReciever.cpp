/*
 * Default callback that prints a warning to stderr and returns 0.
 */
#include "sources/capture/LCallBackReciever.h"

#include <cstdio>

int LCallBackReciever::LBufferCB(intptr_t, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t) {
    std::fputs("Warning: default LBufferCB not overridden.\n", stderr);
    return 0;
}
