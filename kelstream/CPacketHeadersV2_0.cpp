/*
 * Keeps one byte image for each version 2.0 header and turns field values into bytes and back. A
 * setter fills its image, and the matching writer then copies it to the caller's buffer, as often
 * as wanted, until the next setter call replaces it. The file header also has a text part of
 * varying length in m_text, which comes either from SetFileHeader or from ReadFileHeader. The
 * numeric getters decode the file header image directly, so they report whatever was last set or
 * read.
 */
#include "kelstream/CPacketHeadersV2_0.h"

#include "engine/base/ByteOrder.h"

#include <cstring>

CPacketHeadersV2_0::CPacketHeadersV2_0() = default;
CPacketHeadersV2_0::~CPacketHeadersV2_0() = default;

// The size changes with the text, so ask for it after SetFileHeader or ReadFileHeader and before
// allocating the buffer for WriteFileHeader.
int CPacketHeadersV2_0::GetFileHeaderSize() { return static_cast<int>(KEL20_FILE_HEADER_SIZE + m_text.size()); }

int CPacketHeadersV2_0::WriteFileHeader(uint8_t* buffer) {
    std::memcpy(buffer, m_fileHeader.data(), m_fileHeader.size());
    if (!m_text.empty()) std::memcpy(buffer + KEL20_FILE_HEADER_SIZE, m_text.data(), m_text.size());
    return GetFileHeaderSize();
}

// Before the first SetVideoPacketHeader the image is all zeros, and that is what gets copied.
int CPacketHeadersV2_0::WriteVideoPacketHeader(uint8_t* buffer) {
    std::memcpy(buffer, m_video.data(), m_video.size());
    return GetVideoHeaderSize();
}

int CPacketHeadersV2_0::WriteAudioPacketHeader(uint8_t* buffer) {
    std::memcpy(buffer, m_audio.data(), m_audio.size());
    return GetAudioHeaderSize();
}

int CPacketHeadersV2_0::WriteAux30PacketHeader(uint8_t* buffer) {
    std::memcpy(buffer, m_aux30.data(), m_aux30.size());
    return GetAux30HeaderSize();
}

int CPacketHeadersV2_0::WriteAux40PacketHeader(uint8_t* buffer) {
    std::memcpy(buffer, m_aux40.data(), m_aux40.size());
    return GetAux40HeaderSize();
}

// This version has no extra header; the buffer is left untouched, in line with a size of 0.
int CPacketHeadersV2_0::WriteExtraPacketHeader(uint8_t* /*buffer*/) { return 0; }

// The unnamed parameters are ignored: of the strings, artist, album and title reach the text.
int CPacketHeadersV2_0::SetFileHeader(const std::string& /*text*/, const std::string& artist, const std::string& album,
                                      int /*unused4*/, const std::string& title, const std::string& /*text6*/,
                                      const std::string& /*text7*/, uint16_t flags, uint8_t reserved,
                                      double bitRateKbps, double frameRate, uint16_t width, uint16_t height,
                                      uint8_t channels, uint16_t sampleRate, uint8_t kind) {
    // The text must be complete before the header fields are set, because two of them are computed
    // from its size.
    m_text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?> <mediainfo> <general artist=\"" + artist + "\" album=\"" +
             album + "\">" + title + "</general></mediainfo>";

    m_fileHeader.fill(0);
    uint8_t* h = m_fileHeader.data();
    std::memcpy(h + KEL20_FH_MAGIC, KEL_MAGIC_V2_0, KEL_MAGIC_SIZE);
    PutLE16(h + KEL20_FH_FLAGS, flags);
    PutLE16(h + KEL20_FH_RESERVED, reserved);
    // There is no lower limit on the rate here: 0 matches the fraction 0 / 1 and stores the word
    // 1.
    PutLE16(h + KEL20_FH_RATE_WORD, FindFrameRateRatio(frameRate));
    PutLE16(h + KEL20_FH_WIDTH, width);
    PutLE16(h + KEL20_FH_SAMPLE_RATE, sampleRate);
    PutLE16(h + KEL20_FH_HEIGHT, height);
    PutLE16(h + KEL20_FH_CHANNELS, channels);
    // ReadFileHeader uses this field to learn how many text bytes follow the fixed header.
    PutLE16(h + KEL20_FH_TEXT_LENGTH, static_cast<uint16_t>(m_text.size()));
    h[7] = 0;
    h[KEL20_FH_BYTE5] = 1;
    PutLE32(h + KEL20_FH_LENGTH, static_cast<uint32_t>(m_text.size() + KEL20_FILE_HEADER_SIZE));
    // Rounded, truncated toward zero, low 16 bits kept; a value beyond any integer stores 0.
    double kbps = bitRateKbps + 0.5;
    // Converting a double outside the int64_t range is undefined, hence the bounds just inside it;
    // NaN fails both comparisons and gives 0 too. For example 128.6 becomes 129.1 and is stored as
    // 129.
    int64_t whole = (kbps > -9.2e18 && kbps < 9.2e18) ? static_cast<int64_t>(kbps) : 0;
    PutLE16(h + KEL20_FH_BIT_RATE, static_cast<uint16_t>(whole));
    h[KEL20_FH_KIND] = kind;
    return 0;
}

