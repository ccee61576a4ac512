#pragma once
// In: produced by the subclass (for the bridge: the graph node's raw pictures and audio)
// Out: CMediaFrame to up to 8 sinks (ForwardFrame)
#include "liveencoder/media/CMediaFeeder.h"
#include "liveencoder/media/CMediaNode.h"

// A media node that is also a feeder.
class CMediaSource : public CMediaNode, public CMediaFeeder {
public:
    CMediaSource() = default;
    const char* GetTypeName() const override { return "CMediaSource"; }

    virtual bool IsDone() = 0;
    virtual double GetProgress() = 0;
};
