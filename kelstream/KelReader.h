#pragma once
#include "kelstream/CMediaFormatBase.h"
#include "kelstream/StreamInfo.h"

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

// Opens a Kel stream file of version 1.1, 2.0 or 2.1, reads its header and hands out one record
// after another. The record buffer is the reader's own and stays valid until the next read.
class KelReader {
public:
    KelReader() = default;
    virtual ~KelReader();
    KelReader(const KelReader&) = delete;
    KelReader& operator=(const KelReader&) = delete;

    // Opens only a regular file, without waiting on a FIFO or device; false with OpenError() set
    // when the file is refused or cannot be opened.
    bool OpenStream(const std::string& path, StreamInfo& info);
    // Why the last OpenStream failed ("" after a success).
    const std::string& OpenError() const { return m_openError; }
    bool DetectFormat(StreamInfo& info);
    // The next record: its bytes, whole length, and header size (-1 for a kind the version does
    // not know). False at the end of the file, on a bad length or without a format.
    bool ReadRecord(const uint8_t** record, uint32_t* length, int* headerSize);
    bool ParseRecordHeader(const uint8_t* record, size_t available, int* kind, int* codecId, int* count, int64_t* time);
    bool RewindToData();
    bool IsOpen() const { return m_file != nullptr; }
    bool HasFormat() const { return m_format != nullptr; }
    void Close();

private:
    std::unique_ptr<CMediaFormatBase> m_format;
    std::FILE* m_file = nullptr;
    std::vector<uint8_t> m_record;
    long m_dataOffset = 0;
    long m_fileSize = 0;
    std::string m_openError;
};
