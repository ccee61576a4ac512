#pragma once
// In: as CVideoEncoderNode (Kelbo Q40).
// Out: as CVideoEncoderNode.
#include "encoding/nodes/CVideoEncoderNode.h"

// "enc13" / "videoencoder13": the Kelbo Q40 codec, fed 4:4:4 pictures made from the frames.
class CVideo0x13Encoder : public CVideoEncoderNode {
public:
    CVideo0x13Encoder() : CVideoEncoderNode(Codec::KelboQ40) {}
    ~CVideo0x13Encoder() override { StopWorker(); }
    const char* GetName() override { return "Video 0x13 encoder"; }
};
