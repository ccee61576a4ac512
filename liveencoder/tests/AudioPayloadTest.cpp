/*
 * Tests the byte-level pieces of the audio path without the encoder classes or a network: AAC
 * configuration records, AMR and MPEG frame lengths, RTP payload headers and G.711 codes. The RTP
 * hooks work on the caller's iovecs, with the header in entry 0 and media data from entry 1; the
 * tests read the header bytes back and check lengths and the marker. Fragment plays the sender's
 * role for hooks that split a frame. G.711 is compared with FFmpeg over the whole 16-bit range.
 */
#include "liveencoder/lib/aac/AacConfig.h"
#include "liveencoder/audio/AudioFrameParsers.h"
#include "liveencoder/audio/AudioRtpHooks.h"
#include "liveencoder/media/CMediaFrame.h"
#include "liveencoder/audio/G711Codes.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

namespace {

using Bytes = std::vector<uint8_t>;

// Copies the bytes, since Fragment hands the same header buffer to the next hook call.
Bytes IovBytes(const RtpIovec& e) {
    const auto* p = static_cast<const uint8_t*>(e.base);
    return Bytes(p, p + e.length);
}

// A frame that owns a malloc'd copy of bytes; released by the holder.
struct FrameHolder {
    CMediaFrame* frame;
    explicit FrameHolder(const Bytes& bytes) {
        // malloc(0) may return null, so an empty frame still gets one byte; memcpy is skipped then
        // because data() of an empty vector may be null.
        void* data = std::malloc(bytes.size() ? bytes.size() : 1);
        if (!bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
        frame = new CMediaFrame(FRAME_TYPE_AMR_NB, data, static_cast<uint32_t>(bytes.size()), 0);
    }
    ~FrameHolder() { ReleaseMediaFrame(frame); }
    FrameHolder(const FrameHolder&) = delete;
    FrameHolder& operator=(const FrameHolder&) = delete;
};

}  // namespace

TEST(AacConfig, BytesByHand) {
    // Argument order differs: channels then rate here, rate then channels in
    // MakeAudioSpecificConfig. Its 0x12 0x10 below is 00010 0100 0010 000: object type 2, rate
    // index 4 for 44100 Hz, two channels.
    EXPECT_EQ((Bytes{0x40, 0x00, 0x24, 0x20, 0x3F, 0xC0}), MakeStreamMuxConfig(2, 44100));
    EXPECT_EQ((Bytes{0x11, 0x88}), MakeAudioSpecificConfig(48000, 1));
    EXPECT_EQ((Bytes{0x12, 0x10}), MakeAudioSpecificConfig(44100, 2));
    // 8000 Hz mono: 00010 1011 0001 000.
    EXPECT_EQ((Bytes{0x15, 0x88}), MakeAudioSpecificConfig(8000, 1));
    EXPECT_EQ(15, AacSamplingFrequencyIndex(44000));
    EXPECT_EQ(12, AacSamplingFrequencyIndex(7350));
    EXPECT_EQ(0, AacSamplingFrequencyIndex(96000));
    for (uint32_t rate : {96000u, 48000u, 44100u, 22050u, 8000u, 7350u}) {
        for (uint32_t ch : {1u, 2u}) {
            Bytes asc = MakeAudioSpecificConfig(rate, ch);
            EXPECT_EQ(MakeStreamMuxConfig(ch, rate), MakeStreamMuxConfigFromAsc(asc.data(), asc.size()));
        }
    }
    // A longer AudioSpecificConfig gets the same frame around it: L + 4 bytes.
    Bytes asc5 = {0x12, 0x10, 0x56, 0xE5, 0x00};
    // Bits by hand: 0 1 000000 0000 000, the 40 config bits, 000 11111111 0 0, padding.
    EXPECT_EQ((Bytes{0x40, 0x00, 0x24, 0x20, 0xAD, 0xCA, 0x00, 0x3F, 0xC0}),
              MakeStreamMuxConfigFromAsc(asc5.data(), asc5.size()));
}

TEST(AudioFrameParsers, AmrLengths) {
    // Indexed by frame type. -1 stands for a type with no valid length, and 1 for a frame that is
    // only its header byte.
    const int nb[16] = {13, 14, 16, 18, 20, 21, 27, 32, 6, -1, -1, -1, -1, -1, -1, 1};
    const int wb[16] = {18, 24, 33, 37, 41, 47, 51, 59, 61, 6, 6, -1, -1, -1, 1, 1};
    for (int ft = 0; ft < 16; ++ft) {
        // The frame type sits in bits 3 to 6, and 0x04 is the quality bit.
        uint8_t header = static_cast<uint8_t>(ft << 3 | 0x04);
        EXPECT_EQ(nb[ft], AmrFrameLength(header, false)) << ft;
        EXPECT_EQ(wb[ft], AmrFrameLength(header, true)) << ft;
    }
    EXPECT_EQ(32, AmrFrameLength(0x3C, false));  // 12.2 kbit/s
}

TEST(AudioFrameParsers, MpegAudioHeaders) {
    struct Case {
        Bytes header;
        size_t length;  // 0: no frame
    };
    const Case cases[] = {
        {{0xFF, 0xFD, 0x80, 0x00}, 417},  // MPEG-1 layer II 128 kbit/s 44100 Hz
        {{0xFF, 0xFD, 0x82, 0x00}, 418},  // the same with the pad bit
        {{0xFF, 0xFD, 0x84, 0x00}, 384},  // 48000 Hz
        {{0xFF, 0xFD, 0x88, 0x00}, 576},  // 32000 Hz
        {{0xFF, 0xF5, 0x84, 0x00}, 384},  // MPEG-2 layer II 64 kbit/s 24000 Hz
        {{0xFF, 0xF5, 0x88, 0x00}, 576},  // MPEG-2 layer II 64 kbit/s 16000 Hz
        {{0xFF, 0xFB, 0x90, 0x00}, 417},  // MPEG-1 layer III 128 kbit/s 44100 Hz
        {{0xFF, 0xF3, 0x84, 0x00}, 192},  // MPEG-2 layer III 64 kbit/s 24000 Hz: 576 samples
        {{0xFF, 0xFF, 0x16, 0x00}, 36},   // MPEG-1 layer I 32 kbit/s 48000 Hz, pad: 4 bytes
        {{0xFF, 0xED, 0x80, 0x00}, 0},    // reserved version
        {{0xFF, 0xF9, 0x80, 0x00}, 0},    // reserved layer
        {{0xFF, 0xFD, 0x00, 0x00}, 0},    // free format
        {{0xFF, 0xFD, 0xF0, 0x00}, 0},    // bit-rate index 15
        {{0xFF, 0xFD, 0x8C, 0x00}, 0},    // sample-rate index 3
        {{0xFE, 0xFD, 0x80, 0x00}, 0},    // no sync
        {{0xFF, 0xDD, 0x80, 0x00}, 0},    // sync bits short
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.length, MpegAudioFrameLength(c.header.data())) << int(c.header[1]) << " " << int(c.header[2]);
    }
    // Junk before the frame, including a false sync, is passed over.
    Bytes stream = {0x00, 0xFF, 0xFF, 0x00, 0x12, 0xFF, 0xFD, 0x80, 0x00, 0x55};
    MpegAudioFrame frame;
    // The bytes FF FF 00 at offset 1 look like a sync but have bit-rate index 0, so the search
    // goes on to offset 5. The length comes from the header alone: 417 is reported though only 5
    // bytes remain.
    ASSERT_TRUE(FindMpegAudioFrame(stream.data(), stream.size(), frame));
    EXPECT_EQ(5u, frame.offset);
    EXPECT_EQ(417u, frame.length);
    EXPECT_FALSE(FindMpegAudioFrame(stream.data(), 8, frame));  // header cut short
    EXPECT_FALSE(FindMpegAudioFrame(stream.data(), 0, frame));
}

