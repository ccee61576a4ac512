/*
 * Declares the free functions through which the rest of the program reads and writes MP4 files,
 * with plain types in the signatures so that callers never see the class behind a handle. A file
 * is created, modified or read by name to get a handle, tracks and samples are then reached by id
 * through it, and MP4Close or MP4Discard ends its use. Codec setup is given when a track is added
 * or by the setters that follow. Hint tracks are built on top of a media track and refer to its
 * samples.
 */
#pragma once
#include "liveencoder/lib/mp4/Mp4Types.h"

#include <string>
#include <vector>

// Our MP4/3GP layer: the calls the recorder and the hint-track writers make. A handle is an open file;
// every call refuses (false, an invalid id or 0) an unknown track or a closed handle.
class CMp4File;
using MP4FileHandle = CMp4File*;
// A handle is a bare pointer to a type left incomplete here. It can be copied and compared but not
// looked into, and all copies name the same open file.
constexpr MP4FileHandle MP4_INVALID_FILE_HANDLE = nullptr;

// One-byte object type codes, video and audio mixed in one number space, as an esds descriptor
// carries them.
constexpr uint8_t MP4_MPEG4_VIDEO_TYPE = 0x20;
constexpr uint8_t MP4_MPEG4_AUDIO_TYPE = 0x40;
constexpr uint8_t MP4_MPEG2_AAC_LC_AUDIO_TYPE = 0x67;
constexpr uint8_t MP4_MPEG1_AUDIO_TYPE = 0x6B;
constexpr uint8_t MP4_MPEG2_AUDIO_TYPE = 0x69;
constexpr uint8_t MP4_MPEG1_VIDEO_TYPE = 0x6A;
constexpr uint8_t MP4_MPEG2_VIDEO_TYPE = 0x61;
// This code and the 0xE6 and 0xF1 to 0xF3 below lie in the range the descriptor format leaves to
// private use, so another reader need not know them.
constexpr uint8_t MP4_YUV12_VIDEO_TYPE = 0xF0;
constexpr uint8_t MP4_PCM16_BIG_ENDIAN_AUDIO_TYPE = 0xE6;
constexpr uint8_t MP4_H263_VIDEO_TYPE = 0xF2;
constexpr uint8_t MP4_H264_VIDEO_TYPE = 0xF1;
constexpr uint8_t MP4_AMR_AUDIO_TYPE = 0xF3;

// files
MP4FileHandle MP4CreateEx(const std::string& name, uint32_t flags, bool addFtyp, bool addIods, const char* majorBrand,
                          uint32_t minorVersion, const char* const* compatibleBrands, uint32_t compatibleCount);
MP4FileHandle MP4Modify(const std::string& name);
MP4FileHandle MP4Read(const std::string& name);
// Unlike MP4Discard this call can write, so the result matters: false means the changes may not
// have reached the file.
bool MP4Close(MP4FileHandle file);
// Closes without writing anything: the file stays as it was.
void MP4Discard(MP4FileHandle file);
// Takes names, not a handle. CMp4File::Optimize puts the movie box before the media, joins the
// media data boxes and drops free boxes. Given one name for both, it leaves a file alone whose
// movie box already comes first.
bool MP4Optimize(const std::string& name, const std::string& newName = std::string());
bool MP4MakeIsmaCompliant(const std::string& name, bool addIsmaComplianceSdp);

// Units per second of the movie clock, which is separate from the time scale given to each track.
bool MP4SetTimeScale(MP4FileHandle file, uint32_t timeScale);
uint32_t MP4GetTimeScale(MP4FileHandle file);
bool MP4SetMetadataTool(MP4FileHandle file, const char* tool);
// The levels belong to the iods box. CMp4File compares them with those it read, so setting the
// same value again is no change by itself.
bool MP4SetVideoProfileLevel(MP4FileHandle file, uint8_t value);
bool MP4SetAudioProfileLevel(MP4FileHandle file, uint8_t value);
uint8_t MP4GetVideoProfileLevel(MP4FileHandle file);
uint8_t MP4GetAudioProfileLevel(MP4FileHandle file);

