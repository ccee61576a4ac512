#pragma once
// In: as CVideoEncoderNode (Theora).
// Out: as CVideoEncoderNode.
#include "encoding/nodes/CVideoEncoderNode.h"

// "enc15" / "videoencoder15": Theora in Ogg pages, fed the frames as they come.
class CVideo0x15Encoder : public CVideoEncoderNode {
public:
    CVideo0x15Encoder() : CVideoEncoderNode(Codec::Theora) {}
    ~CVideo0x15Encoder() override { StopWorker(); }
    const char* GetName() override { return "Video 0x15 encoder"; }
};
