#pragma once
#include "liveencoder/lib/rtp/UdpNet.h"

#include <cstdint>

class CMediaFrame;

// RTP payload headers of the audio encodings, called by the audio RTP transmitter. header is the
// hooks' user data, a buffer the transmitter owns (sizes below); entry 0 of iov is the header,
// the entries after it the frames' bytes.

constexpr int kAacAuHeaderRoom = 18;     // AU-headers-length and 8 AU headers
constexpr int kAmrHeaderRoom = 10;       // CMR and up to 9 table-of-contents bytes
constexpr int kMpegAudioHeaderRoom = 4;  // MBZ and fragment offset
constexpr int kLatmHeaderRoom = 258;     // PayloadLengthInfo of any frame up to 65535 bytes

// Bytes of the LATM PayloadLengthInfo of a frame: floor(length / 255) bytes 255 and one more.
inline uint32_t LatmLengthInfoBytes(uint32_t frameLength) { return frameLength / 255 + 1; }

// RFC 3267 octet-aligned AMR: CMR 15, one ToC byte per frame from its storage header byte (follow
// bit on all but the last, quality bit set), then each frame without that byte. Fills entries
// 0..count; returns 1 (the header entry). Marker false. count at most 9.
int AmrPacketBuilder(CMediaFrame* const* frames, int count, RtpIovec* iov, uint8_t* header, int* marker);

// RFC 3016 LATM, one frame: its PayloadLengthInfo in entry 0, the frame in entry 1; marker true.
// Returns 1.
int LatmPacketBuilder(CMediaFrame* const* frames, int count, RtpIovec* iov, uint8_t* header, int* marker);

// A LATM element longer than one packet: the first piece carries the PayloadLengthInfo of the
// whole frame, later pieces only frame bytes; the marker goes on the last piece. Sets the piece's
// length in iov[1]; true when entry 0 carries a header.
bool LatmFragmentHeader(RtpIovec* iov, uint32_t offset, uint32_t frameLength, uint32_t room, int* marker,
                        uint8_t* header);

// RFC 3640 AAC-hbr: AU-headers-length 16 x count, then an AU header (13-bit size, index 0) per
// frame taken from iov[1..count]; marker true.
bool AacAuHeaderSection(RtpIovec* iov, int count, uint8_t* header, int* marker);

// A frame longer than one packet: every piece carries AU-headers-length 16 and the AU header with
// the whole frame's size, so that the receiver can reassemble it; the marker on the last piece.
bool AacFragmentHeader(RtpIovec* iov, uint32_t offset, uint32_t frameLength, uint32_t room, int* marker,
                       uint8_t* header);

// RFC 2250 MPEG audio: 4 zero bytes (MBZ, offset 0); marker true.
bool MpegAudioHeader(RtpIovec* iov, int count, uint8_t* header, int* marker);

// A piece of a frame: MBZ 0 and the piece's 16-bit offset in the frame; the marker on the first
// piece only.
bool MpegAudioFragmentHeader(RtpIovec* iov, uint32_t offset, uint32_t frameLength, uint32_t room, int* marker,
                             uint8_t* header);
