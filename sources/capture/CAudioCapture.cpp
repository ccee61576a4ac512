/*
 * Captures sound in one fixed format. Init builds the graph and then checks what the device really
 * delivers; from then on SampleCB wraps each buffer in a packet and passes it to the receiver,
 * which is not owned here and must outlive the capture.
 */
#include "sources/capture/CAudioCapture.h"

#include "engine/core/CMediaPacket.h"
#include "engine/core/MediaFormat.h"
#include "sources/capture/CCaptureCallbackBase.h"

#include <cstring>
#include <memory>
#include <string>

CAudioCapture::CAudioCapture(CCaptureCallbackBase* receiver) : CCaptureBase(CaptureKind::Audio), m_receiver(receiver) {}

CAudioCapture::~CAudioCapture() { ReleaseGraph(); }

HRESULT CAudioCapture::Init(int deviceIndex) {
    ReleaseGraph();
    m_sampleRate = 48000;
    m_channels = 2;
    m_formatCode = MEDIA_FORMAT_PCM_STEREO_48000;
    const CaptureAudioFormat requested{m_channels, m_sampleRate, 16};
    HRESULT hr = BuildCaptureGraph(deviceIndex, &requested);
    if (hr < 0) return hr;
    SetCallback(true);
    CaptureAudioFormat current;
    HRESULT f = GetCurrentFormat(current);
    if (f == E_OUTOFMEMORY) return f;  // its text is recorded already
    if (f < 0) {
        RecordError("the device's sound format cannot be read", f);
        return E_FAIL;
    }
    // The device's format is not changed: only one already at 2 channels and 48000 Hz passes.
    if (current.channels != m_channels || current.rate != m_sampleRate) {
        // A mono device at 44100 Hz gives "the device delivers 44100 Hz with 1 channel; capture
        // takes 48000 Hz stereo only".
        const std::string text = "the device delivers " + std::to_string(current.rate) + " Hz with " +
                                 std::to_string(current.channels) + (current.channels == 1 ? " channel" : " channels") +
                                 "; capture takes 48000 Hz stereo only";
        RecordError(text.c_str(), E_FAIL);
        return E_FAIL;
    }
    return hr;
}

void CAudioCapture::SampleCB(double sampleTime, const uint8_t* data, size_t size) {
    if (data == nullptr || size == 0 || m_receiver == nullptr) return;
    // The 64 MiB limit, about 349 seconds at 192000 bytes a second, keeps the cast to int below in
    // range; larger buffers are dropped.
    if (size > static_cast<size_t>(64 * 1024 * 1024)) return;
    auto packet = std::make_unique<CMediaPacket>(static_cast<int>(size));
    // The packet has its own copy, so the caller's buffer is not needed after the return.
    std::memcpy(packet->data, data, size);
    packet->timestamp = sampleTime;
    packet->format = m_formatCode;
    packet->count = 1;
    // Ownership passes to the receiver here.
    m_receiver->CaptureBufferCB(packet.release(), false);
}
