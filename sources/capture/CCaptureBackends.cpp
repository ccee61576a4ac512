#include "sources/capture/CCaptureBackends.h"

#include "sources/capture/CSimulatedCaptureBackend.h"

#include <cstdlib>
#include <mutex>
#include <utility>

namespace {
struct Registry {
    std::mutex mutex;
    std::vector<std::pair<std::string, std::shared_ptr<ICaptureBackend>>> backends;
};

Registry& TheRegistry() {
    static Registry registry;
    return registry;
}
}  // namespace

void CCaptureBackends::Add(const std::string& name, std::shared_ptr<ICaptureBackend> backend) {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    for (auto& entry : r.backends)
        if (entry.first == name) {
            entry.second = std::move(backend);
            return;
        }
    r.backends.emplace_back(name, std::move(backend));
}

void CCaptureBackends::Remove(const std::string& name) {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    for (auto it = r.backends.begin(); it != r.backends.end(); ++it)
        if (it->first == name) {
            r.backends.erase(it);
            return;
        }
}

std::vector<CaptureDeviceEntry> CCaptureBackends::Enumerate(CaptureKind kind) {
    std::vector<CaptureDeviceEntry> all;
    const char* file = std::getenv("ORVANTE_CAPTURE_DEVICES");
    if (file != nullptr && file[0] != '\0') {
        CSimulatedCaptureBackend simulated;
        std::string error;
        if (simulated.LoadFile(file, &error)) all = simulated.Enumerate(kind);
    }
    std::vector<std::shared_ptr<ICaptureBackend>> backends;
    {
        Registry& r = TheRegistry();
        std::lock_guard<std::mutex> lock(r.mutex);
        for (auto& entry : r.backends) backends.push_back(entry.second);
    }
    for (auto& backend : backends) {
        std::vector<CaptureDeviceEntry> more = backend->Enumerate(kind);
        for (auto& e : more) all.push_back(std::move(e));
    }
    return all;
}
