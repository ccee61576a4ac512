/*
 * Writes the payload headers of the AMR, AAC and MPEG audio RTP formats. Entry 0 of the iovec
 * array is for the header, and the frame data follows from entry 1. Packet hooks describe whole
 * frames, while fragment hooks are called repeatedly with a growing offset and shorten entry 1 to
 * the piece that fits. Nothing is sent or copied here except header bytes: the entries point into
 * the caller's header memory and the frames, which must both outlive the send.
 */
#include "liveencoder/audio/AudioRtpHooks.h"

#include "engine/base/ByteOrder.h"
#include "liveencoder/media/CMediaFrame.h"

#include <algorithm>

namespace {

// Writes the PayloadLengthInfo of frameLength into header (at most kLatmHeaderRoom bytes).
uint32_t PutLatmLengthInfo(uint8_t* header, uint32_t frameLength) {
    // Bytes of 255 are summed until a smaller one ends the number: 600 is written 255 255 90. A
    // multiple of 255 still needs the closing byte, so 510 is 255 255 0.
    uint32_t n = std::min<uint32_t>(LatmLengthInfoBytes(frameLength), kLatmHeaderRoom);
    for (uint32_t i = 0; i + 1 < n; ++i) header[i] = 255;
    header[n - 1] = static_cast<uint8_t>(frameLength % 255);
    return n;
}

}  // namespace

int AmrPacketBuilder(CMediaFrame* const* frames, int count, RtpIovec* iov, uint8_t* header, int* marker) {
    count = std::clamp(count, 0, kAmrHeaderRoom - 1);
    header[0] = 0xF0;  // CMR 15: no mode request
    for (int i = 0; i < count; ++i) {
        const auto* data = static_cast<const uint8_t*>(frames[i]->GetData());
        const uint32_t length = frames[i]->GetDataLength();
        // The table entry keeps frame type and quality bit of the frame's header byte, clears its
        // padding, and sets the follower and quality bits: 0x3C becomes 0xBC, and 0x3C again if it
        // is last. An empty frame is entered as type 15, no data.
        header[1 + i] = static_cast<uint8_t>(((length ? data[0] : 0x7C) & 0xFC) | 0x84);
        // The frame's header byte now stands in the table, so the speech data starts one byte
        // later.
        iov[1 + i].base = length ? data + 1 : data;
        iov[1 + i].length = length ? length - 1 : 0;
    }
    if (count > 0) header[count] &= 0x7F;  // the last entry has no follower
    iov[0].base = header;
    iov[0].length = static_cast<size_t>(1 + count);
    *marker = 0;
    return 1;
}

int LatmPacketBuilder(CMediaFrame* const* frames, int count, RtpIovec* iov, uint8_t* header, int* marker) {
    iov[0].base = header;
    iov[0].length = 0;
    iov[1].base = nullptr;
    iov[1].length = 0;
    // Only the first frame is carried, so LATM relies on a limit of one frame per packet.
    if (count > 0) {
        const uint32_t length = frames[0]->GetDataLength();
        iov[0].length = PutLatmLengthInfo(header, length);
        iov[1].base = frames[0]->GetData();
        iov[1].length = length;
    }
    *marker = 1;
    return 1;
}

bool LatmFragmentHeader(RtpIovec* iov, uint32_t offset, uint32_t frameLength, uint32_t room, int* marker,
                        uint8_t* header) {
    uint32_t headerBytes = 0;
    // The length info stands only before the first piece and gives the whole frame; later pieces
    // are bare continuation data.
    if (offset == 0) headerBytes = PutLatmLengthInfo(header, frameLength);
    // Every piece carries at least one byte, so the caller's loop always ends.
    uint32_t piece = room > headerBytes ? room - headerBytes : 1;
    piece = std::min(piece, frameLength - offset);
    iov[0].base = header;
    iov[0].length = headerBytes;
    iov[1].length = piece;
    *marker = offset + piece >= frameLength ? 1 : 0;
    // False tells the caller to send entry 1 alone.
    return headerBytes > 0;
}

bool AacAuHeaderSection(RtpIovec* iov, int count, uint8_t* header, int* marker) {
    // Two bytes hold the section length and two go to each AU header; the clamp keeps them inside
    // the header room.
    count = std::clamp(count, 0, (kAacAuHeaderRoom - 2) / 2);
    // Three frames give 48 here, the length field itself not counted.
    PutBE16(header, static_cast<uint16_t>(16 * count));  // AU-headers-length in bits
    for (int i = 0; i < count; ++i) {
        // AU-size (13 bits) and AU-Index / AU-Index-delta (3 bits) 0.
        PutBE16(header + 2 + 2 * i, static_cast<uint16_t>(iov[1 + i].length << 3));
    }
    iov[0].base = header;
    iov[0].length = static_cast<size_t>(2 + 2 * count);
    *marker = 1;
    return true;
}

bool AacFragmentHeader(RtpIovec* iov, uint32_t offset, uint32_t frameLength, uint32_t room, int* marker,
                       uint8_t* header) {
    PutBE16(header, 16);
    // The size is that of the whole frame, not of the piece: 1000 bytes are written as 8000, index
    // bits 0.
    PutBE16(header + 2, static_cast<uint16_t>(frameLength << 3));
    // A room of 4 or less still yields one byte, so the caller's offset advances.
    uint32_t piece = room > 4 ? room - 4 : 1;
    piece = std::min(piece, frameLength - offset);
    iov[0].base = header;
    iov[0].length = 4;
    iov[1].length = piece;
    *marker = offset + piece >= frameLength ? 1 : 0;
    return true;
}

bool MpegAudioHeader(RtpIovec* iov, int, uint8_t* header, int* marker) {
    PutBE32(header, 0);  // MBZ 16 bits, fragment offset 0
    iov[0].base = header;
    iov[0].length = 4;
    *marker = 1;
    return true;
}

bool MpegAudioFragmentHeader(RtpIovec* iov, uint32_t offset, uint32_t frameLength, uint32_t room, int* marker,
                             uint8_t* header) {
    PutBE16(header, 0);
    // The receiver places the piece by this byte offset into the frame.
    PutBE16(header + 2, static_cast<uint16_t>(offset));
    uint32_t piece = room > 4 ? room - 4 : 1;
    piece = std::min(piece, frameLength - offset);
    iov[0].base = header;
    iov[0].length = 4;
    // The marker goes on the first piece here, whereas the AAC and LATM hooks set it on the last.
    iov[1].length = piece;
    *marker = offset == 0 ? 1 : 0;
    return true;
}
