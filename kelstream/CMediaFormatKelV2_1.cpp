#include "kelstream/CMediaFormatKelV2_1.h"

#include "engine/base/ByteOrder.h"
#include "kelstream/KelStreamFormat.h"
#include "kelstream/MediaInfoText.h"

#include <cmath>

namespace {
constexpr size_t kKindOffset = 8;
constexpr size_t kCodecOffset = 12;
constexpr size_t kCountOffset = 16;
constexpr size_t kTimeOffset = 20;
}  // namespace

uint32_t CMediaFormatKelV2_1::WriteHeader() {
    if (m_file == nullptr) return 0;
    m_headerText = BuildMediaInfoXml(m_info);
    m_fileHeader.assign(KEL21_FILE_HEADER_SIZE, 0);
    uint8_t* h = m_fileHeader.data();
    PutLE32(h + 0, static_cast<uint32_t>(KEL21_FILE_HEADER_SIZE + m_headerText.size()));
    PutLE32(h + 4, m_lastRecordLength);
    PutLE16(h + kKindOffset, KEL_PACKET_CONFIG);
    PutMagic(h + KEL_MAGIC_OFFSET_V2, KEL_MAGIC_V2_1);
    PutLE16(h + 28, static_cast<uint16_t>(m_info.streamFlags));
    PutLE16(h + 32, static_cast<uint16_t>(m_info.width));
    PutLE16(h + 34, static_cast<uint16_t>(m_info.height));
    uint32_t hundredths = static_cast<uint32_t>(std::trunc(m_info.frameRate * 100.0));
    PutLE32(h + 36, (hundredths << 16) | 100);
    PutLE16(h + 40, static_cast<uint16_t>(m_info.channels));
    PutLE16(h + 42, static_cast<uint16_t>(m_info.sampleRate));
    PutLE32(h + 60, static_cast<uint32_t>(m_info.bitRate));
    return WriteRecordData(h, m_fileHeader.size(), reinterpret_cast<const uint8_t*>(m_headerText.data()),
                           m_headerText.size());
}

uint32_t CMediaFormatKelV2_1::WriteMediaRecord(StoredHeader& header, uint16_t kind, uint16_t configKind, int codecId,
                                               const uint8_t* data, uint32_t length, int count, uint32_t time) {
    if (m_file == nullptr) return 0;
    header.fill(0);
    uint8_t* h = header.data();
    PutLE32(h + 0, length + KEL21_MEDIA_HEADER_SIZE);
    PutLE32(h + 4, m_lastRecordLength);
    PutLE16(h + kKindOffset, count == 0 ? configKind : kind);
    PutLE16(h + kCodecOffset, static_cast<uint16_t>(codecId));
    PutLE32(h + kCountOffset, static_cast<uint32_t>(count == 0 ? 1 : count));
    PutLE32(h + kTimeOffset, time);
    return WriteRecordData(h, KEL21_MEDIA_HEADER_SIZE, data, length);
}

uint32_t CMediaFormatKelV2_1::WriteAudioRecord(const uint8_t* data, uint32_t length, int count, uint32_t time) {
    return WriteMediaRecord(m_audioHeader, KEL_PACKET_AUDIO, KEL_PACKET_AUDIO_CONFIG, m_info.audioCodecId, data,
                            length, count, time);
}

uint32_t CMediaFormatKelV2_1::WriteVideoRecord(const uint8_t* data, uint32_t length, int count, uint32_t time) {
    return WriteMediaRecord(m_videoHeader, KEL_PACKET_VIDEO, KEL_PACKET_VIDEO_CONFIG, m_info.videoCodecId, data,
                            length, count, time);
}

uint32_t CMediaFormatKelV2_1::WriteAux40Record(const uint8_t* data, uint32_t length, int, int) {
    if (m_file == nullptr) return 0;
    m_aux40Header.fill(0);
    uint8_t* h = m_aux40Header.data();
    PutLE32(h + 0, length + KEL21_AUX_HEADER_SIZE);
    PutLE32(h + 4, m_lastRecordLength);
    PutLE16(h + kKindOffset, KEL_PACKET_AUX40);
    return WriteRecordData(h, KEL21_AUX_HEADER_SIZE, data, length);
}

uint32_t CMediaFormatKelV2_1::WriteStoredRecord(const uint8_t* data, uint32_t length, int, int) {
    return WriteRecordData(m_rawHeader.data(), KEL21_AUX_HEADER_SIZE, data, length);
}

bool CMediaFormatKelV2_1::ReadRecord(std::vector<uint8_t>& buffer, uint32_t& length, int& headerSize) {
    uint32_t n = ReadRecordData(buffer);
    if (n == 0) return false;
    length = n;
    headerSize = -1;
    if (n >= kKindOffset + 2) {
        int kind = GetLE16(buffer.data() + kKindOffset) & 0x7F;
        if (kind == KEL_PACKET_VIDEO || kind == KEL_PACKET_AUDIO)
            headerSize = static_cast<int>(KEL21_MEDIA_HEADER_SIZE);
        else if (kind == KEL_PACKET_AUX40)
            headerSize = static_cast<int>(KEL21_AUX_HEADER_SIZE);
    }
    return true;
}

bool CMediaFormatKelV2_1::ParseRecordHeader(const uint8_t* record, size_t available, int& kind, int& codecId,
                                            int& count, int64_t& time) {
    if (record == nullptr || available < kKindOffset + 2) return false;
    int k = GetLE16(record + kKindOffset);
    int base = k & 0x7F;
    size_t need = base == KEL_PACKET_AUX40 ? KEL21_AUX_HEADER_SIZE : KEL21_MEDIA_HEADER_SIZE;
    if (base != KEL_PACKET_VIDEO && base != KEL_PACKET_AUDIO && base != KEL_PACKET_AUX40) return false;
    if (available < need || GetLE32(record) < need) return false;
    kind = k;
    codecId = GetLE16(record + kCodecOffset);
    if (base == KEL_PACKET_AUX40) {
        count = -1;
        time = -1;
    } else {
        count = static_cast<int>(GetLE32(record + kCountOffset));
        time = GetLE32(record + kTimeOffset);
    }
    StoredHeader& stored = base == KEL_PACKET_VIDEO ? m_videoHeader : base == KEL_PACKET_AUDIO ? m_audioHeader : m_aux40Header;
    stored.fill(0);
    std::memcpy(stored.data(), record, need);
    return true;
}

bool CMediaFormatKelV2_1::ReadHeader(StreamInfo& info) {
    std::vector<uint8_t> record;
    if (!ReadHeaderRecord(KEL21_FILE_HEADER_SIZE, KEL_MAGIC_OFFSET_V2, KEL_MAGIC_V2_1, record, info)) return false;
    const uint8_t* h = record.data();
    info.streamFlags = GetLE16(h + 28);
    info.width = GetLE16(h + 32);
    info.height = GetLE16(h + 34);
    uint32_t rate = GetLE32(h + 36);
    info.frameRate = (rate & 0xFFFF) == 0 ? 0.0 : static_cast<double>(rate >> 16) / (rate & 0xFFFF);
    info.channels = GetLE16(h + 40);
    info.sampleRate = GetLE16(h + 42);
    info.bitRate = static_cast<int32_t>(GetLE32(h + 60));
    return true;
}
