/*
 * Supplies the default rows of each kind of configuration set and the global cells through which
 * code addresses them. A row carries the address of its cell; when a set appends a table, it
 * copies the rows and writes each row's position into that cell, and getters are then called with
 * the cell as index. Cells belong to the kind of set, not to one set, so sets of a kind must
 * append the same tables in the same order. Until a first append the cells are all zero and do not
 * tell rows apart.
 */
#include "liveencoder/config/ConfigTables.h"

namespace MainVar {
// The order of these declarations means nothing; the numbers come from the order of the table.
// After the append, duration is 2 and videoRawWidth is 40. Creating another main set writes the
// same numbers again.
uint32_t isRealTime, useRealTimeScheduler, duration, durationUnits, file0, file1, file2, file3, file4, file5, file6,
    file7, streamDir, profileDir, debug, logLevel, signalHalt, signalRestartRecording, audioEnable, audioSourceType,
    audioDevice, audioMixer, audioInput, audioSourceTrack, audioChannels, audioSampleRate, audioOssUseSmallFrags,
    audioOssFragments, audioOssFragSize, videoEnable, videoSourceType, videoDevice, videoInput, videoSignal, videoTuner,
    videoChannelListIndex, videoChannelIndex, videoSourceTrack, videoPreview, videoPreviewStream, videoRawWidth,
    videoRawHeight, videoBrightness, videoHue, videoColor, videoContrast, videoTimestampCache, videoCaptureBuffersCount,
    videoFilter, textEnable, textSource, textSourceFile, recordEnable, recordRawInMp4, recordRawMp4Audio,
    recordRawMp4Video, recordRawMp4File, recordMp4HintTracks, recordMp4Overwrite, recordMp4Optimize,
    recordMp4FileStatus, recordMp4VideoTimescaleUsesAudio, rtpPayloadSize, rtpMulticastTtl, rtpDisableTimestampOffset,
    rtpUseSingleSourceMulticast, rtpNoBRR0, rawEnable, rawAudioFile, rawAudioUseFifo, rawVideoFile, rawVideoUseFifo;
}

namespace AudioVar {
// Some names, such as debug and audioChannels, exist in MainVar too but are separate cells:
// audioChannels is row 24 of the main set and row 1 here. Used on the main set, this cell would
// hit useRealTimeScheduler, a bool, and the integer getter would throw.
uint32_t name, audioChannels, audioSampleRate, audioBitRateBps, audioEncoding, audioEncoder, rtpUseMp3RtpPayload14,
    rtpMaxFramesPerPacket, rtpRFC3016, debug;
}

namespace VideoVar {
// The type check does not catch every mix-up of namespaces: videoFilter is row 12 here, and row 12
// of the main set is streamDir, also a string, so the wrong cell would quietly return the wrong
// text.
uint32_t name, videoEncoder, videoEncoding, videoWidth, videoHeight, videoFrameRate, videoKeyFrameInterval,
    videoCropAspectRatio, videoBitRate, videoForceProfileId, videoProfileId, videoTimebits, videoFilter,
    videoMpeg4ParWidth, videoMpeg4ParHeight, videoUseBFrames, videoBFrameNum;
// These cells are numbered after the 17 profile rows, because CVideoProfile appends this table
// second: x264ForceBaseline is 17 and x264SarHeight 27. Adding a row to the profile table shifts
// them all, which is harmless as long as code uses the cells and not literal numbers.
uint32_t x264ForceBaseline, x264UseCabac, x264MaxReference, x264UseCbr, x264BitRateTolerance, x264UseVbv,
    x264VbvBitRateMult, x264VbvBufferSizeMult, x264Threads, x264SarWidth, x264SarHeight;
// Row 28 of a video profile.
uint32_t FfmpegUseStrictStdCompliance;
// Rows 29 and 30, the last of a video profile.
uint32_t videoH261Quality, videoH261QualityAdjFrames;
}  // namespace VideoVar

