/*
 * Builds small encoded frames byte by byte, hands them to the packetisers and compares what
 * RtpCapture stored: packet sizes, marker bits, header bytes and payload contents. RtpLogLines is
 * set up before a call that should drop a frame or report an error, because it sees just the lines
 * logged while it lives. The last tests check the choice of a packetiser by name, the payload size
 * limits and the reading of AAC configuration bytes.
 */
#include "liveencoder/lib/rtp/RtpLog.h"
#include "liveencoder/lib/rtp/RtpVideoPacketisers.h"
#include "liveencoder/tests/RtpCapture.h"
#include "liveencoder/tests/RtpLogLines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A frame of NAL units, each given by its header byte and length (header included).
struct H264Fixture {
    // Holds the units back to back behind four-byte start codes. frame points into both vectors,
    // so neither may grow after the constructor, and a copy of the fixture would still point at
    // the first one's data.
    std::vector<uint8_t> buffer;
    std::vector<H264NalUnit> nals;
    H264EncodedFrame frame;

    explicit H264Fixture(std::vector<std::pair<uint8_t, uint32_t>> units) {
        for (auto [header, length] : units) {
            buffer.insert(buffer.end(), {0, 0, 0, 1});
            // Taken after the start code, so the unit begins at its header byte: two units of 100
            // bytes get offsets 4 and 108.
            uint32_t offset = static_cast<uint32_t>(buffer.size());
            buffer.push_back(header);
            for (uint32_t i = 1; i < length; ++i) buffer.push_back(static_cast<uint8_t>(i * 7 + header));
            // The low five bits of the header byte are the NAL unit type: 0x65 gives 5.
            nals.push_back(H264NalUnit{offset, length, static_cast<uint8_t>(header & 0x1F), 0});
        }
        // Filled last, when the vectors have stopped growing and their data pointers are final.
        frame = H264EncodedFrame{buffer.data(), static_cast<uint32_t>(buffer.size()),
                                 static_cast<uint32_t>(nals.size()), nals.data()};
    }
    // The packetiser gets the address of the frame structure as its byte pointer, hence the cast.
    void Send(RtpCapture& to, uint16_t v) { SendH264Frame(reinterpret_cast<const uint8_t*>(&frame), 0, to, 1234, v); }
    std::vector<uint8_t> Unit(size_t i) const {
        return {buffer.begin() + nals[i].offset, buffer.begin() + nals[i].offset + nals[i].length};
    }
};

std::vector<size_t> Sizes(const RtpCapture& c) {
    std::vector<size_t> s;
    for (const auto& p : c.packets) s.push_back(p.payload.size());
    return s;
}
std::vector<bool> Markers(const RtpCapture& c) {
    std::vector<bool> m;
    for (const auto& p : c.packets) m.push_back(p.marker);
    return m;
}

}  // namespace

TEST(RtpH264Packetiser, LargeSliceGoesAsFuA) {
    H264Fixture f({{0x65, 4000}});
    RtpCapture c;
    f.Send(c, 1460);
    // Each fragment spends 2 bytes on FU headers, and the unit's own header byte is not repeated:
    // the other 3999 bytes split into 1458 + 1458 + 1083.
    ASSERT_EQ(Sizes(c), (std::vector<size_t>{1460, 1460, 1085}));
    EXPECT_EQ(Markers(c), (std::vector<bool>{false, false, true}));
    // Type 5, with the start bit 0x80 in the first fragment and the end bit 0x40 in the last. The
    // 0x7C ahead of it joins the NRI bits of 0x65 (0x60) with type 28.
    const uint8_t headers[3] = {0x85, 0x05, 0x45};
    std::vector<uint8_t> joined;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(c.packets[i].payload[0], 0x7C);
        EXPECT_EQ(c.packets[i].payload[1], headers[i]);
        EXPECT_EQ(c.packets[i].timestamp, 1234u);
        joined.insert(joined.end(), c.packets[i].payload.begin() + 2, c.packets[i].payload.end());
    }
    std::vector<uint8_t> unit = f.Unit(0);
    EXPECT_EQ(joined, std::vector<uint8_t>(unit.begin() + 1, unit.end()));
}

