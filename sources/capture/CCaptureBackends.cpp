#include "sources/capture/CCaptureBackends.h"

#include "engine/base/CLogger.h"
#include "engine/core/MainPrintf.h"
#include "sources/capture/CSimulatedCaptureBackend.h"
#include "sources/capture/alsa/CAlsaCaptureBackend.h"
#include "sources/capture/v4l2/CV4l2CaptureBackend.h"

#include <cstdlib>
#include <mutex>
#include <utility>

namespace {
struct Registry {
    std::mutex mutex;
    std::vector<std::pair<std::string, std::shared_ptr<ICaptureBackend>>> backends;
    // The machine's own devices, listed after the added backends so that they never move those.
    std::vector<std::pair<std::string, std::shared_ptr<ICaptureBackend>>> machine;
};

// The machine's own devices are there from the start; a test removes or replaces them by name.
Registry& TheRegistry() {
    static Registry registry;
    static std::once_flag once;
    std::call_once(once, [] {
        registry.machine.emplace_back("v4l2", std::make_shared<CV4l2CaptureBackend>());
        registry.machine.emplace_back("alsa", std::make_shared<CAlsaCaptureBackend>());
    });
    return registry;
}

// The devices file is read at every enumeration; what is wrong with it is said once, and again
// only when it changes: the file's first fault, and how many more lines were skipped.
void ReportDevicesFile(const std::string& file, const std::string& errors) {
    static std::mutex mutex;
    static std::string last;
    std::string text;
    if (!errors.empty()) {
        size_t end = errors.find('\n');
        size_t lines = 0;
        for (char c : errors) lines += c == '\n' ? 1 : 0;
        text = "capture devices file " + file + ": " + errors.substr(0, end);
        if (lines > 1) text += " (" + std::to_string(lines - 1) + " more lines skipped)";
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (text == last) return;
        last = text;
    }
    if (text.empty()) return;
    Log(text, LOGLEVEL_WARNING);
    MainPrintf("%s\n", text.c_str());
}
}  // namespace

void CCaptureBackends::Add(const std::string& name, std::shared_ptr<ICaptureBackend> backend) {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    for (auto* list : {&r.machine, &r.backends})
        for (auto& entry : *list)
            if (entry.first == name) {
                entry.second = std::move(backend);
                return;
            }
    r.backends.emplace_back(name, std::move(backend));
}

void CCaptureBackends::Remove(const std::string& name) {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    for (auto* list : {&r.machine, &r.backends})
        for (auto it = list->begin(); it != list->end(); ++it)
            if (it->first == name) {
                list->erase(it);
                return;
            }
}

std::vector<CaptureDeviceEntry> CCaptureBackends::Enumerate(CaptureKind kind) {
    std::vector<CaptureDeviceEntry> all;
    const char* file = std::getenv("ORVANTE_CAPTURE_DEVICES");
    if (file != nullptr && file[0] != '\0') {
        CSimulatedCaptureBackend simulated;
        std::string errors;
        if (simulated.LoadFile(file, &errors)) all = simulated.Enumerate(kind);
        ReportDevicesFile(file, errors);
    }
    std::vector<std::shared_ptr<ICaptureBackend>> backends;
    {
        Registry& r = TheRegistry();
        std::lock_guard<std::mutex> lock(r.mutex);
        for (auto& entry : r.backends) backends.push_back(entry.second);
        for (auto& entry : r.machine) backends.push_back(entry.second);
    }
    for (auto& backend : backends) {
        std::vector<CaptureDeviceEntry> more = backend->Enumerate(kind);
        for (auto& e : more) all.push_back(std::move(e));
    }
    return all;
}