namespace StreamVar {
// The three media have parallel groups of cells; PrepareSrtpKeys picks the use, fixed, key and
// salt cells of each, so a new medium needs its own set of them there as well.
uint32_t name, caption, streamDescription, videoEnabled, audioEnabled, textEnabled, videoProfile, audioProfile,
    textProfile, transmitEnabled, sdpFile, videoAddrFixed, videoDestAddress, videoDestPort, videoRtcpDestAddress,
    videoRtcpDestPort, videoUseSRTP, videoSRtpEncAlgorithm, videoSRtpAuthAlgorithm, videoSRTPFixedKeys, videoSRTPKey,
    videoSRTPSalt, videoSrtpRtpEnc, videoSrtpRtpAuth, videoSrtpRtcpEnc, audioAddrFixed, audioDestAddress, audioDestPort,
    audioRtcpDestAddress, audioRtcpDestPort, audioUseSRTP, audioSRtpEncAlgorithm, audioSRtpAuthAlgorithm,
    audioSRTPFixedKeys, audioSRTPKey, audioSRTPSalt, audioSrtpRtpEnc, audioSrtpRtpAuth, audioSrtpRtcpEnc, textAddrFixed,
    textDestAddress, textDestPort, textRtcpDestAddress, textRtcpDestPort, textUseSRTP, textSRtpEncAlgorithm,
    textSRtpAuthAlgorithm, textSRTPFixedKeys, textSRTPKey, textSRTPSalt, textSrtpRtpEnc, textSrtpRtpAuth,
    textSrtpRtcpEnc, recordEnabled, recordFile, externalSourceAddress;
}

namespace {

// Fills what the four row types have in common and leaves the values to the typed helpers below.
// The row keeps the cell's address, so a cell must live as long as any table or set that refers to
// it; the globals above do.
ConfigVariable Row(uint32_t* cell, const char* name, uint32_t type, const char* help) {
    ConfigVariable row;
    row.indexCell = cell;
    row.name = name;
    row.type = type;
    row.help = help;
    return row;
}

// The type tag and the value member filled here must agree, since getters check the tag before
// they read. Copying the default into value makes a new row start at its default.
ConfigVariable Int(uint32_t* cell, const char* name, int32_t value, const char* help = nullptr) {
    ConfigVariable row = Row(cell, name, CONFIG_TYPE_INTEGER, help);
    row.defaultValue.integerValue = value;
    row.value = row.defaultValue;
    return row;
}

// A separate helper rather than an overload of Int, so the row's type is stated in the table and
// does not depend on how a literal converts.
ConfigVariable Bool(uint32_t* cell, const char* name, bool value, const char* help = nullptr) {
    ConfigVariable row = Row(cell, name, CONFIG_TYPE_BOOL, help);
    row.defaultValue.boolValue = value;
    row.value = row.defaultValue;
    return row;
}

// A null value is the null text.
ConfigVariable Str(uint32_t* cell, const char* name, const char* value, const char* help = nullptr) {
    // The tag is set even when no text is given, so a null row still passes the string type check
    // and its getter returns null instead of throwing.
    ConfigVariable row = Row(cell, name, CONFIG_TYPE_STRING, help);
    // Assigned only when there is a text: a std::string cannot take a null pointer, and skipping
    // the assignment is what leaves the null text in place.
    if (value) row.defaultValue.stringValue = value;
    row.value = row.defaultValue;
    return row;
}

// The value is held in single precision, so code that compares it with a double constant needs a
// margin, as CVideoProfile::UpdateSizes has for the crop ratio.
ConfigVariable Flt(uint32_t* cell, const char* name, float value, const char* help = nullptr) {
    ConfigVariable row = Row(cell, name, CONFIG_TYPE_FLOAT, help);
    row.defaultValue.floatValue = value;
    row.value = row.defaultValue;
    return row;
}

// Marks a string that has no default. Readers must expect null from GetStringValue or go through
// TextValue; for sdpFile, recordFile and caption, CMediaStream::ReadConfig takes null as the sign
// to derive a value.
constexpr const char* kNone = nullptr;
// Unconfigured flows never send off the machine: loopback for video and audio, and a
// multicast group for text.
constexpr const char* kDefaultUnicastAddress = "127.0.0.1";
// From the administratively scoped multicast range; a receiver has to join the group to get the
// text.
constexpr const char* kDefaultMulticastAddress = "239.0.0.4";

}  // namespace

