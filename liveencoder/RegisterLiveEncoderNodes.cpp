/*
 * Registers the video profile encoder steps and makes the 3gp encoder node available under two
 * factory words.
 */
#include "liveencoder/RegisterLiveEncoderNodes.h"

#include "engine/control/CNodeFactory.h"
#include "liveencoder/C3gpAVEncoder.h"
#include "liveencoder/GenerateEsConfig.h"

void RegisterLiveEncoderNodes() {
    RegisterVideoProfileEncoderSteps();
    CNodeFactory::Register("3gp", &CreateNode<C3gpAVEncoder>);
    CNodeFactory::Register("encoder3gp", &CreateNode<C3gpAVEncoder>);
}
