/*
 * Checks that a media packet owns its buffer and that format codes keep their numeric layout.
 * Packets are built from a size alone, from bytes with their fields, or as a copy, and a packet
 * without bytes still carries its time and picture size. The format tests pin the code values and
 * convert rate and channel pairs to PCM codes and back.
 */
#include "engine/core/CMediaPacket.h"
#include "engine/core/MediaFormat.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(CMediaPacket, EmptyPacketHasNoBuffer) {
    CMediaPacket p(0);
    EXPECT_EQ(p.data, nullptr);
    EXPECT_EQ(p.size, 0);
    EXPECT_EQ(p.timestamp, 0.0);
    EXPECT_EQ(p.format, 0);
    // A negative size counts as empty, and size then reads 0, not -5.
    CMediaPacket negative(-5);
    EXPECT_EQ(negative.data, nullptr);
    EXPECT_EQ(negative.size, 0);
    CMediaPacket marker(nullptr, 2.5, MEDIA_FORMAT_YUV420P, 0.04, 1, 320, 240, 0);
    EXPECT_EQ(marker.data, nullptr);
    EXPECT_EQ(marker.timestamp, 2.5);
}

TEST(CMediaPacket, BufferHasSpareRoomBeyondSize) {
    CMediaPacket p(10);
    ASSERT_NE(p.data, nullptr);
    EXPECT_EQ(p.size, 10);
    // Writing into the spare room is allowed (the address sanitizer checks it).
    std::memset(p.data, 1, 10 + CMediaPacket::kPadding);
    EXPECT_EQ(p.count, 0);
    EXPECT_EQ(p.width, 0);
}

TEST(CMediaPacket, CopyHasItsOwnBuffer) {
    uint8_t bytes[100];
    // The values wrap at 256, so byte 86 is 258 - 256 = 2.
    for (int i = 0; i < 100; ++i) bytes[i] = static_cast<uint8_t>(i * 3);
    CMediaPacket a(bytes, 1.25, MEDIA_FORMAT_VORBIS, 0.5, 3, 0, 0, 100);
    EXPECT_EQ(std::memcmp(a.data, bytes, 100), 0);
    CMediaPacket b(a);
    ASSERT_NE(b.data, a.data);
    EXPECT_EQ(std::memcmp(b.data, bytes, 100), 0);
    // Byte 0 of the source is 0, so a buffer shared by both packets would show 0xff in a.
    b.data[0] = 0xff;
    EXPECT_EQ(a.data[0], 0);
    EXPECT_EQ(b.timestamp, 1.25);
    EXPECT_EQ(b.format, MEDIA_FORMAT_VORBIS);
    EXPECT_EQ(b.duration, 0.5);
    EXPECT_EQ(b.count, 3);
    EXPECT_EQ(b.size, 100);
}

TEST(CMediaPacket, CopyOfEmptyPacketKeepsItsFields) {
    CMediaPacket a(nullptr, 7.5, MEDIA_FORMAT_YUV420P, 0.04, 1, 640, 480, 0);
    CMediaPacket b(a);
    EXPECT_EQ(b.data, nullptr);
    EXPECT_EQ(b.timestamp, 7.5);
    EXPECT_EQ(b.width, 640);
    EXPECT_EQ(b.height, 480);
    EXPECT_EQ(b.count, 1);
}

TEST(MediaFormat, CodesCarryTheirKindBits) {
    const int video[] = {MEDIA_FORMAT_YUV420P, MEDIA_FORMAT_RGB24,    MEDIA_FORMAT_RGB24_ALT, MEDIA_FORMAT_THEORA,
                         MEDIA_FORMAT_H264,    MEDIA_FORMAT_KBOR_Q30, MEDIA_FORMAT_KBOR_Q40};
    // The array must list the codes in ascending order, since entry i is compared with 0x1001 + i,
    // up to 0x1007.
    for (int i = 0; i < 7; ++i) EXPECT_EQ(video[i], 0x1001 + i);
    EXPECT_EQ(MEDIA_FORMAT_VORBIS, 0x2001);
    for (int f : video) EXPECT_TRUE((f & MEDIA_FORMAT_VIDEO_BIT) && !(f & MEDIA_FORMAT_AUDIO_BIT));
    for (int f = MEDIA_FORMAT_PCM_MONO_8000; f <= MEDIA_FORMAT_PCM_STEREO_48000; ++f)
        EXPECT_TRUE((f & MEDIA_FORMAT_AUDIO_BIT) && !(f & MEDIA_FORMAT_VIDEO_BIT));
}

TEST(MediaFormat, PcmCodesAndRates) {
    const int rates[] = {8000, 11025, 16000, 22050, 32000, 44100, 48000};
    for (int i = 0; i < 7; ++i) {
        // Mono codes run from 0x2010 to 0x2016 and stereo codes follow from 0x2017 to 0x201D, both
        // in the order of rates. 44100 has index 5, so its stereo code is 0x2017 + 5 = 0x201C.
        EXPECT_EQ(AudioFormatFromRate(rates[i], 1), 0x2010 + i);
        EXPECT_EQ(AudioFormatFromRate(rates[i], 2), 0x2017 + i);
        for (int channels = 1; channels <= 2; ++channels) {
            int rate = 0, ch = 0;
            RateFromAudioFormat(AudioFormatFromRate(rates[i], channels), &rate, &ch);
            EXPECT_EQ(rate, rates[i]);
            EXPECT_EQ(ch, channels);
        }
    }
    EXPECT_EQ(AudioFormatFromRate(44100, 2), 0x201C);
    // An unlisted channel count or rate gives 0; 12000 is not moved to the nearest rate.
    EXPECT_EQ(AudioFormatFromRate(44100, 3), 0);
    EXPECT_EQ(AudioFormatFromRate(44100, 0), 0);
    EXPECT_EQ(AudioFormatFromRate(12000, 1), 0);
    struct Case {
        int format, rate, channels;
    };
    // The first three are PCM codes, among them both ends of the range. The others, including the
    // neighbours 0x200F and 0x201E, fall back to 8000 Hz mono.
    const Case cases[] = {{0x201D, 48000, 2}, {0x2010, 8000, 1}, {0x2016, 48000, 1}, {0x1001, 8000, 1},
                          {0, 8000, 1},       {0x200F, 8000, 1}, {0x201E, 8000, 1},  {MEDIA_FORMAT_VORBIS, 8000, 1}};
    for (const Case& c : cases) {
        // Starting from -1 shows that the fallback really writes both outputs.
        int rate = -1, ch = -1;
        RateFromAudioFormat(c.format, &rate, &ch);
        EXPECT_EQ(rate, c.rate) << std::hex << c.format;
        EXPECT_EQ(ch, c.channels) << std::hex << c.format;
    }
}

}  // namespace
