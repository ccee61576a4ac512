/*
 * Moves length-prefixed records between memory and a file, and decodes their headers by the
 * offsets and widths that Layout() supplies, so the same routines serve each version class. For
 * writing, a version class builds a header image and passes it with the payload to
 * WriteRecordData. For reading, the file header comes first through ReadHeaderRecord, then
 * ReadRecord fetches a record and ParseRecordHeader decodes it. The calls share one file position,
 * so they must follow the order of the records in the file.
 */
#include "kelstream/CMediaFormatBase.h"

#include "engine/base/ByteOrder.h"
#include "kelstream/KelStreamFormat.h"
#include "kelstream/MediaInfoText.h"

#include <cstring>

uint32_t CMediaFormatBase::WriteRecordData(const uint8_t* header, size_t headerLength, const uint8_t* data,
                                           size_t dataLength) {
    if (m_file == nullptr || m_writeFailed) return 0;
    size_t written = 0;
    // Output goes through the stream's buffer, so a full count means the stream took the bytes; a
    // disk error may show only at a later write or when the owner closes the file.
    if (headerLength) written += std::fwrite(header, 1, headerLength, m_file);
    if (dataLength && data) written += std::fwrite(data, 1, dataLength, m_file);
    const size_t wanted = headerLength + (data ? dataLength : 0);
    // A short write leaves a torn record: nothing more is written after it, and 0 says so.
    if (written != wanted || std::ferror(m_file)) {
        // Nothing clears this flag again, so one failure ends writing for the life of the object.
        m_writeFailed = true;
        m_lastRecordLength = 0;
        return 0;
    }
    m_lastRecordLength = static_cast<uint32_t>(written);
    return m_lastRecordLength;
}

// The stored length counts its own four bytes: for a length of 20, 16 more are read. After a
// failure the file position stays behind the bytes already consumed, and no search for the next
// record is made.
uint32_t CMediaFormatBase::ReadRecordData(std::vector<uint8_t>& buffer) {
    if (m_file == nullptr) return 0;
    uint8_t lengthBytes[4];
    if (std::fread(lengthBytes, 1, 4, m_file) != 4) return 0;
    uint32_t length = GetLE32(lengthBytes);
    // Checked before the resize, so that a damaged length cannot ask for a huge buffer. The buffer
    // still holds its earlier content on this path; only the returned 0 tells of the failure.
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

namespace {
uint32_t GetField(const uint8_t* at, size_t bytes) {
    return bytes == 1 ? at[0] : bytes == 2 ? GetLE16(at) : GetLE32(at);
}

// The header size of a record kind (its layout bits only); 0 for a kind the version does not know.
size_t HeaderSizeOf(const KelRecordLayout& layout, int kindBits) {
    if (kindBits == KEL_PACKET_VIDEO || kindBits == KEL_PACKET_AUDIO) return layout.mediaHeaderSize;
    if (kindBits == KEL_PACKET_AUX40) return layout.aux40HeaderSize;
    if (kindBits == KEL_PACKET_CONFIG) return layout.configHeaderSize;
    return 0;
}
}  // namespace

bool CMediaFormatBase::ReadRecord(std::vector<uint8_t>& buffer, uint32_t& length, int& headerSize) {
    uint32_t n = ReadRecordData(buffer);
    if (n == 0) return false;
    length = n;
    headerSize = -1;
    const KelRecordLayout& layout = Layout();
    // A record too short to hold a kind is still delivered, with a header size of -1.
    if (n >= layout.kindOffset + layout.kindBytes) {
        int kind = static_cast<int>(GetField(buffer.data() + layout.kindOffset, layout.kindBytes)) & layout.kindMask;
        if (size_t size = HeaderSizeOf(layout, kind)) headerSize = static_cast<int>(size);
    }
    return true;
}

// The kind is handed back with all its bits, while only the masked bits choose the layout. On
// false the output arguments are left untouched.
bool CMediaFormatBase::ParseRecordHeader(const uint8_t* record, size_t available, int& kind, int& codecId, int& count,
                                         int64_t& time) {
    const KelRecordLayout& layout = Layout();
    if (record == nullptr || available < layout.kindOffset + layout.kindBytes) return false;
    const int k = static_cast<int>(GetField(record + layout.kindOffset, layout.kindBytes));
    const int bits = k & layout.kindMask;
    const size_t need = HeaderSizeOf(layout, bits);
    // Both the bytes at hand and the record's own length must cover the header; otherwise the
    // reads below could run past the record.
    if (need == 0 || available < need || GetLE32(record) < need) return false;
    kind = k;
    codecId = static_cast<int>(GetField(record + layout.codecOffset, layout.codecBytes));
    if (bits == KEL_PACKET_VIDEO || bits == KEL_PACKET_AUDIO) {
        count = static_cast<int>(GetField(record + layout.countOffset, layout.countBytes));
        // The wider signed type keeps -1 apart from every 32-bit time.
        time = layout.hasTime ? static_cast<int64_t>(GetLE32(record + layout.timeOffset)) : -1;
    } else {
        count = -1;
        time = -1;
    }
    // The last header of each kind is kept. The one in m_rawHeader, from a configuration record,
    // is what WriteStoredRecord later writes out. Each header size in a layout must fit the 28
    // bytes of StoredHeader.
    StoredHeader& stored = bits == KEL_PACKET_VIDEO   ? m_videoHeader
                           : bits == KEL_PACKET_AUDIO ? m_audioHeader
                           : bits == KEL_PACKET_AUX40 ? m_aux40Header
                                                      : m_rawHeader;
    stored.fill(0);
    std::memcpy(stored.data(), record, need);
    return true;
}

void CMediaFormatBase::PutMagic(uint8_t* at, const char* own) const {
    bool empty = true;
    for (char c : m_info.magic) empty = empty && c == '\0';
    std::memcpy(at, empty ? own : m_info.magic, KEL_MAGIC_SIZE);
}

bool CMediaFormatBase::ReadHeaderRecord(size_t fixedSize, size_t magicOffset, const char* magic,
                                        std::vector<uint8_t>& record, StreamInfo& info) {
    uint32_t length = ReadRecordData(record);
    // A record shorter than the fixed part is refused here, before the magic and the header image
    // are taken from it.
    if (length == 0 || length < fixedSize) return false;
    if (std::memcmp(record.data() + magicOffset, magic, KEL_MAGIC_SIZE) != 0) return false;
    // This replaces the whole of info, so the fields below, and the caller's numeric ones, must be
    // set after it.
    info = ParseInfoFromHeader(record.data(), record.size());
    info.headerLength = static_cast<int32_t>(length);
    std::memcpy(info.magic, record.data() + magicOffset, KEL_MAGIC_SIZE);
    info.audioCodecId = -1;  // the header does not carry them
    info.videoCodecId = -1;
    m_fileHeader.assign(record.begin(), record.begin() + static_cast<std::ptrdiff_t>(fixedSize));
    // The text is whatever the record holds beyond the fixed part: with a 56-byte header and a
    // length of 80 it is 24 bytes.
    m_headerText.assign(reinterpret_cast<const char*>(record.data()) + fixedSize, length - fixedSize);
    return true;
}
