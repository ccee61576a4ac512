#pragma once
// The video profile steps that need the video encoders: the encoder check and the
// configuration header.
class CVideoProfile;

// Takes the header from a temporary encoder of the profile when it makes one; otherwise, for
// an "MPEG4" profile, writes the visual object sequence, visual object and VOL headers.
void GenerateEsConfig(CVideoProfile& profile);

// Registers CheckVideoEncoder and GenerateEsConfig as the profiles' encoder steps.
void RegisterVideoProfileEncoderSteps();