// The table is built on the first call, which C++ makes thread-safe, and lives until the program
// ends. Sets copy its rows, so changing a value in a set never alters these defaults. The using
// directive stays inside the function because several namespaces declare the same names, which
// would be ambiguous at file scope.
const std::vector<ConfigVariable>& MainConfigTable() {
    using namespace MainVar;
    // Position gives a row its index, while files refer to rows by name. Reordering therefore
    // keeps old files readable, but renaming a row turns its old lines into unrecognised ones.
    // Names must be unique without regard to case, since FindConfigVariable stops at the first
    // match. CMainConfig reads videoRawWidth and videoRawHeight right after the append, so both
    // have to stay integer rows of this table.
    static const std::vector<ConfigVariable> table = {
        Bool(&isRealTime, "isRealTime", true),
        Bool(&useRealTimeScheduler, "useRealTimeScheduler", true),
        Int(&duration, "duration", 1),
        Int(&durationUnits, "durationUnits", 60),
        Str(&file0, "file0", ""),
        Str(&file1, "file1", ""),
        Str(&file2, "file2", ""),
        Str(&file3, "file3", ""),
        Str(&file4, "file4", ""),
        Str(&file5, "file5", ""),
        Str(&file6, "file6", ""),
        Str(&file7, "file7", ""),
        Str(&streamDir, "streamDir", kNone, "Location of Stream Profiles"),
        Str(&profileDir, "profileDir", kNone, "Location of Audio/Video Profiles"),
        Bool(&debug, "debug", false),
        Int(&logLevel, "logLevel", 0),
        Str(&signalHalt, "signalHalt", "sighup"),
        Str(&signalRestartRecording, "signalRestartRecording", "usr1"),
        Bool(&audioEnable, "audioEnable", true),
        Str(&audioSourceType, "audioSourceType", "OSS"),
        Str(&audioDevice, "audioDevice", "/dev/dsp"),
        Str(&audioMixer, "audioMixer", "/dev/mixer"),
        Str(&audioInput, "audioInput", "mix"),
        Int(&audioSourceTrack, "audioSourceTrack", 0),
        Int(&audioChannels, "audioChannels", 2),
        Int(&audioSampleRate, "audioSampleRate", 44100),
        Bool(&audioOssUseSmallFrags, "audioOssUseSmallFrags", true),
        Int(&audioOssFragments, "audioOssFragments", 128),
        Int(&audioOssFragSize, "audioOssFragSize", 8),
        Bool(&videoEnable, "videoEnable", true, "Enable Video"),
        Str(&videoSourceType, "videoSourceType", "V4L"),
        Str(&videoDevice, "videoDevice", "/dev/video0"),
        Int(&videoInput, "videoInput", 1),
        Int(&videoSignal, "videoSignal", 1),
        Int(&videoTuner, "videoTuner", -1),
        Int(&videoChannelListIndex, "videoChannelListIndex", 0),
        Int(&videoChannelIndex, "videoChannelIndex", 1),
        Int(&videoSourceTrack, "videoSourceTrack", 0),
        Bool(&videoPreview, "videoPreview", false),
        Str(&videoPreviewStream, "videoPreviewStream", kNone),
        Int(&videoRawWidth, "videoRawWidth", 320),
        Int(&videoRawHeight, "videoRawHeight", 240),
        Int(&videoBrightness, "videoBrightness", 50),
        Int(&videoHue, "videoHue", 50),
        Int(&videoColor, "videoColor", 50),
        Int(&videoContrast, "videoContrast", 50),
        Bool(&videoTimestampCache, "videoTimestampCache", true),
        Int(&videoCaptureBuffersCount, "videoCaptureBuffersCount", 16),
        Str(&videoFilter, "videoFilter", "none"),
        Bool(&textEnable, "textEnable", false),
        Str(&textSource, "textSource", "dialog"),
        Str(&textSourceFile, "textSourceFile", kNone),
        Bool(&recordEnable, "recordEnable", true),
        Bool(&recordRawInMp4, "recordRawInMp4", false),
        Bool(&recordRawMp4Audio, "recordRawMp4Audio", true),
        Bool(&recordRawMp4Video, "recordRawMp4Video", true),
        Str(&recordRawMp4File, "recordRawMp4File", "raw.mp4"),
        Bool(&recordMp4HintTracks, "recordMp4HintTracks", true),
        Bool(&recordMp4Overwrite, "recordMp4Overwrite", true),
        Bool(&recordMp4Optimize, "recordMp4Optimize", false),
        Int(&recordMp4FileStatus, "recordMp4FileStatus", 1),
        Bool(&recordMp4VideoTimescaleUsesAudio, "recordMp4VideoTimescaleUsesAudio", true,
             "Set video timescale to same as audio for local playback using quicktime"),
        Int(&rtpPayloadSize, "rtpPayloadSize", 1460),
        Int(&rtpMulticastTtl, "rtpMulticastTtl", 15),
        Bool(&rtpDisableTimestampOffset, "rtpDisableTimestampOffset", true),
        Bool(&rtpUseSingleSourceMulticast, "rtpUseSingleSourceMulticast", false),
        Bool(&rtpNoBRR0, "rtpNoBRR0", false),
        Bool(&rawEnable, "rawEnable", false),
        Str(&rawAudioFile, "rawAudioFile", "capture.pcm"),
        Bool(&rawAudioUseFifo, "rawAudioUseFifo", false),
        Str(&rawVideoFile, "rawVideoFile", "capture.yuv"),
        Bool(&rawVideoUseFifo, "rawVideoUseFifo", false),
    };
    return table;
}

