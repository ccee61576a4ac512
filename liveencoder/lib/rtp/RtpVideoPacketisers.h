#pragma once
#include "liveencoder/lib/rtp/CRtpPayloadSender.h"
#include "liveencoder/lib/rtp/H261Packet.h"
#include "liveencoder/lib/rtp/H264EncodedFrame.h"

#include <cstddef>
#include <cstdint>

// Video payload formats: each packetiser cuts one encoded frame into RTP payloads that point
// into the frame, sends each to every destination with the frame's timestamp, and marks the
// last packet. data/length are the frame's payload: an H264EncodedFrame record for H.264, the
// first H261Packet for H.261, the elementary stream bytes of one picture otherwise.
using VideoPacketiser = void (*)(const uint8_t* data, uint32_t length, CRtpPayloadSender& to, uint32_t rtpTimestamp,
                                 uint16_t payloadSize);

void SendMpeg4VideoFrame(const uint8_t* data, uint32_t length, CRtpPayloadSender& to, uint32_t rtpTimestamp,
                         uint16_t payloadSize);
void SendH261Frame(const uint8_t* data, uint32_t length, CRtpPayloadSender& to, uint32_t rtpTimestamp,
                   uint16_t payloadSize);
void SendMpeg12VideoFrame(const uint8_t* data, uint32_t length, CRtpPayloadSender& to, uint32_t rtpTimestamp,
                          uint16_t payloadSize);
void SendH263Frame(const uint8_t* data, uint32_t length, CRtpPayloadSender& to, uint32_t rtpTimestamp,
                   uint16_t payloadSize);
void SendH264Frame(const uint8_t* data, uint32_t length, CRtpPayloadSender& to, uint32_t rtpTimestamp,
                   uint16_t payloadSize);
void DropVideoFrame(const uint8_t* data, uint32_t length, CRtpPayloadSender& to, uint32_t rtpTimestamp,
                    uint16_t payloadSize);

// The packetiser of a videoEncoding (any letter case) with its payload type and frame type;
// DropVideoFrame, payload type 0 and frame type 0 for an unknown encoding.
VideoPacketiser ChooseVideoPacketiser(const char* videoEncoding, uint8_t& payloadType, uint16_t& frameType);

// The three bytes 00 00 01 that begin every MPEG video start code.
inline bool IsStartCode(const uint8_t* p) { return p[0] == 0 && p[1] == 0 && p[2] == 1; }

// MPEG-1/2 video start codes. FindStartCode: offset of the first 00 00 01 xx and code 0x100+xx,
// or -1. FindSliceStart: the next slice start code (0x101..0x1AF) at or after from, or -1.
// FindPictureType: offset of the first picture start code and its coding type (1 I, 2 P, 3 B).
long FindStartCode(const uint8_t* bytes, size_t length, int& code);
long FindSliceStart(size_t from, const uint8_t* bytes, size_t length);
long FindPictureType(const uint8_t* bytes, size_t length, int& type);

// AudioSpecificConfig readers: the sampling rate (0 for reserved indices or a short config) and
// the channel configuration.
uint32_t GetAacConfigSampleRate(const uint8_t* config, size_t length);
int GetAacConfigChannels(const uint8_t* config, size_t length);

// A payload size the packetisers can loop on: outside 64..65495 it becomes 1460 (error line).
uint16_t CheckedRtpPayloadSize(long payloadSize);
