#include "liveencoder/RegisterLiveEncoderNodes.h"

void RegisterLiveEncoderNodes() {}