TEST(AudioRtpHooks, AmrTableOfContents) {
    Bytes frame(32, 0x11);
    frame[0] = 0x3C;  // 12.2 kbit/s, quality bit
    FrameHolder a(frame), b(frame), c(frame);
    CMediaFrame* frames[] = {a.frame, b.frame, c.frame};
    RtpIovec iov[4];
    uint8_t header[kAmrHeaderRoom] = {};
    int marker = 7;
    EXPECT_EQ(1, AmrPacketBuilder(frames, 3, iov, header, &marker));
    // The first byte is the mode request, 15 in the high bits for no preference. Then comes each
    // frame's own header byte, with 0x80 set while another follows: 0x3C becomes 0xBC twice and
    // stays 0x3C at the end.
    EXPECT_EQ((Bytes{0xF0, 0xBC, 0xBC, 0x3C}), IovBytes(iov[0]));
    // The payload skips the header byte now in the table and points into the frame itself, so the
    // frames must outlive the iovecs.
    for (int i = 1; i <= 3; ++i) {
        EXPECT_EQ(31u, iov[i].length);
        EXPECT_EQ(static_cast<const uint8_t*>(frames[i - 1]->GetData()) + 1, iov[i].base);
    }
    EXPECT_EQ(0, marker);
}

TEST(AudioRtpHooks, AacAuHeadersForEightFrames) {
    const uint32_t sizes[8] = {100, 371, 8191, 1, 255, 256, 1536, 0};
    Bytes storage(9000);
    RtpIovec iov[9];
    // The caller fills entries 1 to 8 first; the hook takes the sizes from them and adds entry 0.
    for (int i = 0; i < 8; ++i) iov[1 + i] = {storage.data(), sizes[i]};
    uint8_t header[kAacAuHeaderRoom] = {};
    int marker = 0;
    EXPECT_TRUE(AacAuHeaderSection(iov, 8, header, &marker));
    Bytes expected = {0x00, 0x80};  // 128 bits of AU headers
    for (uint32_t s : sizes) {
        // 13 bits of size, then 3 index bits of zero: 371 gives 0x0B 0x98. The list includes 8191,
        // the largest size 13 bits hold, and 0.
        expected.push_back(static_cast<uint8_t>(s >> 5));
        expected.push_back(static_cast<uint8_t>((s << 3) & 0xF8));
    }
    EXPECT_EQ(expected, IovBytes(iov[0]));
    EXPECT_EQ(1, marker);
}