TEST(RtpH264Packetiser, SmallUnitsCases) {
    struct Case {
        const char* name;
        std::vector<std::pair<uint8_t, uint32_t>> units;
        uint16_t v;
        std::vector<size_t> sizes;
        std::vector<bool> markers;
        std::vector<uint8_t> firstBytes;
    };
    // A STAP-A costs 1 byte plus 2 for each unit's size: three slices of 100 give 1 + 3 * 102 =
    // 307, while two of 800 would need 1605 and go alone. Its first byte is type 24 with the
    // largest NRI inside: 0x21 and 0x61 give 0x60 | 24 = 0x78. A parameter set after a slice of
    // 1400 would make 1505, so it is left out and the slice takes the marker; 300 and 5 fit and go
    // together as 310.
    const Case cases[] = {
        {"three slices aggregate", {{0x41, 100}, {0x41, 100}, {0x41, 100}}, 1460, {307}, {true}, {0x58}},
        {"parameter sets stay out", {{0x67, 20}, {0x68, 5}, {0x65, 300}}, 1460, {300}, {true}, {0x65}},
        {"largest NRI wins", {{0x21, 50}, {0x61, 50}}, 1460, {105}, {true}, {0x78}},
        {"pair too big goes alone", {{0x41, 800}, {0x41, 800}}, 1460, {800, 800}, {false, true}, {0x41, 0x41}},
        // The marker belongs to the last packet sent, not to a skipped last entry.
        {"trailing parameter set", {{0x65, 1400}, {0x68, 100}}, 1460, {1400}, {true}, {0x65}},
        {"parameter sets aggregate as they come", {{0x65, 300}, {0x68, 5}}, 1460, {310}, {true}, {0x78}},
        {"at most fifteen per STAP-A",
         std::vector<std::pair<uint8_t, uint32_t>>(16, {0x41, 10}),
         1460,
         {1 + 15 * 12, 10},
         {false, true},
         {0x58, 0x41}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        H264Fixture f(k.units);
        RtpCapture c;
        f.Send(c, k.v);
        EXPECT_EQ(Sizes(c), k.sizes);
        EXPECT_EQ(Markers(c), k.markers);
        // Bounded by the packet count too, because the size check above does not end the test when
        // it fails.
        for (size_t i = 0; i < k.firstBytes.size() && i < c.packets.size(); ++i)
            EXPECT_EQ(c.packets[i].payload[0], k.firstBytes[i]);
    }
}

TEST(RtpH264Packetiser, StapASizeFieldsPrecedeTheirUnits) {
    H264Fixture f({{0x41, 100}, {0x41, 30}, {0x41, 7}});
    RtpCapture c;
    f.Send(c, 1460);
    ASSERT_EQ(c.packets.size(), 1u);
    const auto& p = c.packets[0].payload;
    // Walks the aggregate from behind its header byte. Each 16-bit big-endian size is followed by
    // its unit, so at goes 1, 103, 135, 144 and must end at the payload's size.
    size_t at = 1;
    for (size_t i = 0; i < 3; ++i) {
        ASSERT_LE(at + 2, p.size());
        size_t n = (p[at] << 8) | p[at + 1];
        EXPECT_EQ(n, f.nals[i].length);
        EXPECT_EQ(std::vector<uint8_t>(p.begin() + at + 2, p.begin() + at + 2 + n), f.Unit(i));
        at += 2 + n;
    }
    EXPECT_EQ(at, p.size());
}

TEST(RtpH264Packetiser, UnitOutsideItsBufferDropsTheFrame) {
    H264Fixture f({{0x65, 100}, {0x41, 100}});
    // frame points at this storage, so the packetiser sees the change. The buffer has 208 bytes;
    // the first unit is still in range, yet nothing of the frame may be sent.
    f.nals[1].length = 5000;
    RtpLogLines log;
    RtpCapture c;
    f.Send(c, 1460);
    EXPECT_TRUE(c.packets.empty());
    EXPECT_EQ(log.Count("outside its buffer"), 1);
}

TEST(RtpH263Packetiser, PictureStartAndCuts) {
    std::vector<uint8_t> frame(3000);
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i * 13 + 1);
    frame[0] = 0x00;
    frame[1] = 0x00;
    frame[2] = 0x80;
    RtpCapture c;
    SendH263Frame(frame.data(), 3000, c, 9, 1460);
    // The two zero bytes of the start code are dropped, and the P bit 0x04 in the payload header
    // stands for them. The 2998 bytes left are cut into 1458 + 1458 + 82, each behind a 2-byte
    // header.
    ASSERT_EQ(Sizes(c), (std::vector<size_t>{1460, 1460, 84}));
    EXPECT_EQ(Markers(c), (std::vector<bool>{false, false, true}));
    EXPECT_EQ(c.packets[0].payload[0], 0x04);
    EXPECT_EQ(c.packets[0].payload[1], 0x00);
    EXPECT_EQ(c.packets[0].payload[2], 0x80);  // the frame from its third byte
    EXPECT_EQ(c.packets[1].payload[0], 0x00);
    EXPECT_EQ(c.packets[2].payload[0], 0x00);

    // Without a picture start code nothing is dropped and no P bit is set.
    frame[2] = 0x84;
    // 0x84 sets a bit inside the 22-bit start code, so all 100 bytes go out behind the header and
    // payload byte 2 is frame byte 0.
    RtpCapture d;
    SendH263Frame(frame.data(), 100, d, 9, 1460);
    ASSERT_EQ(Sizes(d), (std::vector<size_t>{102}));
    EXPECT_EQ(d.packets[0].payload[0], 0x00);
    EXPECT_EQ(d.packets[0].payload[2], 0x00);
}