// payloadLength excludes the header; the stored length adds its 16 bytes, so a payload of 1000 is
// recorded as 1016.
int CPacketHeadersV2_0::SetVideoPacketHeader(int payloadLength, uint8_t reserved, uint8_t count, uint8_t kindFlags,
                                             uint8_t codec, uint32_t timeMs, double frameRate) {
    m_video.fill(0);
    uint8_t* h = m_video.data();
    PutLE32(h + KEL20_RH_LENGTH, static_cast<uint32_t>(payloadLength) + KEL20_RECORD_HEADER_SIZE);
    h[KEL20_RH_RESERVED] = reserved;
    h[KEL20_RH_COUNT] = count;
    // The caller's flag bits are merged with the video kind, so one byte carries both.
    h[KEL20_RH_KIND] = static_cast<uint8_t>(kindFlags | KEL_PACKET_VIDEO);
    h[KEL20_RH_CODEC] = codec;
    PutLE32(h + KEL20_RH_TIME, timeMs);
    // Rates up to 0.05 store 0 without a search, which would return 1 for a rate of 0. A rate of
    // 25 gives 25 / 1, the word 0x1901.
    PutLE16(h + KEL20_RH_RATE, frameRate > 0.05 ? FindFrameRateRatio(frameRate) : 0);
    return 0;
}

// Same layout as the video header, but no rate is written.
int CPacketHeadersV2_0::SetAudioPacketHeader(int payloadLength, uint8_t reserved, uint8_t count, uint8_t kindFlags,
                                             uint8_t codec, uint32_t timeMs) {
    m_audio.fill(0);
    uint8_t* h = m_audio.data();
    PutLE32(h + KEL20_RH_LENGTH, static_cast<uint32_t>(payloadLength) + KEL20_RECORD_HEADER_SIZE);
    h[KEL20_RH_RESERVED] = reserved;
    h[KEL20_RH_COUNT] = count;
    h[KEL20_RH_KIND] = static_cast<uint8_t>(kindFlags | KEL_PACKET_AUDIO);
    h[KEL20_RH_CODEC] = codec;
    PutLE32(h + KEL20_RH_TIME, timeMs);
    return 0;
}

// Shared by both auxiliary kinds. Unlike the media headers, the kind byte is stored without flags,
// and no time is written.
void CPacketHeadersV2_0::FillAux(Image16& image, uint8_t kind, int payloadLength, uint8_t a, uint8_t b, uint8_t c,
                                 uint16_t d) {
    image.fill(0);
    uint8_t* h = image.data();
    PutLE32(h + KEL20_RH_LENGTH, static_cast<uint32_t>(payloadLength) + KEL20_RECORD_HEADER_SIZE);
    h[4] = a;
    h[5] = b;
    h[6] = kind;
    h[7] = c;
    PutLE16(h + 12, d);
}