// The transmitter's fragment loop over one frame, as the hooks drive it.
struct Piece {
    Bytes header;
    size_t offset, length;
    int marker;
};
template <typename Hook>
std::vector<Piece> Fragment(Hook hook, uint32_t frameLength, uint32_t room, uint8_t* header) {
    std::vector<Piece> pieces;
    // Advances by the payload length each hook call sets. The limit of 1000 pieces ends the loop
    // if a hook makes no progress.
    for (uint32_t offset = 0; offset < frameLength && pieces.size() < 1000;) {
        RtpIovec iov[2];
        int marker = -1;
        bool hasHeader = hook(iov, offset, frameLength, room, &marker, header);
        pieces.push_back({hasHeader ? IovBytes(iov[0]) : Bytes{}, offset, iov[1].length, marker});
        EXPECT_LE((hasHeader ? iov[0].length : 0) + iov[1].length, room);
        offset += static_cast<uint32_t>(iov[1].length);
    }
    return pieces;
}

TEST(AudioRtpHooks, AacFragmentsEachCarryTheAuHeader) {
    uint8_t header[kAacAuHeaderRoom];
    std::vector<Piece> p = Fragment(AacFragmentHeader, 1000, 400, header);
    ASSERT_EQ(3u, p.size());
    const Bytes auHeader = {0x00, 0x10, 0x1F, 0x40};  // 16 bits; size 1000 << 3
    // Each piece gives 4 of its 400 bytes to the header: 396 + 396 + 208 = 1000. The header
    // repeats the full size, and the marker is set on the last piece alone.
    const size_t lengths[3] = {396, 396, 208};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(auHeader, p[i].header);
        EXPECT_EQ(lengths[i], p[i].length);
        EXPECT_EQ(i == 2 ? 1 : 0, p[i].marker);
    }
}

