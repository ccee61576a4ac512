#pragma once

// Settings of the video encoder nodes enc12, enc13 and enc15 (also the payload of their
// settings messages).
struct VideoEncoderSettings {
    int width = 176;
    int height = 144;
    int kbps = 20;
    double frameRate = 10.0;
    int keyFrameInterval = 45;
};
