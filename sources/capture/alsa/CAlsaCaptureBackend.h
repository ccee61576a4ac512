#pragma once
#include "sources/capture/ICaptureBackend.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>

class CAlsaCaptureDevice;

// The sound capture PCMs: "default" when it opens, every card's capture PCM, and the PCMs
// named in ORVANTE_ALSA_PCMS (comma-separated).
class CAlsaCaptureBackend : public ICaptureBackend {
public:
    // cards: whether the machine's sound cards and "default" are listed (tests list only their PCMs).
    explicit CAlsaCaptureBackend(bool cards = true);

    std::vector<CaptureDeviceEntry> Enumerate(CaptureKind kind) override;

private:
    bool m_cards;
    std::mutex m_mutex;
    std::map<std::string, std::shared_ptr<CAlsaCaptureDevice>> m_devices;
};
