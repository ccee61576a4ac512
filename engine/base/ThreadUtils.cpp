/*
 * Gives threads numeric ids and keeps a record of each in one registry until it is joined or
 * detached. StartThread adds the record, JoinThread lets one caller do the real join while others
 * wait for done, and DetachThread drops the record at once. The registry's mutex guards the map
 * and the joining flag; each record's doneMutex guards done.
 */
#include "engine/base/ThreadUtils.h"

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace {

struct ThreadRecord {
    std::thread thread;
    bool joining = false;  // one caller owns the real join; others wait for done
    std::mutex doneMutex;
    std::condition_variable doneCv;
    bool done = false;
};

class ThreadRegistry {
public:
    ~ThreadRegistry() {
        // Threads never joined at process exit are let go rather than terminating the process.
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto& [id, rec] : m_threads)
            if (rec->thread.joinable() && !rec->joining) rec->thread.detach();
    }
    std::mutex m_mutex;
    std::map<ThreadId, std::shared_ptr<ThreadRecord>> m_threads;
    ThreadId m_next = 0;
};

ThreadRegistry& Registry() {
    static ThreadRegistry registry;
    return registry;
}

thread_local ThreadId t_currentId = 0;

}  // namespace

HRESULT StartThread(ThreadId* id, ThreadFunction function, void* argument) {
    if (id == nullptr) return E_FAIL;
    *id = 0;
    if (function == nullptr) return E_FAIL;
    auto& reg = Registry();
    auto rec = std::make_shared<ThreadRecord>();
    std::lock_guard<std::mutex> lock(reg.m_mutex);
    ThreadId newId = ++reg.m_next;
    // 0 stands for no thread: JoinThread and DetachThread refuse it.
    if (newId == 0) newId = ++reg.m_next;
    try {
        // The captured rec keeps the record alive after DetachThread has erased it from the map,
        // so the thread can still set done at its end.
        rec->thread = std::thread([rec, newId, function, argument]() {
            t_currentId = newId;
            function(argument);
            std::lock_guard<std::mutex> done(rec->doneMutex);
            rec->done = true;
            rec->doneCv.notify_all();
        });
    } catch (...) {
        return E_FAIL;
    }
    reg.m_threads[newId] = rec;
    *id = newId;
    return S_OK;
}

HRESULT JoinThread(ThreadId* id) {
    if (id == nullptr || *id == 0) return E_FAIL;
    auto& reg = Registry();
    std::shared_ptr<ThreadRecord> rec;
    bool owner = false;
    {
        std::lock_guard<std::mutex> lock(reg.m_mutex);
        auto it = reg.m_threads.find(*id);
        if (it == reg.m_threads.end()) return E_FAIL;
        rec = it->second;
        if (rec->thread.get_id() == std::this_thread::get_id()) return E_FAIL;
        if (!rec->joining) {
            rec->joining = true;
            owner = true;
        }
    }
    if (owner) {
        // Joined without the registry mutex, because the thread may need that mutex to finish, as
        // CThreadGroup::Body does when it joins its predecessor.
        rec->thread.join();
        std::lock_guard<std::mutex> lock(reg.m_mutex);
        reg.m_threads.erase(*id);
    } else {
        // This wait ends once the function has returned, which can be shortly before the thread
        // itself has ended.
        std::unique_lock<std::mutex> done(rec->doneMutex);
        rec->doneCv.wait(done, [&] { return rec->done; });
    }
    *id = 0;
    return S_OK;
}

HRESULT DetachThread(ThreadId* id) {
    if (id == nullptr || *id == 0) return E_FAIL;
    auto& reg = Registry();
    std::lock_guard<std::mutex> lock(reg.m_mutex);
    auto it = reg.m_threads.find(*id);
    if (it == reg.m_threads.end() || it->second->joining) return E_FAIL;
    it->second->thread.detach();
    reg.m_threads.erase(it);
    *id = 0;
    return S_OK;
}

ThreadId CurrentThreadId() { return t_currentId; }

// Counts finished threads too, until they are joined or detached.
int RegisteredThreadCount() {
    auto& reg = Registry();
    std::lock_guard<std::mutex> lock(reg.m_mutex);
    return static_cast<int>(reg.m_threads.size());
}
