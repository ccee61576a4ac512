#pragma once
#include "liveencoder/lib/mp4/Mp4.h"

#include <cstdint>

class CVideoProfile;

// RTP hint-track writers: each reads the samples of one media track, adds a hint track for it with
// its payload and session description lines, and describes the packets of every sample. Each takes
// (file, media track, maximum payload size in bytes) and returns success; on failure no hint track
// is left behind.

// RFC 2250 MPEG-1/2 audio ("MPA").
bool MpegAudioHinter(MP4FileHandle file, MP4TrackId mediaTrack, uint16_t maxPayloadSize);
// RFC 3267 octet-aligned AMR / AMR-WB.
bool AmrHinter(MP4FileHandle file, MP4TrackId mediaTrack, uint16_t maxPayloadSize);
// RFC 3016 MPEG-4 Visual ("MP4V-ES").
bool Mpeg4VideoHinter(MP4FileHandle file, MP4TrackId mediaTrack, uint16_t maxPayloadSize);
// RFC 3016 AAC in LATM ("MP4A-LATM").
bool LatmHinter(MP4FileHandle file, MP4TrackId mediaTrack, uint16_t maxPayloadSize);
// RFC 3640 AAC/CELP ("mpeg4-generic").
bool IsmaHinter(MP4FileHandle file, MP4TrackId mediaTrack, uint16_t maxPayloadSize);
// RFC 2250 MPEG-1/2 video ("MPV").
bool Mpeg12VideoHinter(MP4FileHandle file, MP4TrackId mediaTrack, uint16_t maxPayloadSize);
// RFC 2429 H.263 ("H263-2000").
bool H263Hinter(MP4FileHandle file, MP4TrackId mediaTrack, uint16_t maxPayloadSize);
// RFC 3984 H.264, non-interleaved.
bool H264Hinter(MP4FileHandle file, MP4TrackId mediaTrack, uint16_t maxPayloadSize);
// 16-bit big-endian PCM ("L16").
bool L16Hinter(MP4FileHandle file, MP4TrackId mediaTrack, uint16_t maxPayloadSize);

// Calls the writer for the profile's videoEncoding ("MPEG4", "MPEG2", "H263", "H264"; none for the
// others, which gives false).
bool SelectVideoHinter(uint16_t payloadSize, const CVideoProfile& profile, MP4TrackId videoTrack, MP4FileHandle file);
