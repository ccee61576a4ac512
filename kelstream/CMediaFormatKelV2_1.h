#pragma once
#include "kelstream/CMediaFormatBase.h"

// Version 2.1: 64-byte file header whose text fills the record, 28-byte media and 24-byte
// auxiliary record headers, each with a back link to the previous record.
class CMediaFormatKelV2_1 : public CMediaFormatBase {
public:
    using CMediaFormatBase::CMediaFormatBase;

    uint32_t WriteHeader() override;
    uint32_t WriteAudioRecord(const uint8_t* data, uint32_t length, int count, uint32_t time) override;
    uint32_t WriteVideoRecord(const uint8_t* data, uint32_t length, int count, uint32_t time) override;
    uint32_t WriteAux40Record(const uint8_t* data, uint32_t length, int value, int unused) override;
    uint32_t WriteStoredRecord(const uint8_t* data, uint32_t length, int unused1, int unused2) override;
    bool ReadHeader(StreamInfo& info) override;

protected:
    const KelRecordLayout& Layout() const override { return KEL21_RECORD_LAYOUT; }

private:
    uint32_t WriteMediaRecord(StoredHeader& header, uint16_t kind, uint16_t configKind, int codecId,
                              const uint8_t* data, uint32_t length, int count, uint32_t time);
};
