/*
 * Builds version 1.1 headers as little-endian byte images, hands them with their payload to the
 * base class for writing, and reads the file header back into a StreamInfo. Sizes, rates and codec
 * ids come from m_info, so its owner must fill it before the header or a media record is written.
 * The time passed with a media record is dropped, as the format has no place for it.
 */
#include "kelstream/CMediaFormatKelV1_1.h"

#include "engine/base/ByteOrder.h"
#include "kelstream/KelStreamFormat.h"
#include "kelstream/MediaInfoText.h"

#include <cmath>

uint32_t CMediaFormatKelV1_1::WriteHeader() {
    if (m_file == nullptr) return 0;
    // The text is built first because the record length and the text length both depend on its
    // size.
    m_headerText = BuildTitleText(m_info);
    m_fileHeader.assign(KEL11_FILE_HEADER_SIZE, 0);
    uint8_t* h = m_fileHeader.data();
    PutLE32(h + KEL11_FH_LENGTH, static_cast<uint32_t>(KEL11_FILE_HEADER_SIZE + m_headerText.size()));
    PutMagic(h + KEL11_FH_MAGIC, KEL_MAGIC_V1_1);
    PutLE16(h + KEL11_FH_FLAGS, static_cast<uint16_t>(m_info.streamFlags));
    // One byte holds whole frames only: 29.97 is stored, and read back, as 29.
    h[KEL11_FH_FRAME_RATE] = static_cast<uint8_t>(static_cast<int>(std::trunc(m_info.frameRate)));
    PutLE16(h + KEL11_FH_WIDTH, static_cast<uint16_t>(m_info.width));
    PutLE16(h + KEL11_FH_HEIGHT, static_cast<uint16_t>(m_info.height));
    h[KEL11_FH_CHANNELS] = static_cast<uint8_t>(m_info.channels);
    PutLE16(h + KEL11_FH_SAMPLE_RATE, static_cast<uint16_t>(m_info.sampleRate));
    // Kept in thousands, so 64,500 is stored as 64 and comes back as 64,000.
    PutLE16(h + KEL11_FH_BIT_RATE, static_cast<uint16_t>(m_info.bitRate / 1000));
    PutLE16(h + KEL11_FH_TEXT_LENGTH, static_cast<uint16_t>(m_headerText.size()));
    return WriteRecordData(h, m_fileHeader.size(), reinterpret_cast<const uint8_t*>(m_headerText.data()),
                           m_headerText.size());
}

uint32_t CMediaFormatKelV1_1::WriteMediaRecord(StoredHeader& header, uint16_t kindBits, int codecId,
                                               const uint8_t* data, uint32_t length, int count) {
    if (m_file == nullptr) return 0;
    header.fill(0);
    uint8_t* h = header.data();
    // The length covers the header too: a payload of 100 bytes gives 108.
    PutLE32(h + KEL11_RH_LENGTH, length + KEL11_MEDIA_HEADER_SIZE);
    h[KEL11_RH_COUNT] = static_cast<uint8_t>(count);
    // Codec and kind share one 16-bit field, the codec in the low byte: audio with codec 3 gives
    // 0x2003. The mask keeps an id of -1 from overwriting the kind bits.
    PutLE16(h + KEL11_RH_CODEC, static_cast<uint16_t>((codecId & 0xFF) | kindBits));
    return WriteRecordData(h, KEL11_MEDIA_HEADER_SIZE, data, length);
}

uint32_t CMediaFormatKelV1_1::WriteAudioRecord(const uint8_t* data, uint32_t length, int count, uint32_t) {
    return WriteMediaRecord(m_audioHeader, 0x2000, m_info.audioCodecId, data, length, count);
}

uint32_t CMediaFormatKelV1_1::WriteVideoRecord(const uint8_t* data, uint32_t length, int count, uint32_t) {
    return WriteMediaRecord(m_videoHeader, 0x1000, m_info.videoCodecId, data, length, count);
}

// The value travels in the count byte and the codec byte stays 0. The header is longer than a
// media record's, and its unused bytes are written as zeros.
uint32_t CMediaFormatKelV1_1::WriteAux40Record(const uint8_t* data, uint32_t length, int value, int) {
    if (m_file == nullptr) return 0;
    m_aux40Header.fill(0);
    uint8_t* h = m_aux40Header.data();
    PutLE32(h + KEL11_RH_LENGTH, length + KEL11_AUX_HEADER_SIZE);
    h[KEL11_RH_COUNT] = static_cast<uint8_t>(value);
    PutLE16(h + KEL11_RH_CODEC, 0x4000);
    return WriteRecordData(h, KEL11_AUX_HEADER_SIZE, data, length);
}

// Writes the header that ParseRecordHeader kept from the last configuration record, unchanged,
// length field included. The data must therefore have the payload size of that record, and one
// must have been parsed by this object before.
uint32_t CMediaFormatKelV1_1::WriteStoredRecord(const uint8_t* data, uint32_t length, int, int) {
    return WriteRecordData(m_rawHeader.data(), KEL11_AUX_HEADER_SIZE, data, length);
}

bool CMediaFormatKelV1_1::ReadHeader(StreamInfo& info) {
    std::vector<uint8_t> record;
    // Must run before the assignments below, since it overwrites info; on a foreign magic it fails
    // and info stays as it was.
    if (!ReadHeaderRecord(KEL11_FILE_HEADER_SIZE, KEL11_FH_MAGIC, KEL_MAGIC_V1_1, record, info)) return false;
    const uint8_t* h = record.data();
    info.streamFlags = GetLE16(h + KEL11_FH_FLAGS);
    info.frameRate = h[KEL11_FH_FRAME_RATE];
    info.width = GetLE16(h + KEL11_FH_WIDTH);
    info.height = GetLE16(h + KEL11_FH_HEIGHT);
    info.channels = h[KEL11_FH_CHANNELS];
    info.sampleRate = GetLE16(h + KEL11_FH_SAMPLE_RATE);
    info.bitRate = GetLE16(h + KEL11_FH_BIT_RATE) * 1000;
    return true;
}
