#include "engine/core/MainPrintf.h"

#include "engine/core/CMessageReceiverBase.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

namespace {
std::recursive_mutex g_targetMutex;
CMessageReceiverBase* g_target = nullptr;
constexpr size_t kBufferSize = 64 * 1024;
thread_local int t_printCount = 0;
}  // namespace

int MainPrintfCountOnThisThread() { return t_printCount; }

CMessageReceiverBase* SetMainPrintfTarget(CMessageReceiverBase* target) {
    std::lock_guard<std::recursive_mutex> lock(g_targetMutex);
    CMessageReceiverBase* old = g_target;
    g_target = target;
    return old;
}

CMessageReceiverBase* GetMainPrintfTarget() {
    std::lock_guard<std::recursive_mutex> lock(g_targetMutex);
    return g_target;
}

int MainPrintf(const char* format, ...) {
    ++t_printCount;
    std::vector<char> buffer(kBufferSize);
    static constexpr char kPrefix[] = "printf ";
    constexpr size_t prefixLen = sizeof(kPrefix) - 1;
    std::copy(kPrefix, kPrefix + prefixLen, buffer.begin());
    va_list args;
    va_start(args, format);
    vsnprintf(buffer.data() + prefixLen, kBufferSize - prefixLen, format, args);
    va_end(args);
    // Held while posting, so the target cannot be cleared and deleted under us.
    std::lock_guard<std::recursive_mutex> lock(g_targetMutex);
    if (g_target == nullptr) return -1;
    // Beyond the queue limit, up to a cap: a burst of lines (fifty consoles starting) is not
    // lost, while a runaway flood still is bounded.
    size_t len = std::strlen(buffer.data());
    char* copy = new char[len + 1];
    std::memcpy(copy, buffer.data(), len + 1);
    return g_target->PostBeyondLimit(CMessage(MSG_TEXT, copy, true, ROUTE_LOCAL), CMessageReceiverBase::kPrintCap);
}