TEST(AudioRtpHooks, LatmLengthInfo) {
    struct Case {
        uint32_t length;
        Bytes info;
    };
    // One 255 for each full 255 bytes, then the remainder, even when 0, as a reader stops at the
    // first byte below 255. 1530 is 6 * 255, so six 255s and a 0.
    const Case cases[] = {
        {254, {254}},
        {255, {255, 0}},
        {1530, {255, 255, 255, 255, 255, 255, 0}},
        {1536, {255, 255, 255, 255, 255, 255, 6}},
    };
    for (const Case& c : cases) {
        Bytes frame(c.length, 0xAB);
        FrameHolder f(frame);
        CMediaFrame* frames[] = {f.frame};
        RtpIovec iov[2];
        uint8_t header[kLatmHeaderRoom];
        int marker = 0;
        EXPECT_EQ(1, LatmPacketBuilder(frames, 1, iov, header, &marker));
        EXPECT_EQ(c.info, IovBytes(iov[0])) << c.length;
        EXPECT_EQ(c.length, iov[1].length);
        EXPECT_EQ(1, marker);
        EXPECT_EQ(c.info.size(), LatmLengthInfoBytes(c.length));
    }
    // A 1530-byte element over 1460-byte payloads: the length info once, at the front.
    uint8_t header[kLatmHeaderRoom];
    std::vector<Piece> p = Fragment(LatmFragmentHeader, 1530, 1460, header);
    ASSERT_EQ(2u, p.size());
    EXPECT_EQ((Bytes{255, 255, 255, 255, 255, 255, 0}), p[0].header);
    // The 7 bytes of length info leave 1460 - 7 = 1453; the remaining 77 follow without a header.
    EXPECT_EQ(1453u, p[0].length);
    EXPECT_EQ(0, p[0].marker);
    EXPECT_TRUE(p[1].header.empty());
    EXPECT_EQ(77u, p[1].length);
    EXPECT_EQ(1, p[1].marker);
}

TEST(AudioRtpHooks, MpegAudioHeaders) {
    RtpIovec iov[2];
    uint8_t header[kMpegAudioHeaderRoom];
    int marker = 0;
    EXPECT_TRUE(MpegAudioHeader(iov, 3, header, &marker));
    EXPECT_EQ((Bytes{0, 0, 0, 0}), IovBytes(iov[0]));
    EXPECT_EQ(1, marker);

    // 4 header bytes leave 1456 per piece, and the last two hold the piece's offset: 1456 is
    // 0x05B0. The marker is on the first piece here, where AAC and LATM put it on the last.
    std::vector<Piece> p = Fragment(MpegAudioFragmentHeader, 3000, 1460, header);
    ASSERT_EQ(3u, p.size());
    EXPECT_EQ((Bytes{0, 0, 0x00, 0x00}), p[0].header);
    EXPECT_EQ((Bytes{0, 0, 0x05, 0xB0}), p[1].header);  // offset 1456
    EXPECT_EQ((Bytes{0, 0, 0x0B, 0x60}), p[2].header);  // offset 2912
    EXPECT_EQ(88u, p[2].length);
    EXPECT_EQ(1, p[0].marker);
    EXPECT_EQ(0, p[1].marker);
    EXPECT_EQ(0, p[2].marker);
}

namespace {

// FFmpeg's G.711 decoder (or encoder) run over one buffer.
Bytes RunCodec(const AVCodec* codec, bool encode, const uint8_t* data, int samples) {
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    ctx->sample_rate = 8000;
    av_channel_layout_default(&ctx->ch_layout, 1);
    ctx->sample_fmt = AV_SAMPLE_FMT_S16;
    EXPECT_EQ(0, avcodec_open2(ctx, codec, nullptr));
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    Bytes out;
    if (encode) {
        frame->nb_samples = samples;
        frame->format = AV_SAMPLE_FMT_S16;
        av_channel_layout_default(&frame->ch_layout, 1);
        // Needs the sample count, format and layout set above to size the buffer.
        EXPECT_EQ(0, av_frame_get_buffer(frame, 0));
        std::memcpy(frame->data[0], data, static_cast<size_t>(samples) * 2);
        EXPECT_EQ(0, avcodec_send_frame(ctx, frame));
        EXPECT_EQ(0, avcodec_receive_packet(ctx, pkt));
        out.assign(pkt->data, pkt->data + pkt->size);
    } else {
        av_new_packet(pkt, samples);
        std::memcpy(pkt->data, data, static_cast<size_t>(samples));
        EXPECT_EQ(0, avcodec_send_packet(ctx, pkt));
        EXPECT_EQ(0, avcodec_receive_frame(ctx, frame));
        out.assign(frame->data[0], frame->data[0] + 2 * frame->nb_samples);
    }
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
    return out;
}

}  // namespace

