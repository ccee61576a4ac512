#include "liveencoder/lib/mp4/IsmaSdpIod.h"

#include "liveencoder/lib/mp4/Mp4.h"

#include <vector>

namespace {

// Descriptor tags, ISO/IEC 14496-1 clause 7.2.2.1.
constexpr uint8_t kInitialObjectDescrTag = 0x02;
constexpr uint8_t kEsDescrTag = 0x03;
constexpr uint8_t kDecoderConfigDescrTag = 0x04;
constexpr uint8_t kDecSpecificInfoTag = 0x05;
constexpr uint8_t kSlConfigDescrTag = 0x06;

constexpr uint16_t kVideoEsId = 20;
constexpr uint16_t kAudioEsId = 10;
// Object type indications and stream types, clause 7.2.6.6.2 tables 5 and 6.
constexpr uint8_t kObjectVisual = 0x20;
constexpr uint8_t kObjectAudio = 0x40;
constexpr uint8_t kStreamVisual = 0x04;
constexpr uint8_t kStreamAudio = 0x05;
// Far beyond any configuration header; keeps every size inside the 28 bits of clause 8.3.3.
constexpr uint32_t kMaxConfig = 1u << 20;

using Bytes = std::vector<uint8_t>;

void PutBe16(Bytes& b, uint32_t v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}

void PutBe24(Bytes& b, uint32_t v) {
    b.push_back(static_cast<uint8_t>(v >> 16));
    PutBe16(b, v);
}

void PutBe32(Bytes& b, uint32_t v) {
    PutBe16(b, v >> 16);
    PutBe16(b, v);
}

// Tag, then the expandable size of clause 8.3.3 (seven bits a byte, top bit = more follow),
// in its shortest form, then the body.
void PutDescriptor(Bytes& out, uint8_t tag, const Bytes& body) {
    out.push_back(tag);
    const uint32_t size = static_cast<uint32_t>(body.size());
    int shift = 21;
    while (shift > 0 && (size >> shift) == 0) shift -= 7;
    for (; shift > 0; shift -= 7) out.push_back(static_cast<uint8_t>(0x80 | ((size >> shift) & 0x7F)));
    out.push_back(static_cast<uint8_t>(size & 0x7F));
    out.insert(out.end(), body.begin(), body.end());
}

// ES_Descriptor, clause 7.2.6.5: no dependence, URL or OCR stream, priority 0; a decoder
// configuration (7.2.6.6) with the configuration as decoder specific info (7.2.6.7); the
// predefined SL configuration 2 (7.3.2.3).
void PutEsDescriptor(Bytes& out, uint16_t esId, uint8_t objectType, uint8_t streamType, uint32_t bitrate,
                     const uint8_t* config, uint32_t configLength) {
    Bytes dcd;
    dcd.push_back(objectType);
    dcd.push_back(static_cast<uint8_t>((streamType << 2) | 0x01));  // upStream 0, reserved 1
    PutBe24(dcd, 0);                                                // bufferSizeDB
    PutBe32(dcd, bitrate);                                          // maxBitrate
    PutBe32(dcd, bitrate);                                          // avgBitrate
    if (config != nullptr && configLength > 0)
        PutDescriptor(dcd, kDecSpecificInfoTag, Bytes(config, config + configLength));

    Bytes es;
    PutBe16(es, esId);
    es.push_back(0x00);
    PutDescriptor(es, kDecoderConfigDescrTag, dcd);
    PutDescriptor(es, kSlConfigDescrTag, Bytes{0x02});
    PutDescriptor(out, kEsDescrTag, es);
}

}  // namespace

std::string MP4ToBase16(const uint8_t* data, uint32_t length) { return MP4BinaryToBase16(data, length); }

std::string MP4ToBase64(const uint8_t* data, uint32_t length) { return MP4BinaryToBase64(data, length); }

std::string MP4MakeIsmaIodBytes(uint8_t videoProfile, uint32_t videoBitrate, const uint8_t* videoConfig,
                                uint32_t videoConfigLength, uint8_t audioProfile, uint32_t audioBitrate,
                                const uint8_t* audioConfig, uint32_t audioConfigLength) {
    if (videoConfigLength > kMaxConfig || audioConfigLength > kMaxConfig) return {};
    const bool video = videoConfig != nullptr || videoProfile != 0xFF;
    const bool audio = audioConfig != nullptr || audioProfile != 0xFF;

    // InitialObjectDescriptor, clause 7.2.6.4: ObjectDescriptorID 1 (10 bits), URL_Flag 0,
    // includeInlineProfileLevelFlag 0, reserved 1111; then the five profile-level indications
    // (OD, scene, audio, visual, graphics; 0xFF = none required).
    Bytes iod;
    PutBe16(iod, (1u << 6) | 0x0F);
    iod.push_back(0xFF);
    iod.push_back(0xFF);
    iod.push_back(audio ? audioProfile : 0xFF);
    iod.push_back(video ? videoProfile : 0xFF);
    iod.push_back(0xFF);
    if (video)
        PutEsDescriptor(iod, kVideoEsId, kObjectVisual, kStreamVisual, videoBitrate, videoConfig, videoConfigLength);
    if (audio)
        PutEsDescriptor(iod, kAudioEsId, kObjectAudio, kStreamAudio, audioBitrate, audioConfig, audioConfigLength);

    Bytes out;
    PutDescriptor(out, kInitialObjectDescrTag, iod);
    return std::string(out.begin(), out.end());
}

std::string MP4MakeIsmaSdpIod(uint8_t videoProfile, uint32_t videoBitrate, const uint8_t* videoConfig,
                              uint32_t videoConfigLength, uint8_t audioProfile, uint32_t audioBitrate,
                              const uint8_t* audioConfig, uint32_t audioConfigLength) {
    const std::string bytes = MP4MakeIsmaIodBytes(videoProfile, videoBitrate, videoConfig, videoConfigLength,
                                                  audioProfile, audioBitrate, audioConfig, audioConfigLength);
    if (bytes.empty()) return {};
    return "a=mpeg4-iod: \"data:application/mpeg4-iod;base64," +
           MP4ToBase64(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<uint32_t>(bytes.size())) + "\"";
}
