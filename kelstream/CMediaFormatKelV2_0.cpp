/*
 * Builds version 2.0 headers from m_info and the call's arguments, leaves the file access to the
 * base class, and reads the file header back. Audio and video share WriteMediaRecord, which also
 * turns a call with a count of 0 into a configuration record. The frame rate is stored as a ratio
 * of two bytes, packed by RateWord and unpacked in ReadHeader, so those two must change together.
 */
#include "kelstream/CMediaFormatKelV2_0.h"

#include "engine/base/ByteOrder.h"
#include "kelstream/CPacketHeadersV2_0.h"
#include "kelstream/KelStreamFormat.h"
#include "kelstream/MediaInfoText.h"

#include <cmath>

uint16_t CMediaFormatKelV2_0::RateWord(double rate) {
    double tenths = std::trunc(rate * 10.0);
    // The one-byte numerator holds rates up to 25.5 fps; above that the ratio search fits them.
    if (tenths >= 0.0 && tenths <= 255.0) return static_cast<uint16_t>((static_cast<int>(tenths) << 8) | 10);
    return CPacketHeadersV2_0::FindFrameRateRatio(rate);
}

uint32_t CMediaFormatKelV2_0::WriteHeader() {
    if (m_file == nullptr) return 0;
    // The text must exist before the header is filled, as two of the fields are taken from its
    // size.
    m_headerText = BuildMediaInfoXml(m_info);
    m_fileHeader.assign(KEL20_FILE_HEADER_SIZE, 0);
    uint8_t* h = m_fileHeader.data();
    PutLE32(h + KEL20_FH_LENGTH, static_cast<uint32_t>(KEL20_FILE_HEADER_SIZE + m_headerText.size()));
    h[KEL20_FH_KIND] = KEL_PACKET_CONFIG;
    PutMagic(h + KEL20_FH_MAGIC, KEL_MAGIC_V2_0);
    PutLE16(h + KEL20_FH_FLAGS, static_cast<uint16_t>(m_info.streamFlags));
    PutLE16(h + KEL20_FH_WIDTH, static_cast<uint16_t>(m_info.width));
    PutLE16(h + KEL20_FH_HEIGHT, static_cast<uint16_t>(m_info.height));
    PutLE16(h + KEL20_FH_RATE_WORD, RateWord(m_info.frameRate));
    PutLE16(h + KEL20_FH_CHANNELS, static_cast<uint16_t>(m_info.channels));
    PutLE16(h + KEL20_FH_SAMPLE_RATE, static_cast<uint16_t>(m_info.sampleRate));
    // Thousands are stored, so 1,500,700 is written as 1500 and read back as 1,500,000.
    PutLE16(h + KEL20_FH_BIT_RATE, static_cast<uint16_t>(m_info.bitRate / 1000));
    PutLE16(h + KEL20_FH_TEXT_LENGTH, static_cast<uint16_t>(m_headerText.size()));
    return WriteRecordData(h, m_fileHeader.size(), reinterpret_cast<const uint8_t*>(m_headerText.data()),
                           m_headerText.size());
}

// Fills the caller's stored header afresh and writes it with the payload. The two kinds are passed
// in so that audio and video can each name their own configuration kind.
uint32_t CMediaFormatKelV2_0::WriteMediaRecord(StoredHeader& header, uint8_t kind, uint8_t configKind, int codecId,
                                               const uint8_t* data, uint32_t length, int count, uint32_t time) {
    if (m_file == nullptr) return 0;
    header.fill(0);
    uint8_t* h = header.data();
    PutLE32(h + KEL20_RH_LENGTH, length + KEL20_RECORD_HEADER_SIZE);
    // A count of 0 marks a configuration record.
    h[KEL20_RH_COUNT] = static_cast<uint8_t>(count == 0 ? 1 : count);
    // Both this choice and the count byte test the original count: a video call with 0 is stored
    // with a count of 1 and the video configuration kind, so a reader tells it apart by kind, not
    // by count.
    h[KEL20_RH_KIND] = count == 0 ? configKind : kind;
    h[KEL20_RH_CODEC] = static_cast<uint8_t>(codecId);
    // The time is stored for configuration records as well.
    PutLE32(h + KEL20_RH_TIME, time);
    return WriteRecordData(h, KEL20_RECORD_HEADER_SIZE, data, length);
}

uint32_t CMediaFormatKelV2_0::WriteAudioRecord(const uint8_t* data, uint32_t length, int count, uint32_t time) {
    return WriteMediaRecord(m_audioHeader, KEL_PACKET_AUDIO, KEL_PACKET_AUDIO_CONFIG, m_info.audioCodecId, data, length,
                            count, time);
}

uint32_t CMediaFormatKelV2_0::WriteVideoRecord(const uint8_t* data, uint32_t length, int count, uint32_t time) {
    return WriteMediaRecord(m_videoHeader, KEL_PACKET_VIDEO, KEL_PACKET_VIDEO_CONFIG, m_info.videoCodecId, data, length,
                            count, time);
}

// The value takes the place of the count; codec and time stay 0 from the fill above the fields.
uint32_t CMediaFormatKelV2_0::WriteAux40Record(const uint8_t* data, uint32_t length, int value, int) {
    if (m_file == nullptr) return 0;
    m_aux40Header.fill(0);
    uint8_t* h = m_aux40Header.data();
    PutLE32(h + KEL20_RH_LENGTH, length + KEL20_RECORD_HEADER_SIZE);
    h[KEL20_RH_COUNT] = static_cast<uint8_t>(value);
    h[KEL20_RH_KIND] = KEL_PACKET_AUX40;
    return WriteRecordData(h, KEL20_RECORD_HEADER_SIZE, data, length);
}

// The header comes from the last configuration record that ParseRecordHeader decoded on this
// object and still states that record's length, so length must match its payload.
uint32_t CMediaFormatKelV2_0::WriteStoredRecord(const uint8_t* data, uint32_t length, int, int) {
    return WriteRecordData(m_rawHeader.data(), KEL20_RECORD_HEADER_SIZE, data, length);
}

bool CMediaFormatKelV2_0::ReadHeader(StreamInfo& info) {
    std::vector<uint8_t> record;
    // On failure info is untouched. On success it has been replaced as a whole, which is why the
    // numeric fields follow.
    if (!ReadHeaderRecord(KEL20_FILE_HEADER_SIZE, KEL20_FH_MAGIC, KEL_MAGIC_V2_0, record, info)) return false;
    const uint8_t* h = record.data();
    info.streamFlags = GetLE16(h + KEL20_FH_FLAGS);
    info.bitRate = GetLE16(h + KEL20_FH_BIT_RATE) * 1000;
    info.channels = GetLE16(h + KEL20_FH_CHANNELS);
    info.sampleRate = GetLE16(h + KEL20_FH_SAMPLE_RATE);
    info.width = GetLE16(h + KEL20_FH_WIDTH);
    info.height = GetLE16(h + KEL20_FH_HEIGHT);
    uint16_t word = GetLE16(h + KEL20_FH_RATE_WORD);
    int j = word & 0xFF;
    // A denominator of 0 yields a rate of 0 instead of a division by zero. The cast keeps the
    // fraction: 125 over 10 gives 12.5, where whole numbers would give 12.
    info.frameRate = j == 0 ? 0.0 : static_cast<double>(word >> 8) / j;
    return true;
}