// Every 16-bit sample: FFmpeg's decoders expand our code to within one quantisation step of the
// sample, and where FFmpeg's encoders (which round at 13 or 14 bits first) choose another code,
// it is the neighbouring one.
TEST(G711Codes, EverySampleAgainstFfmpeg) {
    EXPECT_EQ(0xD5, G711ALawCode(0));
    EXPECT_EQ(0xFF, G711ULawCode(0));
    EXPECT_EQ(0xAA, G711ALawCode(32767));  // the largest codes of each sign
    EXPECT_EQ(0x2A, G711ALawCode(-32768));
    EXPECT_EQ(0x80, G711ULawCode(32767));
    EXPECT_EQ(0x00, G711ULawCode(-32768));
    std::vector<int16_t> all(65536);
    for (int i = 0; i < 65536; ++i) all[static_cast<size_t>(i)] = static_cast<int16_t>(i - 32768);
    Bytes codes(256);
    for (int c = 0; c < 256; ++c) codes[static_cast<size_t>(c)] = static_cast<uint8_t>(c);
    for (bool alaw : {true, false}) {
        SCOPED_TRACE(alaw ? "A-law" : "u-law");
        const AVCodecID id = alaw ? AV_CODEC_ID_PCM_ALAW : AV_CODEC_ID_PCM_MULAW;
        Bytes theirs = RunCodec(avcodec_find_encoder(id), true, reinterpret_cast<const uint8_t*>(all.data()), 65536);
        // Decoding each code once gives a table: the sample for code c is at bytes 2c and 2c + 1,
        // read below with the low byte first.
        Bytes decoded = RunCodec(avcodec_find_decoder(id), false, codes.data(), 256);
        ASSERT_EQ(65536u, theirs.size());
        ASSERT_EQ(512u, decoded.size());
        // XOR with the mask undoes the code's bit inversion, leaving a magnitude from 0 to 0x7F,
        // with bit 0x80 clear when the sign is right. For 32767 in A-law, 0xAA ^ 0xD5 = 0x7F.
        const uint8_t positiveMask = alaw ? 0xD5 : 0xFF;
        const uint8_t negativeMask = alaw ? 0x55 : 0x7F;
        int failures = 0;
        // Stops after five failures or so, to keep a wrong code table from printing thousands of
        // lines.
        for (int i = 0; i < 65536 && failures < 5; ++i) {
            const int x = all[static_cast<size_t>(i)];
            const uint8_t ours = alaw ? G711ALawCode(static_cast<int16_t>(x)) : G711ULawCode(static_cast<int16_t>(x));
            const int back = static_cast<int16_t>(decoded[2 * ours] | decoded[2 * ours + 1] << 8);
            // Segment s of |x| spans steps of 2^(s+3) (A-law's first two segments: 16).
            int magnitude = x < 0 ? -x : x;
            // For a sample of 1000, the limits 255 and 510 are too small and 1020 is not, so the
            // segment is 2 and the step 32. The magnitude is an int, so negating -32768 does not
            // overflow.
            int segment = 0;
            while (segment < 7 && magnitude > (0xFF << segment)) ++segment;
            int step = alaw ? (segment < 2 ? 16 : 1 << (segment + 3)) : 1 << (segment + 3);
            if (std::abs(back - x) > step) {
                ++failures;
                ADD_FAILURE() << x << " -> " << int(ours) << " -> " << back;
            }
            const uint8_t mask = x < 0 ? negativeMask : positiveMask;
            const int a = ours ^ mask, b = theirs[static_cast<size_t>(i)] ^ mask;
            // Neighbouring codes differ by one after unmasking; a difference in bit 0x80 means the
            // signs disagree.
            if (std::abs(a - b) > 1 || (a ^ b) & 0x80) {
                ++failures;
                ADD_FAILURE() << x << ": " << int(ours) << " vs " << int(theirs[static_cast<size_t>(i)]);
            }
        }
    }
}
