/*
 * Codes 20 ms mono PCM frames as AMR narrow band or wide band, with one library per kind behind
 * the same calls. The constructor turns the requested bit rate into a mode index once, and Encode
 * passes that fixed mode with each frame. m_state is an opaque handle whose library depends on
 * m_wideBand, so creating, coding and freeing must branch on the same flag.
 */
#include "liveencoder/audio/CAmrRawAudioEncoder.h"

#include <cstring>
#include <iterator>

extern "C" {
#include <opencore-amrnb/interf_enc.h>
#include <vo-amrwbenc/enc_if.h>
}

namespace {

constexpr uint32_t kNbModes[] = {4750, 5150, 5900, 6700, 7400, 7950, 10200, 12200};
constexpr uint32_t kWbModes[] = {6600, 8850, 12650, 14250, 15850, 18250, 19850, 23050, 23850};

// On a tie the earlier entry stays, because a strictly smaller distance is needed to replace it;
// the tables ascend, so that is the lower rate.
template <size_t N>
int NearestMode(const uint32_t (&modes)[N], uint32_t rate) {
    size_t best = 0;
    for (size_t i = 1; i < N; ++i) {
        const uint32_t d = modes[i] > rate ? modes[i] - rate : rate - modes[i];
        const uint32_t b = modes[best] > rate ? modes[best] - rate : rate - modes[best];
        if (d < b) best = i;
    }
    return static_cast<int>(best);
}

// Wide band passes through the narrow-band ladder too, so just 6600, 8850 and 12650 are reachable:
// a request of 9000 becomes 10200, which is 1350 from 8850 and 2450 from 12650, giving index 1.
int AmrModeIndex(uint32_t request, bool wideBand) {
    const uint32_t rate = CAmrRawAudioEncoder::LadderBitRate(request);
    return wideBand ? NearestMode(kWbModes, rate) : NearestMode(kNbModes, rate);
}

constexpr size_t kMaxFrameBytes = 64;  // the largest storage-format frame is 61 bytes (WB 23.85)

}  // namespace

uint32_t CAmrRawAudioEncoder::LadderBitRate(uint32_t request) {
    for (uint32_t mode : kNbModes)
        if (request < mode) return mode;
    return kNbModes[std::size(kNbModes) - 1];
}

uint32_t CAmrRawAudioEncoder::ModeBitRate(uint32_t request, bool wideBand) {
    return wideBand ? kWbModes[AmrModeIndex(request, true)] : kNbModes[AmrModeIndex(request, false)];
}

CAmrRawAudioEncoder::CAmrRawAudioEncoder(bool wideBand, uint32_t bitRate)
    : m_wideBand(wideBand), m_bitRate(ModeBitRate(bitRate, wideBand)), m_mode(AmrModeIndex(bitRate, wideBand)) {
    m_state = wideBand ? E_IF_init() : Encoder_Interface_init(0);
}

CAmrRawAudioEncoder::~CAmrRawAudioEncoder() {
    if (!m_state) return;
    if (m_wideBand)
        E_IF_exit(m_state);
    else
        Encoder_Interface_exit(m_state);
}

bool CAmrRawAudioEncoder::Encode(const int16_t* samples, uint32_t samplesPerChannel, std::vector<uint8_t>& out) {
    const uint32_t frameSamples = m_wideBand ? 320 : 160;
    if (!m_state || !samples || samplesPerChannel != frameSamples) return false;
    uint8_t frame[kMaxFrameBytes] = {};
    // The libraries filter the speech in place behind their const: give them a copy, since the
    // caller's frame may be shared with other sinks.
    int16_t speech[320];
    std::memcpy(speech, samples, frameSamples * sizeof(int16_t));
    // The trailing 0 differs in meaning: DTX off for wide band, speech mode not forced for narrow
    // band, whose DTX was switched off at init.
    int n = m_wideBand ? E_IF_encode(m_state, m_mode, speech, frame, 0)
                       : Encoder_Interface_Encode(m_state, static_cast<Mode>(m_mode), speech, frame, 0);
    if (n <= 0 || static_cast<size_t>(n) > kMaxFrameBytes) return false;
    out.insert(out.end(), frame, frame + n);
    return true;
}
