#pragma once
#include "kelstream/CMediaFormatBase.h"

// Version 2.0: 64-byte file header with the mediainfo text, 16-byte record headers.
class CMediaFormatKelV2_0 : public CMediaFormatBase {
public:
    using CMediaFormatBase::CMediaFormatBase;

    uint32_t WriteHeader() override;
    uint32_t WriteAudioRecord(const uint8_t* data, uint32_t length, int count, uint32_t time) override;
    uint32_t WriteVideoRecord(const uint8_t* data, uint32_t length, int count, uint32_t time) override;
    uint32_t WriteAux40Record(const uint8_t* data, uint32_t length, int value, int unused) override;
    uint32_t WriteStoredRecord(const uint8_t* data, uint32_t length, int unused1, int unused2) override;
    bool ReadHeader(StreamInfo& info) override;

    // The rate word of the library's own writer: (i << 8) | j for the rate i / j.
    static uint16_t RateWord(double rate);

protected:
    const KelRecordLayout& Layout() const override { return KEL20_RECORD_LAYOUT; }

private:
    uint32_t WriteMediaRecord(StoredHeader& header, uint8_t kind, uint8_t configKind, int codecId, const uint8_t* data,
                              uint32_t length, int count, uint32_t time);
};
