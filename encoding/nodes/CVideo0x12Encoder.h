#pragma once
// In: as CVideoEncoderNode (Kelbo Q30).
// Out: as CVideoEncoderNode.
#include "encoding/nodes/CVideoEncoderNode.h"

// "enc12" / "videoencoder12": the Kelbo Q30 codec, fed 4:4:4 pictures made from the frames.
class CVideo0x12Encoder : public CVideoEncoderNode {
public:
    CVideo0x12Encoder() : CVideoEncoderNode(Codec::KelboQ30) {}
    ~CVideo0x12Encoder() override { StopWorker(); }
    const char* GetName() override { return "Video 0x12 encoder"; }
};
