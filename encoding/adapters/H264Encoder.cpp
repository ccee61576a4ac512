/*
 * Drives the single-handle H.264 library and flattens its NAL list into one byte run. Parameter
 * lines are stored first, then InitEncoder adds the size and starts the library; EncodePicture
 * works only after that. The library codes from a copy taken at the start, so lines sent later
 * leave the running stream as it is.
 */
#include "encoding/adapters/H264Encoder.h"

#include "encoding/adapters/h264/H264EncoderLibrary.h"

#include <cstring>
#include <string>

H264Encoder::H264Encoder() : m_handle(H264Create()) {}

H264Encoder::~H264Encoder() {
    if (m_handle) H264Destroy(m_handle);
}

void H264Encoder::SetOptions(std::string) {
    if (!m_handle) return;
    static const char* const kLines[] = {
        "ProfileIDC=66",    "IntraPeriod=30",      "FrameRate=10",   "QPISlice=30",
        "QPPSlice=30",      "UseHadamard=0",       "SearchRange=16", "NumberReferenceFrames=1",
        "RDOptimization=0", "RateControlEnable=0", "UseFME=1"};
    for (const char* line : kLines) H264SetParameter(m_handle, line);
}

int H264Encoder::InitEncoder(int width, int height, int, int) {
    if (m_open || !m_handle) return -1;
    m_width = width;
    m_height = height;
    int r = H264SetParameter(m_handle, ("SourceWidth=" + std::to_string(width)).c_str());
    if (r == 0) r = H264SetParameter(m_handle, ("SourceHeight=" + std::to_string(height)).c_str());
    // A null text is the start command: the stored lines are checked and the x264 core is opened,
    // so both sizes must be in place before it.
    if (r == 0) r = H264SetParameter(m_handle, nullptr);
    if (r != 0) return r;
    m_open = true;
    return 0;
}

int H264Encoder::GetMaxOutputSize() {
    if (!m_open) return -1;
    return m_width * m_height * 4;
}

int H264Encoder::EncodePicture(char* output, KBOR_Picture* picture, int* out) {
    if (out) *out = 0;
    if (!m_handle || !m_open || !output || !picture) return -1;
    const int r = H264EncodeFrame(m_handle, picture->planes);
    if (r < 0) return r;
    // The caller sized output by GetMaxOutputSize; a picture that would not fit is refused
    // rather than written past it.
    const int capacity = GetMaxOutputSize();
    int total = 0;
    int lastSize = 0;
    for (const H264NalUnit* u = m_handle->nalList.get(); u; u = u->next.get()) total += u->size;
    if (total > capacity) return -4;
    total = 0;
    for (const H264NalUnit* u = m_handle->nalList.get(); u; u = u->next.get()) {
        std::memcpy(output + total, u->data.get(), static_cast<size_t>(u->size));
        total += u->size;
        lastSize = u->size;
    }
    // Units of 34, 12 and 500 bytes give 546 as the result and 46 in out.
    if (out) *out = total - lastSize;
    return total;
}
