#pragma once
#include "kelstream/CMediaFormatBase.h"

// Version 1.1: 56-byte file header with a title text, 8-byte media record headers without a
// time, 16-byte headers for kinds 0x40 and 0x80.
class CMediaFormatKelV1_1 : public CMediaFormatBase {
public:
    using CMediaFormatBase::CMediaFormatBase;

    uint32_t WriteHeader() override;
    uint32_t WriteAudioRecord(const uint8_t* data, uint32_t length, int count, uint32_t time) override;
    uint32_t WriteVideoRecord(const uint8_t* data, uint32_t length, int count, uint32_t time) override;
    uint32_t WriteAux40Record(const uint8_t* data, uint32_t length, int value, int unused) override;
    uint32_t WriteStoredRecord(const uint8_t* data, uint32_t length, int unused1, int unused2) override;
    bool ReadHeader(StreamInfo& info) override;

protected:
    const KelRecordLayout& Layout() const override { return KEL11_RECORD_LAYOUT; }

private:
    uint32_t WriteMediaRecord(StoredHeader& header, uint16_t kindBits, int codecId, const uint8_t* data,
                              uint32_t length, int count);
};
