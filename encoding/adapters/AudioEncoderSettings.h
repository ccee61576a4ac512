#pragma once

// Settings of the audio encoder node; also the payload of MSG_SETUP_ENC21.
struct AudioEncoderSettings {
    int channels = 1;
    int sampleRate = 8000;
    int kbps = 0;  // 0: the codec's default for the rate
};
