#pragma once
#include <cstddef>
#include <cstdint>

// Byte-level constants of the Kel stream format, shared by the writers and the readers.
// Every multi-byte field is little-endian; nothing is aligned; there is no checksum.

// Record kinds: the kind byte of 2.0 records, the kind word of 2.1, byte 7 of 1.1.
inline constexpr uint8_t KEL_PACKET_VIDEO = 0x10;
inline constexpr uint8_t KEL_PACKET_AUDIO = 0x20;
inline constexpr uint8_t KEL_PACKET_AUX30 = 0x30;
inline constexpr uint8_t KEL_PACKET_AUX40 = 0x40;
inline constexpr uint8_t KEL_PACKET_CONFIG = 0x80;  // flag; alone it marks the file header record
inline constexpr uint8_t KEL_PACKET_VIDEO_CONFIG = 0x90;
inline constexpr uint8_t KEL_PACKET_AUDIO_CONFIG = 0xA0;

// Codec ids.
inline constexpr uint8_t KEL_CODEC_VORBIS = 0x10;
inline constexpr uint8_t KEL_CODEC_Q30 = 0x20;
inline constexpr uint8_t KEL_CODEC_Q40 = 0x30;
inline constexpr uint8_t KEL_CODEC_H264 = 0x40;
inline constexpr uint8_t KEL_CODEC_THEORA = 0x50;

// Stream flags (u16 in the file header).
inline constexpr uint16_t KEL_STREAM_HAS_VIDEO = 0x1000;
inline constexpr uint16_t KEL_STREAM_HAS_AUDIO = 0x2000;

// Readers refuse a record longer than this (or shorter than 4).
inline constexpr uint32_t KEL_MAX_PACKET_SIZE = 64000;
inline constexpr uint32_t KEL_MIN_PACKET_SIZE = 4;

// A stored time at or above this is a negative time that wrapped; readers take it as 0.
inline constexpr uint32_t KEL_WRAPPED_TIME = 0x80000000u;

// 16-byte version magics, no terminator.
inline constexpr size_t KEL_MAGIC_SIZE = 16;
inline constexpr char KEL_MAGIC_V1_1[] = "RORIREREDUV_V1.1";
inline constexpr char KEL_MAGIC_V2_0[] = "RORIREREDUV_V2.0";
inline constexpr char KEL_MAGIC_V2_1[] = "RORIREREDUV_V2.1";
inline constexpr size_t KEL_MAGIC_OFFSET_V1_1 = 8;  // KEL11_FH_MAGIC
inline constexpr size_t KEL_MAGIC_OFFSET_V2 = 12;   // 2.0 and 2.1: KEL20_FH_MAGIC, KEL21_FH_MAGIC

// Version 2.0 file header: 64 bytes, then the mediainfo text.
inline constexpr size_t KEL20_FILE_HEADER_SIZE = 64;
inline constexpr size_t KEL20_FH_LENGTH = 0;  // u32 record length = 64 + text length
inline constexpr size_t KEL20_FH_BYTE5 = 5;   // 1 from the system's writer
inline constexpr size_t KEL20_FH_KIND = 6;    // 0x80 (0 with "oldheader")
inline constexpr size_t KEL20_FH_MAGIC = 12;
inline constexpr size_t KEL20_FH_FLAGS = 28;        // u16
inline constexpr size_t KEL20_FH_WIDTH = 30;        // u16
inline constexpr size_t KEL20_FH_HEIGHT = 32;       // u16
inline constexpr size_t KEL20_FH_RATE_WORD = 34;    // u16 (i << 8) | j
inline constexpr size_t KEL20_FH_CHANNELS = 36;     // u16
inline constexpr size_t KEL20_FH_SAMPLE_RATE = 38;  // u16
inline constexpr size_t KEL20_FH_RESERVED = 46;     // u16
inline constexpr size_t KEL20_FH_BIT_RATE = 60;     // u16 kbit/s
inline constexpr size_t KEL20_FH_TEXT_LENGTH = 62;  // u16

// Version 2.0 record header: 16 bytes, then the payload.
inline constexpr size_t KEL20_RECORD_HEADER_SIZE = 16;
inline constexpr size_t KEL20_RH_LENGTH = 0;  // u32 = payload + 16
inline constexpr size_t KEL20_RH_RESERVED = 4;
inline constexpr size_t KEL20_RH_COUNT = 5;
inline constexpr size_t KEL20_RH_KIND = 6;
inline constexpr size_t KEL20_RH_CODEC = 7;
inline constexpr size_t KEL20_RH_TIME = 8;   // u32 ms
inline constexpr size_t KEL20_RH_RATE = 12;  // u16 rate word (video) / caller value (aux)
inline constexpr size_t KEL20_RH_RESERVED2 = 14;

// Version 2.1 file header: 64 bytes, then the mediainfo text.
inline constexpr size_t KEL21_FILE_HEADER_SIZE = 64;
inline constexpr size_t KEL21_FH_LENGTH = 0;    // u32 record length = 64 + text length
inline constexpr size_t KEL21_FH_PREVIOUS = 4;  // u32 length of the record before
inline constexpr size_t KEL21_FH_KIND = 8;      // u16 0x80
inline constexpr size_t KEL21_FH_MAGIC = 12;
inline constexpr size_t KEL21_FH_FLAGS = 28;        // u16
inline constexpr size_t KEL21_FH_WIDTH = 32;        // u16
inline constexpr size_t KEL21_FH_HEIGHT = 34;       // u16
inline constexpr size_t KEL21_FH_RATE = 36;         // u32 (numerator << 16) | denominator
inline constexpr size_t KEL21_FH_CHANNELS = 40;     // u16
inline constexpr size_t KEL21_FH_SAMPLE_RATE = 42;  // u16
inline constexpr size_t KEL21_FH_BIT_RATE = 60;     // u32 bit/s

