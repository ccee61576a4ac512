/*
 * Fixes the codec of the shared CVideoEncoderNode to Theora and stops the worker before the
 * derived part is destroyed.
 */
#pragma once
#include "encoding/CVideoEncoderNode.h"

// "enc15" / "videoencoder15".
class CVideo0x15Encoder : public CVideoEncoderNode {
public:
    CVideo0x15Encoder() : CVideoEncoderNode(Codec::Theora) {}
    ~CVideo0x15Encoder() override { StopWorker(); }
    const char* GetName() override { return "Video 0x15 encoder"; }
};
