#pragma once
#include "liveencoder/lib/rtp/AudioRtpPayloadInfo.h"

class CAudioProfile;

// The RTP payload rows of the AAC, AMR and MPEG audio encodings; false (info untouched) for
// any other. AAC as LATM counts the PayloadLengthInfo of its largest frame (768 bytes per
// channel) in the fit and spans packets with a longer element; AAC-hbr fragments each carry the
// AU header of the whole frame.
bool GetEncoderAudioRtpPayloadInfo(const CAudioProfile& profile, AudioRtpPayloadInfo& info);

// The payload information of the profile's encoder and encoding, G.711 included; false (info
// untouched) for a combination without one.
bool GetAudioRtpPayloadInfo(const CAudioProfile& profile, AudioRtpPayloadInfo& info);