// Version 2.1 record headers: 28 bytes for media, 24 for kind 0x40 (no time), then the payload.
inline constexpr size_t KEL21_MEDIA_HEADER_SIZE = 28;
inline constexpr size_t KEL21_AUX_HEADER_SIZE = 24;
inline constexpr size_t KEL21_RH_LENGTH = 0;    // u32 = payload + header
inline constexpr size_t KEL21_RH_PREVIOUS = 4;  // u32 length of the record before
inline constexpr size_t KEL21_RH_KIND = 8;      // u16
inline constexpr size_t KEL21_RH_CODEC = 12;    // u16
inline constexpr size_t KEL21_RH_COUNT = 16;    // u32
inline constexpr size_t KEL21_RH_TIME = 20;     // u32 ms

// Version 1.1 file header: 56 bytes, then the title text.
inline constexpr size_t KEL11_FILE_HEADER_SIZE = 56;
inline constexpr size_t KEL11_FH_LENGTH = 0;  // u32 record length = 56 + text length
inline constexpr size_t KEL11_FH_MAGIC = 8;
inline constexpr size_t KEL11_FH_FLAGS = 24;        // u16
inline constexpr size_t KEL11_FH_FRAME_RATE = 30;   // u8 whole pictures a second
inline constexpr size_t KEL11_FH_WIDTH = 32;        // u16
inline constexpr size_t KEL11_FH_HEIGHT = 34;       // u16
inline constexpr size_t KEL11_FH_CHANNELS = 38;     // u8
inline constexpr size_t KEL11_FH_SAMPLE_RATE = 40;  // u16
inline constexpr size_t KEL11_FH_BIT_RATE = 52;     // u16 kbit/s
inline constexpr size_t KEL11_FH_TEXT_LENGTH = 54;  // u16

// Version 1.1 record headers: 8 bytes for media (no time), 16 for kinds 0x40 and 0x80.
inline constexpr size_t KEL11_MEDIA_HEADER_SIZE = 8;
inline constexpr size_t KEL11_AUX_HEADER_SIZE = 16;
inline constexpr size_t KEL11_RH_LENGTH = 0;  // u32 = payload + header
inline constexpr size_t KEL11_RH_COUNT = 5;   // u8
inline constexpr size_t KEL11_RH_CODEC = 6;   // u8, the low byte of the u16 codec | kind bits
inline constexpr size_t KEL11_RH_KIND = 7;    // u8

// Where one version keeps the fields of its record headers. Readers of every version go by it.
struct KelRecordLayout {
    size_t kindOffset;
    size_t kindBytes;  // 1 or 2
    uint8_t kindMask;  // the bits of the kind that pick the header size
    size_t codecOffset;
    size_t codecBytes;  // 1 or 2
    size_t countOffset;
    size_t countBytes;  // 1 or 4
    bool hasTime;
    size_t timeOffset;       // u32 ms, media records only
    size_t mediaHeaderSize;  // video and audio
    size_t aux40HeaderSize;
    size_t configHeaderSize;  // 0: a bare configuration kind is no record of the version
};

inline constexpr KelRecordLayout KEL11_RECORD_LAYOUT{KEL11_RH_KIND,
                                                     1,
                                                     0xFF,
                                                     KEL11_RH_CODEC,
                                                     1,
                                                     KEL11_RH_COUNT,
                                                     1,
                                                     false,
                                                     0,
                                                     KEL11_MEDIA_HEADER_SIZE,
                                                     KEL11_AUX_HEADER_SIZE,
                                                     KEL11_AUX_HEADER_SIZE};
inline constexpr KelRecordLayout KEL20_RECORD_LAYOUT{KEL20_RH_KIND,
                                                     1,
                                                     0x7F,
                                                     KEL20_RH_CODEC,
                                                     1,
                                                     KEL20_RH_COUNT,
                                                     1,
                                                     true,
                                                     KEL20_RH_TIME,
                                                     KEL20_RECORD_HEADER_SIZE,
                                                     KEL20_RECORD_HEADER_SIZE,
                                                     0};
inline constexpr KelRecordLayout KEL21_RECORD_LAYOUT{
    KEL21_RH_KIND,         2, 0x7F, KEL21_RH_CODEC, 2, KEL21_RH_COUNT, 4, true, KEL21_RH_TIME, KEL21_MEDIA_HEADER_SIZE,
    KEL21_AUX_HEADER_SIZE, 0};

// The short mediainfo text the header wrapper puts into every chunk (105 bytes).
inline constexpr char KEL_SHORT_MEDIAINFO[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?> <mediainfo> <general artist=\"\" album=\"\">live</general></mediainfo>";

// Packet timestamp (seconds) to the stored u32 milliseconds: times 1000 plus 0.5, truncated toward
// zero to 64 bits, low 32 bits kept.
// A time below 0, outside the 64-bit range or not a number stores 0: a negative time would wrap to
// a time 49 days on, on which readers align their clock.
inline uint32_t KelTimeMs(double seconds) {
    double ms = seconds * 1000.0 + 0.5;
    if (!(ms >= 0.0 && ms < 9.2e18)) return 0;
    return static_cast<uint32_t>(static_cast<uint64_t>(static_cast<int64_t>(ms)));
}
