/*
 * Sets up FFmpeg logging and the video profile encoder steps, then registers one node class under
 * two type words.
 */
#include "liveencoder/node/RegisterLiveEncoderNodes.h"

#include "engine/base/FfmpegLog.h"
#include "engine/control/CNodeFactory.h"
#include "liveencoder/node/C3gpAVEncoder.h"
#include "liveencoder/video/GenerateEsConfig.h"

void RegisterLiveEncoderNodes() {
    InstallFfmpegLog();
    RegisterVideoProfileEncoderSteps();
    CNodeFactory::Register("3gp", &CreateNode<C3gpAVEncoder>);
    CNodeFactory::Register("encoder3gp", &CreateNode<C3gpAVEncoder>);
}