// tracks
MP4TrackId MP4AddVideoTrack(MP4FileHandle file, uint32_t timeScale, MP4Duration sampleDuration, uint16_t width,
                            uint16_t height, uint8_t videoType);
MP4TrackId MP4AddH263VideoTrack(MP4FileHandle file, uint32_t timeScale, MP4Duration sampleDuration, uint16_t width,
                                uint16_t height, uint8_t level, uint8_t profile, uint32_t avgBitrate,
                                uint32_t maxBitrate);
bool MP4SetH263Bitrates(MP4FileHandle file, MP4TrackId track, uint32_t avgBitrate, uint32_t maxBitrate);
// profile, compatibility and level are the three bytes behind the NAL header byte of a sequence
// parameter set. A lengthSizeMinusOne of 3 means each NAL unit stands behind a four-byte length.
MP4TrackId MP4AddH264VideoTrack(MP4FileHandle file, uint32_t timeScale, MP4Duration sampleDuration, uint16_t width,
                                uint16_t height, uint8_t profile, uint8_t compatibility, uint8_t level,
                                uint8_t lengthSizeMinusOne);
// The avcC record keeps a parameter set behind a 16-bit length and without a start code, which
// bounds it at 65535 bytes.
bool MP4AddH264SequenceParameterSet(MP4FileHandle file, MP4TrackId track, const uint8_t* nal, uint16_t length);
bool MP4AddH264PictureParameterSet(MP4FileHandle file, MP4TrackId track, const uint8_t* nal, uint16_t length);
MP4TrackId MP4AddAudioTrack(MP4FileHandle file, uint32_t timeScale, MP4Duration sampleDuration, uint8_t audioType);
// modeSet is a bit mask with one bit per codec mode. An AMR frame lasts 20 ms, so at a time scale
// of 8000 ten frames per sample make 1600 units.
MP4TrackId MP4AddAmrAudioTrack(MP4FileHandle file, uint32_t timeScale, uint16_t modeSet, uint8_t modeChangePeriod,
                               uint8_t framesPerSample, bool isAmrWB);
bool MP4SetAmrModeSet(MP4FileHandle file, MP4TrackId track, uint16_t modeSet);
// config holds the codec's own setup bytes, for AAC the AudioSpecificConfig.
bool MP4SetTrackESConfiguration(MP4FileHandle file, MP4TrackId track, const uint8_t* config, uint32_t length);
bool MP4DeleteTrack(MP4FileHandle file, MP4TrackId track);
// duration counts in the timeScale given, the result in the track's own: 500 at 1000 becomes 45000
// in a track of 90000.
MP4Duration MP4ConvertToTrackDuration(MP4FileHandle file, MP4TrackId track, uint64_t duration, uint32_t timeScale);
bool MP4WriteSample(MP4FileHandle file, MP4TrackId track, const uint8_t* bytes, uint32_t length, MP4Duration duration,
                    MP4Duration renderingOffset, bool isSync);

// readers
uint32_t MP4GetNumberOfTracks(MP4FileHandle file);
// index is a position among the tracks, the result is the id the other calls take. The two need
// not run alike.
MP4TrackId MP4FindTrackId(MP4FileHandle file, uint32_t index);
std::string MP4GetTrackType(MP4FileHandle file, MP4TrackId track);
uint32_t MP4GetTrackNumberOfSamples(MP4FileHandle file, MP4TrackId track);
uint32_t MP4GetTrackMaxSampleSize(MP4FileHandle file, MP4TrackId track);
uint32_t MP4GetSampleSize(MP4FileHandle file, MP4TrackId track, MP4SampleId sample);
MP4Duration MP4GetSampleDuration(MP4FileHandle file, MP4TrackId track, MP4SampleId sample);
MP4Timestamp MP4GetSampleTime(MP4FileHandle file, MP4TrackId track, MP4SampleId sample);
// The pointers default to null for values the caller does not want.
bool MP4ReadSample(MP4FileHandle file, MP4TrackId track, MP4SampleId sample, std::vector<uint8_t>& bytes,
                   MP4Timestamp* startTime = nullptr, MP4Duration* duration = nullptr,
                   MP4Duration* renderingOffset = nullptr, bool* isSync = nullptr);
