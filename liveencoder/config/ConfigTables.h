/*
 * Declares the process-wide index cells through which code reaches configuration values, and the
 * accessor functions for the default row tables behind them. Each cell is a plain mutable integer,
 * so a read gives the row's position only after a set of that kind has been prepared. Read a cell
 * where it is used; a copy taken during static initialisation can hold a value from before that.
 * The cells are not constants, so they cannot serve as case labels.
 */
#pragma once
#include "liveencoder/config/ConfigVariable.h"

#include <cstdint>
#include <vector>

// The index cells of the configuration tables: code names a variable by its cell, for example
// stream.GetIntegerValue(StreamVar::videoDestPort). A cell holds the row's position once a set
// of its kind has been prepared (all sets of a kind share the cell).

namespace MainVar {
// Some names here, such as debug, audioChannels and audioSampleRate, also exist in AudioVar as
// separate cells. Keep the namespace qualifier, because a cell of one kind used on a set of
// another kind picks an unrelated row.
extern uint32_t isRealTime, useRealTimeScheduler, duration, durationUnits, file0, file1, file2, file3, file4, file5,
    file6, file7, streamDir, profileDir, debug, logLevel, signalHalt, signalRestartRecording, audioEnable,
    audioSourceType, audioDevice, audioMixer, audioInput, audioSourceTrack, audioChannels, audioSampleRate,
    audioOssUseSmallFrags, audioOssFragments, audioOssFragSize, videoEnable, videoSourceType, videoDevice, videoInput,
    videoSignal, videoTuner, videoChannelListIndex, videoChannelIndex, videoSourceTrack, videoPreview,
    videoPreviewStream, videoRawWidth, videoRawHeight, videoBrightness, videoHue, videoColor, videoContrast,
    videoTimestampCache, videoCaptureBuffersCount, videoFilter, textEnable, textSource, textSourceFile, recordEnable,
    recordRawInMp4, recordRawMp4Audio, recordRawMp4Video, recordRawMp4File, recordMp4HintTracks, recordMp4Overwrite,
    recordMp4Optimize, recordMp4FileStatus, recordMp4VideoTimescaleUsesAudio, rtpPayloadSize, rtpMulticastTtl,
    rtpDisableTimestampOffset, rtpUseSingleSourceMulticast, rtpNoBRR0, rawEnable, rawAudioFile, rawAudioUseFifo,
    rawVideoFile, rawVideoUseFifo;
}

namespace AudioVar {
// audioBitRateBps is in bits per second, while videoBitRate in VideoVar is in kbit/s.
extern uint32_t name, audioChannels, audioSampleRate, audioBitRateBps, audioEncoding, audioEncoder,
    rtpUseMp3RtpPayload14, rtpMaxFramesPerPacket, rtpRFC3016, debug;
}

// The video profile rows, then the x264, ffmpeg and H.261 groups.
namespace VideoVar {
// These 17 cells match the 17 rows of VideoProfileConfigTable; the encoder groups below have
// tables of their own.
extern uint32_t name, videoEncoder, videoEncoding, videoWidth, videoHeight, videoFrameRate, videoKeyFrameInterval,
    videoCropAspectRatio, videoBitRate, videoForceProfileId, videoProfileId, videoTimebits, videoFilter,
    videoMpeg4ParWidth, videoMpeg4ParHeight, videoUseBFrames, videoBFrameNum;
extern uint32_t x264ForceBaseline, x264UseCabac, x264MaxReference, x264UseCbr, x264BitRateTolerance, x264UseVbv,
    x264VbvBitRateMult, x264VbvBufferSizeMult, x264Threads, x264SarWidth, x264SarHeight;
extern uint32_t FfmpegUseStrictStdCompliance;
extern uint32_t videoH261Quality, videoH261QualityAdjFrames;
}  // namespace VideoVar

namespace StreamVar {
// The video, audio and text groups repeat the same 14 settings, so code can handle a medium
// generically by choosing the matching cell from each group.
extern uint32_t name, caption, streamDescription, videoEnabled, audioEnabled, textEnabled, videoProfile, audioProfile,
    textProfile, transmitEnabled, sdpFile, videoAddrFixed, videoDestAddress, videoDestPort, videoRtcpDestAddress,
    videoRtcpDestPort, videoUseSRTP, videoSRtpEncAlgorithm, videoSRtpAuthAlgorithm, videoSRTPFixedKeys, videoSRTPKey,
    videoSRTPSalt, videoSrtpRtpEnc, videoSrtpRtpAuth, videoSrtpRtcpEnc, audioAddrFixed, audioDestAddress, audioDestPort,
    audioRtcpDestAddress, audioRtcpDestPort, audioUseSRTP, audioSRtpEncAlgorithm, audioSRtpAuthAlgorithm,
    audioSRTPFixedKeys, audioSRTPKey, audioSRTPSalt, audioSrtpRtpEnc, audioSrtpRtpAuth, audioSrtpRtcpEnc, textAddrFixed,
    textDestAddress, textDestPort, textRtcpDestAddress, textRtcpDestPort, textUseSRTP, textSRtpEncAlgorithm,
    textSRtpAuthAlgorithm, textSRTPFixedKeys, textSRTPKey, textSRTPSalt, textSrtpRtpEnc, textSrtpRtpAuth,
    textSrtpRtcpEnc, recordEnabled, recordFile, externalSourceAddress;
}

// The seven tables, rows at their defaults.
const std::vector<ConfigVariable>& MainConfigTable();          // 72 rows
const std::vector<ConfigVariable>& AudioProfileConfigTable();  // 10 rows
const std::vector<ConfigVariable>& VideoProfileConfigTable();  // 17 rows
// The 11 x264 cells in VideoVar belong to these rows, so a new row here needs a new cell there.
const std::vector<ConfigVariable>& X264ConfigTable();          // 11 rows
const std::vector<ConfigVariable>& FfmpegConfigTable();        // 1 row
const std::vector<ConfigVariable>& H261ConfigTable();          // 2 rows
const std::vector<ConfigVariable>& StreamConfigTable();        // 56 rows
