#include "kelstream/CMediaFormatKelV1_1.h"

#include "engine/base/ByteOrder.h"
#include "kelstream/KelStreamFormat.h"
#include "kelstream/MediaInfoText.h"

#include <cmath>

namespace {
constexpr size_t kKindOffset = 7;
constexpr size_t kCodecOffset = 6;
constexpr size_t kCountOffset = 5;
}  // namespace

uint32_t CMediaFormatKelV1_1::WriteHeader() {
    if (m_file == nullptr) return 0;
    m_headerText = BuildTitleText(m_info);
    m_fileHeader.assign(KEL11_FILE_HEADER_SIZE, 0);
    uint8_t* h = m_fileHeader.data();
    PutLE32(h + 0, static_cast<uint32_t>(KEL11_FILE_HEADER_SIZE + m_headerText.size()));
    PutMagic(h + KEL_MAGIC_OFFSET_V1_1, KEL_MAGIC_V1_1);
    PutLE16(h + 24, static_cast<uint16_t>(m_info.streamFlags));
    h[30] = static_cast<uint8_t>(static_cast<int>(std::trunc(m_info.frameRate)));
    PutLE16(h + 32, static_cast<uint16_t>(m_info.width));
    PutLE16(h + 34, static_cast<uint16_t>(m_info.height));
    h[38] = static_cast<uint8_t>(m_info.channels);
    PutLE16(h + 40, static_cast<uint16_t>(m_info.sampleRate));
    PutLE16(h + 52, static_cast<uint16_t>(m_info.bitRate / 1000));
    PutLE16(h + 54, static_cast<uint16_t>(m_headerText.size()));
    return WriteRecordData(h, m_fileHeader.size(), reinterpret_cast<const uint8_t*>(m_headerText.data()),
                           m_headerText.size());
}

uint32_t CMediaFormatKelV1_1::WriteMediaRecord(StoredHeader& header, uint16_t kindBits, int codecId,
                                               const uint8_t* data, uint32_t length, int count) {
    if (m_file == nullptr) return 0;
    header.fill(0);
    uint8_t* h = header.data();
    PutLE32(h + 0, length + KEL11_MEDIA_HEADER_SIZE);
    h[kCountOffset] = static_cast<uint8_t>(count);
    PutLE16(h + kCodecOffset, static_cast<uint16_t>((codecId & 0xFF) | kindBits));
    return WriteRecordData(h, KEL11_MEDIA_HEADER_SIZE, data, length);
}

uint32_t CMediaFormatKelV1_1::WriteAudioRecord(const uint8_t* data, uint32_t length, int count, uint32_t) {
    return WriteMediaRecord(m_audioHeader, 0x2000, m_info.audioCodecId, data, length, count);
}

uint32_t CMediaFormatKelV1_1::WriteVideoRecord(const uint8_t* data, uint32_t length, int count, uint32_t) {
    return WriteMediaRecord(m_videoHeader, 0x1000, m_info.videoCodecId, data, length, count);
}

uint32_t CMediaFormatKelV1_1::WriteAux40Record(const uint8_t* data, uint32_t length, int value, int) {
    if (m_file == nullptr) return 0;
    m_aux40Header.fill(0);
    uint8_t* h = m_aux40Header.data();
    PutLE32(h + 0, length + KEL11_AUX_HEADER_SIZE);
    h[kCountOffset] = static_cast<uint8_t>(value);
    PutLE16(h + kCodecOffset, 0x4000);
    return WriteRecordData(h, KEL11_AUX_HEADER_SIZE, data, length);
}

uint32_t CMediaFormatKelV1_1::WriteStoredRecord(const uint8_t* data, uint32_t length, int, int) {
    return WriteRecordData(m_rawHeader.data(), KEL11_AUX_HEADER_SIZE, data, length);
}

bool CMediaFormatKelV1_1::ReadRecord(std::vector<uint8_t>& buffer, uint32_t& length, int& headerSize) {
    uint32_t n = ReadRecordData(buffer);
    if (n == 0) return false;
    length = n;
    headerSize = -1;
    if (n > kKindOffset) {
        int kind = buffer[kKindOffset];
        if (kind == KEL_PACKET_VIDEO || kind == KEL_PACKET_AUDIO)
            headerSize = static_cast<int>(KEL11_MEDIA_HEADER_SIZE);
        else if (kind == KEL_PACKET_AUX40 || kind == KEL_PACKET_CONFIG)
            headerSize = static_cast<int>(KEL11_AUX_HEADER_SIZE);
    }
    return true;
}

bool CMediaFormatKelV1_1::ParseRecordHeader(const uint8_t* record, size_t available, int& kind, int& codecId,
                                            int& count, int64_t& time) {
    if (record == nullptr || available <= kKindOffset) return false;
    int k = record[kKindOffset];
    size_t need = 0;
    if (k == KEL_PACKET_VIDEO || k == KEL_PACKET_AUDIO)
        need = KEL11_MEDIA_HEADER_SIZE;
    else if (k == KEL_PACKET_AUX40 || k == KEL_PACKET_CONFIG)
        need = KEL11_AUX_HEADER_SIZE;
    else
        return false;
    if (available < need || GetLE32(record) < need) return false;
    kind = k;
    codecId = record[kCodecOffset];
    count = need == KEL11_MEDIA_HEADER_SIZE ? record[kCountOffset] : -1;
    time = -1;
    StoredHeader& stored = k == KEL_PACKET_VIDEO   ? m_videoHeader
                           : k == KEL_PACKET_AUDIO ? m_audioHeader
                           : k == KEL_PACKET_AUX40 ? m_aux40Header
                                                   : m_rawHeader;
    stored.fill(0);
    std::memcpy(stored.data(), record, need);
    return true;
}

bool CMediaFormatKelV1_1::ReadHeader(StreamInfo& info) {
    std::vector<uint8_t> record;
    if (!ReadHeaderRecord(KEL11_FILE_HEADER_SIZE, KEL_MAGIC_OFFSET_V1_1, KEL_MAGIC_V1_1, record, info)) return false;
    const uint8_t* h = record.data();
    info.streamFlags = GetLE16(h + 24);
    info.frameRate = h[30];
    info.width = GetLE16(h + 32);
    info.height = GetLE16(h + 34);
    info.channels = h[38];
    info.sampleRate = GetLE16(h + 40);
    info.bitRate = GetLE16(h + 52) * 1000;
    return true;
}
