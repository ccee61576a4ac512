#pragma once
#include "liveencoder/lib/rtp/H261Packet.h"
#include "liveencoder/lib/rtp/H264EncodedFrame.h"
#include "liveencoder/lib/sdp/SdpKit.h"

#include <cstdint>
#include <string>
#include <vector>

// Raw 4:2:0 pictures from a file through a live video encoder, as the media flow runs one: a
// profile, the configuration header from a temporary encoder, then the encoder's own thread
// with a sink that keeps a copy of every encoded picture. For tools and tests.

struct EncodedVideoPacket {  // one H.261 packet
    uint8_t header[4];
    std::vector<uint8_t> bytes;
};

struct EncodedVideoPicture {
    uint16_t frameType = 0;
    uint64_t timestamp = 0;      // µs, the source time the encoder stamped
    uint64_t presentation = 0;   // µs
    std::vector<uint8_t> bytes;  // the elementary stream; for H.264 the Annex B buffer
    std::vector<H264NalUnit> nals;
    std::vector<EncodedVideoPacket> packets;
};

struct LiveVideoSettings {
    std::string video;  // h264, mpeg4, h263, h261 or mpeg2
    int inWidth = 0, inHeight = 0;
    int width = 0, height = 0;
    double fps = 25;
    int kbps = 256;
    uint16_t payloadSize = 1460;
};

struct EncodedVideoStream {
    std::vector<EncodedVideoPicture> pictures;
    std::vector<uint8_t> esConfig;  // the profile's configuration header
    SdpMedia media;
    uint8_t payloadType = 96;
    // The pictures as one file a decoder reads (MPEG-4 starts with its configuration; H.261 is
    // the packets' bits joined).
    std::vector<uint8_t> ElementaryStream() const;
};

// Encodes every whole picture of the file, stamped at the frame rate from 0. False with the
// reason in error.
bool EncodeYuvFile(const std::string& file, const LiveVideoSettings& settings, EncodedVideoStream& out,
                   std::string& error);