// Only addresses of cells are stored here, never their contents, so the table can be built before
// any cell has been numbered.
const std::vector<ConfigVariable>& AudioProfileConfigTable() {
    using namespace AudioVar;
    // The name row has no default, unlike the encoding and encoder, so a profile that was never
    // given a name returns null for it.
    static const std::vector<ConfigVariable> table = {
        Str(&name, "name", kNone),
        Int(&audioChannels, "audioChannels", 2),
        Int(&audioSampleRate, "audioSampleRate", 44100),
        Int(&audioBitRateBps, "audioBitRateBps", 128000),
        Str(&audioEncoding, "audioEncoding", "AAC"),
        Str(&audioEncoder, "audioEncoder", "faac"),
        Bool(&rtpUseMp3RtpPayload14, "rtpUseMp3RtpPayload14", false),
        Int(&rtpMaxFramesPerPacket, "rtpMaxFramesPerPacket", 0),
        Bool(&rtpRFC3016, "rtpRFC3016", false),
        Bool(&debug, "debug", false),
    };
    return table;
}

// The first of the four tables CVideoProfile appends, so its positions are also the final indexes.
const std::vector<ConfigVariable>& VideoProfileConfigTable() {
    using namespace VideoVar;
    // The defaults describe a 176 x 144 picture: 25344 luma bytes, 6336 per chroma plane, 38016 in
    // all. The 4:3 crop ratio leaves the height as configured. videoBitRate counts thousands of
    // bits per second, so 20 means 20000. videoProfileId takes effect only with
    // videoForceProfileId on; otherwise the level is computed, which for these defaults also gives
    // 8.
    static const std::vector<ConfigVariable> table = {
        Str(&name, "name", kNone),
        Str(&videoEncoder, "videoEncoder", "ffmpeg"),
        Str(&videoEncoding, "videoEncoding", "MPEG4"),
        Int(&videoWidth, "videoWidth", 176),
        Int(&videoHeight, "videoHeight", 144),
        Flt(&videoFrameRate, "videoFrameRate", 10.0f),
        Flt(&videoKeyFrameInterval, "videoKeyFrameInterval", 6.0f),
        Flt(&videoCropAspectRatio, "videoCropAspectRatio", 4.0f / 3.0f),
        Int(&videoBitRate, "videoBitRate", 20),
        Bool(&videoForceProfileId, "videoForceProfileId", false),
        Int(&videoProfileId, "videoProfileId", 8),
        Int(&videoTimebits, "videoTimebits", 0),
        Str(&videoFilter, "videoFilter", "none"),
        Int(&videoMpeg4ParWidth, "videoMpeg4ParWidth", 0),
        Int(&videoMpeg4ParHeight, "videoMpeg4ParHeight", 0),
        Bool(&videoUseBFrames, "videoUseBFrames", false),
        Int(&videoBFrameNum, "videoBFrameNum", 2),
    };
    return table;
}

