#pragma once
// In: MSG_TEXT "init RATE", MSG_SET_FRAME_RATE, MSG_MEDIA.
// Out: MSG_MEDIA: pictures at the set rate, everything else as it came.
#include "engine/core/CGraphNode.h"

// "frconv": puts raw video frames on a fixed time grid. A frame fills the next slot, frames
// before their slot are dropped, a frame is repeated for slots nothing else filled, and a jump
// of more than 3 s starts a new grid.
class CFrameRateConverter : public CGraphNode {
public:
    CFrameRateConverter() = default;
    ~CFrameRateConverter() override;

    int OnMessage(CMessage msg) override;
    const char* GetName() override { return "Framerate Converter"; }

    double Interval() const { return m_interval; }

private:
    int ParseCommand(const char* text);
    int SetRate(double rate);
    void ConvertFrameRate(const CMessage& msg);
    void SendAtSlot(const CMessage& msg, double slotTime);

    double m_lastSlot = -800000.0;
    double m_interval = 0.1;
    double m_nextSlot = -999999.0;
};