uint32_t MP4GetTrackTimeScale(MP4FileHandle file, MP4TrackId track);
uint8_t MP4GetTrackEsdsObjectTypeId(MP4FileHandle file, MP4TrackId track);
uint8_t MP4GetTrackAudioMpeg4Type(MP4FileHandle file, MP4TrackId track);
std::string MP4GetTrackMediaDataName(MP4FileHandle file, MP4TrackId track);
// The bool tells a failed call from a configuration that is empty.
bool MP4GetTrackESConfiguration(MP4FileHandle file, MP4TrackId track, std::vector<uint8_t>& config);
bool MP4GetTrackH264SeqPictHeaders(MP4FileHandle file, MP4TrackId track, std::vector<std::vector<uint8_t>>& sps,
                                   std::vector<std::vector<uint8_t>>& pps);
bool MP4GetTrackH264LengthSize(MP4FileHandle file, MP4TrackId track, uint32_t* lengthSize);
uint16_t MP4GetTrackVideoWidth(MP4FileHandle file, MP4TrackId track);
uint16_t MP4GetTrackVideoHeight(MP4FileHandle file, MP4TrackId track);
MP4Duration MP4GetTrackFixedSampleDuration(MP4FileHandle file, MP4TrackId track);
int MP4GetTrackAudioChannels(MP4FileHandle file, MP4TrackId track);

// hint tracks
MP4TrackId MP4AddHintTrack(MP4FileHandle file, MP4TrackId refTrack);
// payloadNumber: in 255 asks for a dynamic number (96 upward within the file); out the number used.
bool MP4SetHintTrackRtpPayload(MP4FileHandle file, MP4TrackId hintTrack, const char* payloadName,
                               uint8_t* payloadNumber, uint16_t maxPayloadSize, const char* encodingParams = nullptr);
bool MP4AppendHintTrackSdp(MP4FileHandle file, MP4TrackId hintTrack, const char* text);
std::string MP4GetHintTrackSdp(MP4FileHandle file, MP4TrackId hintTrack);
// The media track a hint track describes (the invalid id when none).
MP4TrackId MP4GetHintTrackReference(MP4FileHandle file, MP4TrackId hintTrack);
// A hint is built in steps: this call begins it, MP4AddRtpPacket adds a packet, the data calls
// fill it, and MP4WriteRtpHint stores the whole as one sample.
bool MP4AddRtpHint(MP4FileHandle file, MP4TrackId hintTrack, bool isBFrame = false, uint32_t timestampOffset = 0);
bool MP4AddRtpPacket(MP4FileHandle file, MP4TrackId hintTrack, bool setMbit);
bool MP4AddRtpImmediateData(MP4FileHandle file, MP4TrackId hintTrack, const uint8_t* bytes, uint32_t length);
// Names a range of a media sample rather than carrying the bytes, so the payload is not stored
// twice.
bool MP4AddRtpSampleData(MP4FileHandle file, MP4TrackId hintTrack, MP4SampleId sample, uint32_t offset,
                         uint32_t length);
bool MP4AddRtpESConfigurationPacket(MP4FileHandle file, MP4TrackId hintTrack);
bool MP4WriteRtpHint(MP4FileHandle file, MP4TrackId hintTrack, MP4Duration duration, bool isSync = true);

// Three bytes become six characters here and four in MP4BinaryToBase64.
std::string MP4BinaryToBase16(const uint8_t* data, size_t length);
std::string MP4BinaryToBase64(const uint8_t* data, size_t length);