// Rows appended to each video profile whatever its videoEncoder says, so these settings can be
// read and kept even when another encoder is chosen.
const std::vector<ConfigVariable>& X264ConfigTable() {
    using namespace VideoVar;
    // The two multipliers and the tolerance are float rows and must be read with GetFloatValue;
    // the integer getter throws on them.
    static const std::vector<ConfigVariable> table = {
        Bool(&x264ForceBaseline, "x264ForceBaseline", false),
        Bool(&x264UseCabac, "x264UseCabac", false),
        Int(&x264MaxReference, "x264MaxReference", 2),
        Bool(&x264UseCbr, "x264UseCbr", true),
        Flt(&x264BitRateTolerance, "x264BitRateTolerance", 1.0f),
        Bool(&x264UseVbv, "x264UseVbv", false),
        Flt(&x264VbvBitRateMult, "x264VbvBitRateMult", 1.0f),
        Flt(&x264VbvBufferSizeMult, "x264VbvBufferSizeMult", 10.0f),
        Int(&x264Threads, "x264Threads", 1),
        Int(&x264SarWidth, "x264SarWidth", 0),
        Int(&x264SarHeight, "x264SarHeight", 0),
    };
    return table;
}

const std::vector<ConfigVariable>& FfmpegConfigTable() {
    // The cell is written with its namespace, as one row needs no using directive.
    static const std::vector<ConfigVariable> table = {
        Bool(&VideoVar::FfmpegUseStrictStdCompliance, "FfmpegUseStrictStdCompliance", false),
    };
    return table;
}

// Appended last, so rows added at the end of this table leave the numbers of the other video rows
// unchanged.
const std::vector<ConfigVariable>& H261ConfigTable() {
    using namespace VideoVar;
    static const std::vector<ConfigVariable> table = {
        Int(&videoH261Quality, "videoH261Quality", 10),
        Int(&videoH261QualityAdjFrames, "videoH261QualityAdjFrames", 8),
    };
    return table;
}

