#pragma once
#include <unistd.h>

// Scope guard for one file descriptor: closes it on destruction (-1 holds nothing).
class CScopedHandle {
public:
    explicit CScopedHandle(int handle) : m_handle(handle) {}
    ~CScopedHandle() {
        if (m_handle >= 0) ::close(m_handle);
    }
    CScopedHandle(const CScopedHandle&) = delete;
    CScopedHandle& operator=(const CScopedHandle&) = delete;

    int Get() const { return m_handle; }

private:
    int m_handle;
};
