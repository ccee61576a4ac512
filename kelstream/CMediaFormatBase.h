#pragma once
#include "kelstream/KelStreamFormat.h"
#include "kelstream/StreamInfo.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// One version of the Kel stream format: reads and writes its file header and records on a file
// that its owner opened (and closes).
class CMediaFormatBase {
public:
    explicit CMediaFormatBase(std::FILE* file) : m_file(file) {}
    virtual ~CMediaFormatBase() = default;
    CMediaFormatBase(const CMediaFormatBase&) = delete;
    CMediaFormatBase& operator=(const CMediaFormatBase&) = delete;

    // Writing: each returns the bytes written, 0 without an open file.
    virtual uint32_t WriteHeader() = 0;
    virtual uint32_t WriteAudioRecord(const uint8_t* data, uint32_t length, int count, uint32_t time) = 0;
    virtual uint32_t WriteVideoRecord(const uint8_t* data, uint32_t length, int count, uint32_t time) = 0;
    virtual uint32_t WriteAux40Record(const uint8_t* data, uint32_t length, int value, int unused) = 0;
    virtual uint32_t WriteStoredRecord(const uint8_t* data, uint32_t length, int unused1, int unused2) = 0;

    // Reading. ReadRecord fills buffer with the whole record; headerSize is -1 for a kind the
    // version does not know (the file header included). Both go by the version's record layout.
    virtual bool ReadHeader(StreamInfo& info) = 0;
    bool ReadRecord(std::vector<uint8_t>& buffer, uint32_t& length, int& headerSize);
    // Decodes a record of `available` bytes; time and count are -1 where the version has none.
    bool ParseRecordHeader(const uint8_t* record, size_t available, int& kind, int& codecId, int& count, int64_t& time);

    // Writes header then data; the sum becomes the last record length. 0 once any write has
    // failed (the record and all later ones are then not written).
    uint32_t WriteRecordData(const uint8_t* header, size_t headerLength, const uint8_t* data, size_t dataLength);
    // Reads one whole record into buffer; its length, or 0 for a bad length or a short read.
    uint32_t ReadRecordData(std::vector<uint8_t>& buffer);

    StreamInfo& WriteInfo() { return m_info; }
    const std::string& HeaderText() const { return m_headerText; }
    uint32_t LastRecordLength() const { return m_lastRecordLength; }
    bool WriteFailed() const { return m_writeFailed; }

protected:
    // Where this version keeps the fields of its record headers.
    virtual const KelRecordLayout& Layout() const = 0;

    // Reads the file header record of this version: length, magic, parsed text, header image.
    // The caller sets the numeric fields from the record. False when it is not such a record.
    bool ReadHeaderRecord(size_t fixedSize, size_t magicOffset, const char* magic, std::vector<uint8_t>& record,
                          StreamInfo& info);
    // The magic of the stream information, or this version's own when the caller left it empty.
    void PutMagic(uint8_t* at, const char* own) const;

    using StoredHeader = std::array<uint8_t, 28>;

    std::FILE* m_file;
    StreamInfo m_info;  // what the write operations describe
    std::string m_headerText;
    uint32_t m_lastRecordLength = 0;
    bool m_writeFailed = false;
    std::vector<uint8_t> m_fileHeader;
    StoredHeader m_audioHeader{};
    StoredHeader m_videoHeader{};
    StoredHeader m_aux40Header{};
    StoredHeader m_rawHeader{};
};
