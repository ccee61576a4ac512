#pragma once
#include <mutex>

// Every mutex of the engine is recursive: a thread that holds one may take it again.
using OrvMutex = std::recursive_mutex;

// Scope guard: waits without limit, releases on destruction when still held.
class CMutexLock {
public:
    explicit CMutexLock(OrvMutex& mutex) : m_mutex(&mutex) {
        m_mutex->lock();
        m_held = true;
    }
    ~CMutexLock() { Release(); }
    CMutexLock(const CMutexLock&) = delete;
    CMutexLock& operator=(const CMutexLock&) = delete;

    // Releases early; the destructor then does nothing.
    void Release() {
        if (m_held) {
            m_held = false;
            m_mutex->unlock();
        }
    }
    bool IsHeld() const { return m_held; }

private:
    OrvMutex* m_mutex;
    bool m_held = false;
};
