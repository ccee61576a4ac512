#pragma once

// Media format codes carried in the format word of CMediaPacket.
inline constexpr int MEDIA_FORMAT_VIDEO_BIT = 0x1000;
inline constexpr int MEDIA_FORMAT_AUDIO_BIT = 0x2000;

inline constexpr int MEDIA_FORMAT_YUV420P = 0x1001;
inline constexpr int MEDIA_FORMAT_RGB24 = 0x1002;
inline constexpr int MEDIA_FORMAT_RGB24_ALT = 0x1003;
inline constexpr int MEDIA_FORMAT_THEORA = 0x1004;
inline constexpr int MEDIA_FORMAT_H264 = 0x1005;
inline constexpr int MEDIA_FORMAT_KBOR_Q30 = 0x1006;
inline constexpr int MEDIA_FORMAT_KBOR_Q40 = 0x1007;
inline constexpr int MEDIA_FORMAT_VORBIS = 0x2001;

inline constexpr int MEDIA_FORMAT_PCM_MONO_8000 = 0x2010;
inline constexpr int MEDIA_FORMAT_PCM_MONO_11025 = 0x2011;
inline constexpr int MEDIA_FORMAT_PCM_MONO_16000 = 0x2012;
inline constexpr int MEDIA_FORMAT_PCM_MONO_22050 = 0x2013;
inline constexpr int MEDIA_FORMAT_PCM_MONO_32000 = 0x2014;
inline constexpr int MEDIA_FORMAT_PCM_MONO_44100 = 0x2015;
inline constexpr int MEDIA_FORMAT_PCM_MONO_48000 = 0x2016;
inline constexpr int MEDIA_FORMAT_PCM_STEREO_8000 = 0x2017;
inline constexpr int MEDIA_FORMAT_PCM_STEREO_11025 = 0x2018;
inline constexpr int MEDIA_FORMAT_PCM_STEREO_16000 = 0x2019;
inline constexpr int MEDIA_FORMAT_PCM_STEREO_22050 = 0x201A;
inline constexpr int MEDIA_FORMAT_PCM_STEREO_32000 = 0x201B;
inline constexpr int MEDIA_FORMAT_PCM_STEREO_44100 = 0x201C;
inline constexpr int MEDIA_FORMAT_PCM_STEREO_48000 = 0x201D;

// The PCM code for (rate, channels), or 0 for a pair outside the table.
int AudioFormatFromRate(int rate, int channels);
// The inverse for the fourteen PCM codes; any other code reads as 8000 Hz mono.
void RateFromAudioFormat(int format, int* rate, int* channels);
// The rates of the table, for a person: "8000, 11025, ... or 48000".
const char* PcmRatesText();
