#include "encoding/RegisterEncodingNodes.h"

#include "engine/CNodeFactory.h"

// enc12, enc13, enc15
void RegisterVideoEncoderNodes() {}
