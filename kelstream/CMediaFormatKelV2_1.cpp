/*
 * Writes and reads the version 2.1 form of a stream file. The writers lay out little-endian
 * headers in member buffers and pass them with the payload to WriteRecordData, whose result they
 * return. Audio and video share one routine and differ in buffer, kind and codec. File, media and
 * auxiliary headers take their back link from m_lastRecordLength, so it must still describe the
 * preceding record while a header is being built. ReadHeader fills a StreamInfo from the fields
 * that WriteHeader stored.
 */
#include "kelstream/CMediaFormatKelV2_1.h"

#include "engine/base/ByteOrder.h"
#include "kelstream/KelStreamFormat.h"
#include "kelstream/MediaInfoText.h"

#include <cmath>

uint32_t CMediaFormatKelV2_1::WriteHeader() {
    if (m_file == nullptr) return 0;
    m_headerText = BuildMediaInfoXml(m_info);
    m_fileHeader.assign(KEL21_FILE_HEADER_SIZE, 0);
    uint8_t* h = m_fileHeader.data();
    // Header and text form one record, so the length covers both.
    PutLE32(h + KEL21_FH_LENGTH, static_cast<uint32_t>(KEL21_FILE_HEADER_SIZE + m_headerText.size()));
    PutLE32(h + KEL21_FH_PREVIOUS, m_lastRecordLength);
    PutLE16(h + KEL21_FH_KIND, KEL_PACKET_CONFIG);
    PutMagic(h + KEL21_FH_MAGIC, KEL_MAGIC_V2_1);
    PutLE16(h + KEL21_FH_FLAGS, static_cast<uint16_t>(m_info.streamFlags));
    PutLE16(h + KEL21_FH_WIDTH, static_cast<uint16_t>(m_info.width));
    PutLE16(h + KEL21_FH_HEIGHT, static_cast<uint16_t>(m_info.height));
    // The rate is a fraction over 100 with its numerator in the upper 16 bits. Digits past the
    // hundredths are cut, not rounded: 23.976 becomes 2397 / 100 and reads back as 23.97.
    uint32_t hundredths = static_cast<uint32_t>(std::trunc(m_info.frameRate * 100.0));
    PutLE32(h + KEL21_FH_RATE, (hundredths << 16) | 100);
    PutLE16(h + KEL21_FH_CHANNELS, static_cast<uint16_t>(m_info.channels));
    PutLE16(h + KEL21_FH_SAMPLE_RATE, static_cast<uint16_t>(m_info.sampleRate));
    PutLE32(h + KEL21_FH_BIT_RATE, static_cast<uint32_t>(m_info.bitRate));
    return WriteRecordData(h, m_fileHeader.size(), reinterpret_cast<const uint8_t*>(m_headerText.data()),
                           m_headerText.size());
}

// A count of 0 marks the payload as codec configuration: the record then gets configKind and a
// stored count of 1. Any other count is stored as given, under the normal kind.
uint32_t CMediaFormatKelV2_1::WriteMediaRecord(StoredHeader& header, uint16_t kind, uint16_t configKind, int codecId,
                                               const uint8_t* data, uint32_t length, int count, uint32_t time) {
    if (m_file == nullptr) return 0;
    header.fill(0);
    uint8_t* h = header.data();
    PutLE32(h + KEL21_RH_LENGTH, length + KEL21_MEDIA_HEADER_SIZE);
    PutLE32(h + KEL21_RH_PREVIOUS, m_lastRecordLength);
    PutLE16(h + KEL21_RH_KIND, count == 0 ? configKind : kind);
    PutLE16(h + KEL21_RH_CODEC, static_cast<uint16_t>(codecId));
    PutLE32(h + KEL21_RH_COUNT, static_cast<uint32_t>(count == 0 ? 1 : count));
    PutLE32(h + KEL21_RH_TIME, time);
    return WriteRecordData(h, KEL21_MEDIA_HEADER_SIZE, data, length);
}

uint32_t CMediaFormatKelV2_1::WriteAudioRecord(const uint8_t* data, uint32_t length, int count, uint32_t time) {
    return WriteMediaRecord(m_audioHeader, KEL_PACKET_AUDIO, KEL_PACKET_AUDIO_CONFIG, m_info.audioCodecId, data, length,
                            count, time);
}

uint32_t CMediaFormatKelV2_1::WriteVideoRecord(const uint8_t* data, uint32_t length, int count, uint32_t time) {
    return WriteMediaRecord(m_videoHeader, KEL_PACKET_VIDEO, KEL_PACKET_VIDEO_CONFIG, m_info.videoCodecId, data, length,
                            count, time);
}

uint32_t CMediaFormatKelV2_1::WriteAux40Record(const uint8_t* data, uint32_t length, int, int) {
    if (m_file == nullptr) return 0;
    m_aux40Header.fill(0);
    uint8_t* h = m_aux40Header.data();
    PutLE32(h + KEL21_RH_LENGTH, length + KEL21_AUX_HEADER_SIZE);
    PutLE32(h + KEL21_RH_PREVIOUS, m_lastRecordLength);
    PutLE16(h + KEL21_RH_KIND, KEL_PACKET_AUX40);
    return WriteRecordData(h, KEL21_AUX_HEADER_SIZE, data, length);
}

// Sends m_rawHeader as it stands; no length, kind or back link is filled in here.
uint32_t CMediaFormatKelV2_1::WriteStoredRecord(const uint8_t* data, uint32_t length, int, int) {
    return WriteRecordData(m_rawHeader.data(), KEL21_AUX_HEADER_SIZE, data, length);
}

// On false, none of the assignments below have run.
bool CMediaFormatKelV2_1::ReadHeader(StreamInfo& info) {
    std::vector<uint8_t> record;
    if (!ReadHeaderRecord(KEL21_FILE_HEADER_SIZE, KEL21_FH_MAGIC, KEL_MAGIC_V2_1, record, info)) return false;
    const uint8_t* h = record.data();
    info.streamFlags = GetLE16(h + KEL21_FH_FLAGS);
    info.width = GetLE16(h + KEL21_FH_WIDTH);
    info.height = GetLE16(h + KEL21_FH_HEIGHT);
    uint32_t rate = GetLE32(h + KEL21_FH_RATE);
    // The low half is the divisor, so a zero there yields a rate of 0.0 instead of a division by
    // zero.
    info.frameRate = (rate & 0xFFFF) == 0 ? 0.0 : static_cast<double>(rate >> 16) / (rate & 0xFFFF);
    info.channels = GetLE16(h + KEL21_FH_CHANNELS);
    info.sampleRate = GetLE16(h + KEL21_FH_SAMPLE_RATE);
    info.bitRate = static_cast<int32_t>(GetLE32(h + KEL21_FH_BIT_RATE));
    return true;
}