// The rows of one stream. CMediaStreamList appends them as soon as it creates an entry, before
// ReadConfig uses the cells.
const std::vector<ConfigVariable>& StreamConfigTable() {
    using namespace StreamVar;
    // The profile rows start with the same name that ReadConfig falls back to, so a list without a
    // "default" entry fails a stream that names no other. Text starts disabled, so a missing text
    // profile list does no harm until it is enabled. The ports step by two, which leaves the odd
    // port after each free for RTCP, as is customary with RTP. With SRTP switched on and the
    // fixed-keys row left off, PrepareSrtpKeys generates the key and salt and ignores the key
    // rows.
    static const std::vector<ConfigVariable> table = {
        Str(&name, "name", kNone),
        Str(&caption, "caption", kNone),
        Str(&streamDescription, "streamDescription", kNone),
        Bool(&videoEnabled, "videoEnabled", true),
        Bool(&audioEnabled, "audioEnabled", true),
        Bool(&textEnabled, "textEnabled", false),
        Str(&videoProfile, "videoProfile", "default"),
        Str(&audioProfile, "audioProfile", "default"),
        Str(&textProfile, "textProfile", "default"),
        Bool(&transmitEnabled, "transmitEnabled", true),
        Str(&sdpFile, "sdpFile", kNone),
        Bool(&videoAddrFixed, "videoAddrFixed", false),
        Str(&videoDestAddress, "videoDestAddress", kDefaultUnicastAddress),
        Int(&videoDestPort, "videoDestPort", 20000),
        Str(&videoRtcpDestAddress, "videoRtcpDestAddress", kNone),
        Int(&videoRtcpDestPort, "videoRtcpDestPort", 0),
        Bool(&videoUseSRTP, "videoUseSRTP", false),
        Int(&videoSRtpEncAlgorithm, "videoSRtpEncAlgorithm", 0),
        Int(&videoSRtpAuthAlgorithm, "videoSRtpAuthAlgorithm", 0),
        Bool(&videoSRTPFixedKeys, "videoSRTPFixedKeys", false),
        Str(&videoSRTPKey, "videoSRTPKey", kNone),
        Str(&videoSRTPSalt, "videoSRTPSalt", kNone),
        Bool(&videoSrtpRtpEnc, "videoSrtpRtpEnc", true),
        Bool(&videoSrtpRtpAuth, "videoSrtpRtpAuth", true),
        Bool(&videoSrtpRtcpEnc, "videoSrtpRtcpEnc", true),
        Bool(&audioAddrFixed, "audioAddrFixed", false),
        Str(&audioDestAddress, "audioDestAddress", kDefaultUnicastAddress),
        Int(&audioDestPort, "audioDestPort", 20002),
        Str(&audioRtcpDestAddress, "audioRtcpDestAddress", kNone),
        Int(&audioRtcpDestPort, "audioRtcpDestPort", 0),
        Bool(&audioUseSRTP, "audioUseSRTP", false),
        Int(&audioSRtpEncAlgorithm, "audioSRtpEncAlgorithm", 0),
        Int(&audioSRtpAuthAlgorithm, "audioSRtpAuthAlgorithm", 0),
        Bool(&audioSRTPFixedKeys, "audioSRTPFixedKeys", false),
        Str(&audioSRTPKey, "audioSRTPKey", kNone),
        Str(&audioSRTPSalt, "audioSRTPSalt", kNone),
        Bool(&audioSrtpRtpEnc, "audioSrtpRtpEnc", true),
        Bool(&audioSrtpRtpAuth, "audioSrtpRtpAuth", true),
        Bool(&audioSrtpRtcpEnc, "audioSrtpRtcpEnc", true),
        Bool(&textAddrFixed, "textAddrFixed", false),
        Str(&textDestAddress, "textDestAddress", kDefaultMulticastAddress),
        Int(&textDestPort, "textDestPort", 20004),
        // Named for the text medium: under the audio rows' names a file round trip would move
        // these values into rows 29 and 30.
        Str(&textRtcpDestAddress, "textRtcpDestAddress", kNone),
        Int(&textRtcpDestPort, "textRtcpDestPort", 0),
        Bool(&textUseSRTP, "textUseSRTP", false),
        Int(&textSRtpEncAlgorithm, "textSRtpEncAlgorithm", 0),
        Int(&textSRtpAuthAlgorithm, "textSRtpAuthAlgorithm", 0),
        Bool(&textSRTPFixedKeys, "textSRTPFixedKeys", false),
        Str(&textSRTPKey, "textSRTPKey", kNone),
        Str(&textSRTPSalt, "textSRTPSalt", kNone),
        Bool(&textSrtpRtpEnc, "textSrtpRtpEnc", true),
        Bool(&textSrtpRtpAuth, "textSrtpRtpAuth", true),
        Bool(&textSrtpRtcpEnc, "textSrtpRtcpEnc", true),
        Bool(&recordEnabled, "recordEnabled", false),
        Str(&recordFile, "recordFile", kNone),
        Str(&externalSourceAddress, "externalSourceAddress", kNone),
    };
    return table;
}
