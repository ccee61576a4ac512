/*
 * Chains threads so that each one joins its predecessor before running its function. Start links a
 * new thread to m_last, Body erases its id from m_running after the function returns, and JoinAll
 * drains that list, then joins the final link. m_mutex guards both fields.
 */
#include "engine/base/CThreadGroup.h"

#include <algorithm>
#include <memory>
#include <thread>

struct CThreadGroup::StartRecord {
    CThreadGroup* group;
    ThreadFunction function;
    void* argument;
    ThreadId previous;
};

void CThreadGroup::Body(void* raw) {
    std::unique_ptr<StartRecord> rec(static_cast<StartRecord*>(raw));
    if (rec->previous != 0) {
        ThreadId prev = rec->previous;
        JoinThread(&prev);
    }
    rec->function(rec->argument);
    ThreadId self = CurrentThreadId();
    CMutexLock lock(rec->group->m_mutex);
    auto& list = rec->group->m_running;
    list.erase(std::remove(list.begin(), list.end(), self), list.end());
}

HRESULT CThreadGroup::Start(ThreadFunction function, void* argument) {
    CMutexLock lock(m_mutex);
    auto rec = std::make_unique<StartRecord>(StartRecord{this, function, argument, m_last});
    ThreadId id = 0;
    // The new thread takes the group mutex only at its end, so holding it here is safe.
    if (StartThread(&id, &CThreadGroup::Body, rec.get()) != S_OK) return E_FAIL;
    rec.release();
    // Still under the mutex, so even a function that returns at once finds its id listed when Body
    // erases it; an id added later would stay and keep JoinAll looping.
    m_running.push_back(id);
    m_last = id;
    return S_OK;
}

int CThreadGroup::JoinAll() {
    for (;;) {
        ThreadId first = 0;
        {
            CMutexLock lock(m_mutex);
            if (m_running.empty()) break;
            first = m_running.front();
        }
        // Fails when the successor has already reaped this thread; the list is then read again.
        if (JoinThread(&first) != S_OK) std::this_thread::yield();
    }
    // The last thread has no successor to reap it.
    ThreadId last = 0;
    {
        CMutexLock lock(m_mutex);
        last = m_last;
        m_last = 0;
    }
    if (last != 0) JoinThread(&last);
    return 0;
}