TEST(RtpMpeg4Packetiser, ConfigurationBeforeTheVopStaysOut) {
    std::vector<uint8_t> frame = {0, 0, 1, 0xB0, 1, 0, 0, 1, 0x20, 9, 9, 9};  // VOS, VOL
    size_t vop = frame.size();
    frame.insert(frame.end(), {0, 0, 1, 0xB6});
    // An odd value is never zero, so the filler cannot form a false start code.
    for (int i = 0; i < 3000; ++i) frame.push_back(static_cast<uint8_t>(i | 1));
    RtpCapture c(2);
    // The 12 bytes ahead of the VOP start code are left out. The other 3004 need no payload header
    // and split into 1460 + 1460 + 84.
    SendMpeg4VideoFrame(frame.data(), static_cast<uint32_t>(frame.size()), c, 5, 1460);
    // Two destinations: each payload goes to both.
    ASSERT_EQ(Sizes(c), (std::vector<size_t>{1460, 1460, 1460, 1460, 84, 84}));
    EXPECT_EQ(Markers(c), (std::vector<bool>{false, false, false, false, true, true}));
    EXPECT_EQ(std::vector<uint8_t>(c.packets[0].payload.begin(), c.packets[0].payload.begin() + 4),
              (std::vector<uint8_t>{0, 0, 1, 0xB6}));
    EXPECT_EQ(c.packets[0].payload[4], frame[vop + 4]);

    // Set up after the first send, so the counts below come from the failing run alone.
    RtpLogLines log;
    RtpCapture failing(1, -1);
    SendMpeg4VideoFrame(frame.data(), static_cast<uint32_t>(frame.size()), failing, 5, 1460);
    EXPECT_EQ(failing.packets.size(), 3u);  // failures never stop the frame
    EXPECT_EQ(log.Count("send_iov error - returned -1 1460"), 2);
    EXPECT_EQ(log.Count("send_iov error - returned -1 84"), 1);
}

namespace {

// Sequence header, GOP, a P picture (TR 5, full_pel_forward 1, forward_f_code 3) and slices.
std::vector<uint8_t> MpegPicture(const std::vector<size_t>& sliceLengths, bool sequenceHeader) {
    // Each length includes the 4-byte slice start code, whose last byte counts from 1. The filler
    // 0x55 cannot form a start code.
    std::vector<uint8_t> b;
    if (sequenceHeader) b.insert(b.end(), {0, 0, 1, 0xB3, 0x0B, 0x00, 0x90, 0x13, 0xFF, 0xFF, 0xE0, 0x18});
    // TR=5 (0000000101), type=2 (010), vbv=0xFFFF, ffv=1, ffc=3 (011), then pad.
    // bits: 0000000101 010 1111111111111111 1 011 0...
    b.insert(b.end(), {0, 0, 1, 0x00, 0x01, 0x57, 0xFF, 0xFD, 0x80});
    for (size_t i = 0; i < sliceLengths.size(); ++i) {
        b.insert(b.end(), {0, 0, 1, static_cast<uint8_t>(i + 1)});
        for (size_t k = 4; k < sliceLengths[i]; ++k) b.push_back(0x55);
    }
    return b;
}

}  // namespace

