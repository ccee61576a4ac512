#include "kelstream/CMediaFormatBase.h"

#include "engine/ByteOrder.h"
#include "kelstream/KelStreamFormat.h"

uint32_t CMediaFormatBase::WriteRecordData(const uint8_t* header, size_t headerLength, const uint8_t* data,
                                           size_t dataLength) {
    if (m_file == nullptr) return 0;
    size_t written = 0;
    if (headerLength) written += std::fwrite(header, 1, headerLength, m_file);
    if (dataLength && data) written += std::fwrite(data, 1, dataLength, m_file);
    m_lastRecordLength = static_cast<uint32_t>(written);
    return m_lastRecordLength;
}

uint32_t CMediaFormatBase::ReadRecordData(std::vector<uint8_t>& buffer) {
    if (m_file == nullptr) return 0;
    uint8_t lengthBytes[4];
    if (std::fread(lengthBytes, 1, 4, m_file) != 4) return 0;
    uint32_t length = GetLE32(lengthBytes);
    if (length > KEL_MAX_PACKET_SIZE || length < KEL_MIN_PACKET_SIZE) return 0;
    buffer.resize(length);
    std::copy(lengthBytes, lengthBytes + 4, buffer.begin());
    if (length > 4 && std::fread(buffer.data() + 4, 1, length - 4, m_file) != length - 4) {
        buffer.clear();  // no partial record is kept
        return 0;
    }
    m_lastRecordLength = length;
    return length;
}
