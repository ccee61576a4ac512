#pragma once
#include "engine/base/CMutexLock.h"
#include "engine/base/ThreadUtils.h"

#include <vector>

// Threads of one group run their bodies strictly one after another, in start order: each new
// thread first waits for the one started just before it.
class CThreadGroup {
public:
    CThreadGroup() = default;
    ~CThreadGroup() { JoinAll(); }
    CThreadGroup(const CThreadGroup&) = delete;
    CThreadGroup& operator=(const CThreadGroup&) = delete;

    HRESULT Start(ThreadFunction function, void* argument);
    // Waits until every thread of the group has finished. Returns 0.
    int JoinAll();

private:
    struct StartRecord;
    static void Body(void* record);

    OrvMutex m_mutex;
    std::vector<ThreadId> m_running;  // ids not yet finished, in start order
    ThreadId m_last = 0;              // the most recently started thread
};