TEST(RtpMpegVideoPacketiser, HeaderFieldsAndSliceCuts) {
    struct Case {
        const char* name;
        std::vector<size_t> slices;
        bool sequence;
        uint16_t v;
        std::vector<size_t> sizes;   // payload bytes after the 4-byte header
        std::vector<uint8_t> flags;  // S B E bits of each packet, as 0bSBE
    };
    // The limit of 1460 leaves 1456 bytes behind the 4-byte header. With slices of 700, the
    // picture header and two slices make 1409; a third would make 2109, so it starts the next
    // packet. S is set just where the sequence header is present.
    const Case cases[] = {
        {"one packet", {100, 100}, true, 1460, {12 + 9 + 200}, {0b111}},
        {"whole slices per packet", {700, 700, 700}, false, 1460, {9 + 1400, 700}, {0b011, 0b011}},
        // A slice longer than the limit is cut at it: the cut packet ends no slice.
        // The headers before a slice that does not fit go first; the slice is then cut at the limit.
        {"slice over the limit", {3000}, false, 1460, {9, 1456, 1456, 88}, {0b010, 0b010, 0b000, 0b001}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        std::vector<uint8_t> frame = MpegPicture(k.slices, k.sequence);
        RtpCapture c;
        SendMpeg12VideoFrame(frame.data(), static_cast<uint32_t>(frame.size()), c, 77, k.v);
        ASSERT_EQ(c.packets.size(), k.sizes.size());
        // Position in the frame of the next packet's first byte. The packets must give the whole
        // frame back with no gap or overlap.
        size_t at = 0;
        for (size_t i = 0; i < c.packets.size(); ++i) {
            const auto& p = c.packets[i].payload;
            ASSERT_EQ(p.size(), k.sizes[i] + 4);
            // Read big-endian: TR starts at bit 16, S B E are bits 13 to 11, and the picture type
            // starts at bit 8. The low four bits are FFV 1 and FFC 3, together 0xB; the backward
            // fields stay 0 in a P picture.
            uint32_t h = (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
            EXPECT_EQ((h >> 16) & 0x3FF, 5u) << "TR";
            EXPECT_EQ((h >> 8) & 7, 2u) << "P";
            EXPECT_EQ(h & 0xF, 0xBu) << "FFV FFC";
            EXPECT_EQ((h >> 4) & 0xF, 0u) << "FBV BFC";
            EXPECT_EQ((h >> 11) & 7, k.flags[i]) << "S B E of packet " << i;
            EXPECT_EQ(c.packets[i].marker, i + 1 == c.packets.size());
            EXPECT_TRUE(std::equal(p.begin() + 4, p.end(), frame.begin() + at));
            at += k.sizes[i];
        }
        EXPECT_EQ(at, frame.size());
    }
}

TEST(RtpMpegVideoPacketiser, NoPictureStartCodeDropsTheFrame) {
    // A sequence header and a slice with no 00 00 01 00 between them, so there is no picture
    // header to take TR and the type from.
    std::vector<uint8_t> frame = {0, 0, 1, 0xB3, 1, 2, 3, 4, 0, 0, 1, 0x01, 5, 5};
    RtpLogLines log;
    RtpCapture c;
    SendMpeg12VideoFrame(frame.data(), static_cast<uint32_t>(frame.size()), c, 1, 1460);
    EXPECT_TRUE(c.packets.empty());
    EXPECT_EQ(log.Count("without a picture start code"), 1);
}

TEST(RtpMpegStartCodes, FindRoutines) {
    // Start codes sit at offsets 1, 6 (picture), 12 (slice 01) and 16 (slice AF, the highest slice
    // code). The bytes 00 10 after the picture code are ten bits of TR, then 010 for type 2.
    std::vector<uint8_t> b = {9, 0, 0, 1, 0xB3, 7, 0, 0, 1, 0x00, 0x00, 0x10, 0, 0, 1, 0x01, 0, 0, 1, 0xAF};
    int code = 0;
    EXPECT_EQ(FindStartCode(b.data(), b.size(), code), 1);
    EXPECT_EQ(code, 0x1B3);
    int type = 0;
    EXPECT_EQ(FindPictureType(b.data(), b.size(), type), 6);
    EXPECT_EQ(type, 2);
    EXPECT_EQ(FindSliceStart(0, b.data(), b.size()), 12);
    // Offset 13 is past the first zero of the slice at 12, so the next one is found, ending on the
    // buffer's last byte. From 17 the prefix is no longer whole.
    EXPECT_EQ(FindSliceStart(13, b.data(), b.size()), 16);
    EXPECT_EQ(FindSliceStart(17, b.data(), b.size()), -1);  // 00 00 01 AF needs its fourth byte: present
    EXPECT_EQ(FindStartCode(b.data(), 3, code), -1);
}

TEST(RtpH261Packetiser, SendsEachPacketBehindItsHeader) {
    uint8_t a[3] = {1, 2, 3}, b[2] = {4, 5};
    // The packets form a linked list, so the second is built first for the other to point to. The
    // marker goes on the one with no successor.
    H261Packet second{nullptr, {0xA, 0xB, 0xC, 0xD}, b, 2};
    H261Packet first{&second, {1, 0, 0, 0}, a, 3};
    RtpCapture c;
    SendH261Frame(reinterpret_cast<const uint8_t*>(&first), 0, c, 3, 64);
    ASSERT_EQ(c.packets.size(), 2u);
    EXPECT_EQ(c.packets[0].payload, (std::vector<uint8_t>{1, 0, 0, 0, 1, 2, 3}));
    EXPECT_EQ(c.packets[1].payload, (std::vector<uint8_t>{0xA, 0xB, 0xC, 0xD, 4, 5}));
    EXPECT_EQ(Markers(c), (std::vector<bool>{false, true}));
}

TEST(RtpVideoPacketiserChoice, ByEncodingName) {
    struct Case {
        const char* encoding;
        uint8_t payloadType;
        uint16_t frameType;
        VideoPacketiser send;
    };
    const Case cases[] = {{"mpeg4", 96, 22, &SendMpeg4VideoFrame},  {"H261", 31, 23, &SendH261Frame},
                          {"Mpeg2", 32, 24, &SendMpeg12VideoFrame}, {"h263", 96, 26, &SendH263Frame},
                          {"H264", 96, 27, &SendH264Frame},         {"VP8", 0, 0, &DropVideoFrame}};
    for (const Case& k : cases) {
        // Preset to values no case expects, so an output left unwritten fails, also for VP8, which
        // must get zeros.
        uint8_t pt = 99;
        uint16_t ft = 99;
        EXPECT_EQ(ChooseVideoPacketiser(k.encoding, pt, ft), k.send) << k.encoding;
        EXPECT_EQ(pt, k.payloadType) << k.encoding;
        EXPECT_EQ(ft, k.frameType) << k.encoding;
    }
    RtpCapture c;
    uint8_t bytes[10] = {};
    DropVideoFrame(bytes, 10, c, 0, 1460);
    EXPECT_TRUE(c.packets.empty());
}

TEST(RtpPayloadSize, OutOfRangeBecomes1460) {
    // Both ends of the range 64 to 65495 pass without a log line; one step outside gives 1460 and
    // a line each, hence two.
    RtpLogLines log;
    EXPECT_EQ(CheckedRtpPayloadSize(63), 1460);
    EXPECT_EQ(CheckedRtpPayloadSize(65496), 1460);
    EXPECT_EQ(CheckedRtpPayloadSize(64), 64);
    EXPECT_EQ(CheckedRtpPayloadSize(65495), 65495);
    EXPECT_EQ(log.lines.size(), 2u);
}

TEST(AacConfig, RateAndChannels) {
    struct Case {
        std::vector<uint8_t> config;
        uint32_t rate;
        int channels;
    };
    // Five bits of object type, four of rate index, four of channels: 0x12 0x10 starts 00010 0100
    // 0010. Index 15 puts a 24-bit rate before the channels, here 0x007D00 = 32000. The reserved
    // index gives rate 0, but the channels are still read.
    const Case cases[] = {
        {{0x12, 0x10}, 44100, 2},                    // LC, index 4, stereo
        {{0x11, 0x88}, 48000, 1},                    // index 3, mono
        {{0x15, 0x88}, 8000, 1},                     // index 11
        {{0x16, 0x88}, 0, 1},                        // index 13: reserved
        {{0x17, 0x80, 0x3E, 0x80, 0x10}, 32000, 2},  // index 15: rate in 24 bits, then channels
    };
    for (const Case& k : cases) {
        EXPECT_EQ(GetAacConfigSampleRate(k.config.data(), k.config.size()), k.rate);
        EXPECT_EQ(GetAacConfigChannels(k.config.data(), k.config.size()), k.channels);
    }
}