int CPacketHeadersV2_0::SetAux30PacketHeader(int payloadLength, uint8_t a, uint8_t b, int, uint8_t c, int, int, int,
                                             uint16_t d) {
    FillAux(m_aux30, KEL_PACKET_AUX30, payloadLength, a, b, c, d);
    return 0;
}

int CPacketHeadersV2_0::SetAux40PacketHeader(int payloadLength, uint8_t a, uint8_t b, int, uint8_t c, int, int, int,
                                             uint16_t d) {
    FillAux(m_aux40, KEL_PACKET_AUX40, payloadLength, a, b, c, d);
    return 0;
}

// The text is ignored; m_text changes through SetFileHeader and ReadFileHeader.
int CPacketHeadersV2_0::SetHeaderText(const char* /*text*/) { return 0; }

// The file must be positioned at the start of the header. On success it is left just after the
// text.
int CPacketHeadersV2_0::ReadFileHeader(std::FILE* file) {
    if (file == nullptr) return -1;
    // This reads straight into the image, so the getters can see new bytes even when the call goes
    // on to fail.
    if (std::fread(m_fileHeader.data(), 1, m_fileHeader.size(), file) != m_fileHeader.size()) return -1;
    size_t length = GetLE16(m_fileHeader.data() + KEL20_FH_TEXT_LENGTH);
    // The limit is checked before the string is allocated: 5000 bytes are accepted, 5001 are not.
    if (length > static_cast<size_t>(kMaxReadText)) return -1;
    std::string text(length, '\0');
    size_t got = length > 0 ? std::fread(text.data(), 1, length, file) : 0;
    if (got != length) {
        // The image keeps what was read; the text keeps nothing partial.
        return -2;
    }
    m_text = std::move(text);
    return 0;
}

// Any pointer may be null. All given strings are cleared first, so a text without the two tags
// leaves them empty, and the result is still 0.
int CPacketHeadersV2_0::GetGeneralText(std::string* t1, std::string* t2, std::string* t3, std::string* t4,
                                       std::string* t5, std::string* t6, std::string* t7) {
    for (std::string* t : {t1, t2, t3, t4, t5, t6, t7})
        if (t) t->clear();
    static constexpr char kOpen[] = "<general>";
    static constexpr char kClose[] = "</general>";
    size_t open = m_text.find(kOpen);
    if (open == std::string::npos) return 0;
    // sizeof counts the terminating zero, hence the 1 taken off: the tag is 9 characters long.
    size_t from = open + sizeof(kOpen) - 1;
    size_t close = m_text.find(kClose, from);
    if (close == std::string::npos) return 0;
    if (t5) t5->append(m_text, from, close - from);
    return 0;
}

int CPacketHeadersV2_0::GetStreamFlags() { return GetLE16(m_fileHeader.data() + KEL20_FH_FLAGS); }
int CPacketHeadersV2_0::GetBitRate() { return GetLE16(m_fileHeader.data() + KEL20_FH_BIT_RATE); }
int CPacketHeadersV2_0::GetSampleRate() { return GetLE16(m_fileHeader.data() + KEL20_FH_SAMPLE_RATE); }
int CPacketHeadersV2_0::GetChannels() { return GetLE16(m_fileHeader.data() + KEL20_FH_CHANNELS); }
int CPacketHeadersV2_0::GetHeight() { return GetLE16(m_fileHeader.data() + KEL20_FH_HEIGHT); }
int CPacketHeadersV2_0::GetWidth() { return GetLE16(m_fileHeader.data() + KEL20_FH_WIDTH); }
// The word packs i / j as (i << 8) | j. It is 0 before any header is set or read, so check the low
// byte before dividing by it.
int CPacketHeadersV2_0::GetFrameRateWord() { return GetLE16(m_fileHeader.data() + KEL20_FH_RATE_WORD); }
