#pragma once
#include "sources/capture/v4l2/CV4l2System.h"

#include <atomic>
#include <mutex>
#include <string>

// One video node, opened on first use and closed with the last of the device, crossbar and
// tuner that share it.
class CV4l2Handle {
public:
    CV4l2Handle(CV4l2System& system, std::string path) : m_system(system), m_path(std::move(path)) {}
    ~CV4l2Handle() {
        if (m_fd >= 0) m_system.Close(m_fd);
    }
    CV4l2Handle(const CV4l2Handle&) = delete;
    CV4l2Handle& operator=(const CV4l2Handle&) = delete;

    // The open descriptor, -1 (errno set) when the node cannot be opened.
    int Fd();
    // The ioctl on the node; -1 with errno when it fails or the node cannot be opened.
    int Ioctl(unsigned long request, void* arg);
    CV4l2System& System() { return m_system; }
    const std::string& Path() const { return m_path; }

private:
    CV4l2System& m_system;
    std::string m_path;
    std::mutex m_mutex;
    std::atomic<int> m_fd{-1};
};
