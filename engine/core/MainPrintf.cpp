/*
 * Prefixes text with "printf " to make a text command and hands it to
 * CMessageReceiverBase::PostPrintedLine, whose result both functions return unchanged.
 */
#include "engine/core/MainPrintf.h"

#include "engine/core/CMessageReceiverBase.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <vector>

namespace {
constexpr size_t kBufferSize = 64 * 1024;
}  // namespace

int MainPrintf(const char* format, ...) {
    std::vector<char> buffer(kBufferSize);
    static constexpr char kPrefix[] = "printf ";
    constexpr size_t prefixLen = sizeof(kPrefix) - 1;
    std::copy(kPrefix, kPrefix + prefixLen, buffer.begin());
    va_list args;
    va_start(args, format);
    // The room left after the 7-character prefix is 65536 - 7 = 65529 bytes, terminator included,
    // so longer output is cut there.
    vsnprintf(buffer.data() + prefixLen, kBufferSize - prefixLen, format, args);
    va_end(args);
    return CMessageReceiverBase::PostPrintedLine(buffer.data());
}

int MainPrintText(const std::string& text) { return CMessageReceiverBase::PostPrintedLine(("printf " + text).c_str()); }
