#pragma once
// In: MSG_TEXT "init WIDTH HEIGHT [TOP BOTTOM LEFT RIGHT]", MSG_MEDIA with YUV 4:2:0 pictures.
// Out: MSG_MEDIA with the cropped and scaled pictures.
#include "engine/core/CGraphNode.h"
#include "engine/core/Refusal.h"

#include <mutex>
#include <string>

struct SwsContext;
class CMediaPacket;

// "resizer": scales planar 4:2:0 frames to the size of its "init" line, after cutting bands
// (percentages of the input size) off the four edges. The scaler is rebuilt only when the
// input size, the output size or a crop changes.
class CAVCVideoResizer : public CGraphNode {
public:
    CAVCVideoResizer();
    ~CAVCVideoResizer() override;

    int OnMessage(CMessage msg) override;
    const char* GetName() override { return "AVCodec Video Resizer"; }

private:
    // "init W H [TOP BOTTOM LEFT RIGHT]": -1 when refused; other texts are no command (0).
    int ParseCommand(const char* text);
    // Why an "init" of n numbers v is refused; empty when it is taken.
    static Refusal CheckInit(int n, const long long* v);
    // True when a usable scaler exists for these settings.
    bool ConfigureResizer(long long inWidth, long long inHeight, long long outWidth, long long outHeight,
                          long long cropTop, long long cropBottom, long long cropLeft, long long cropRight);
    void ResizeFrame(const uint8_t* input, uint8_t* output);
    void ResizeAndSend(const CMessage& msg);
    void CloseScaler();
    // Says why a picture was dropped (an empty reason: it passed).
    void SayDropped(const CMediaPacket& picture, const std::string& reason);

    long long m_inWidth = 0;
    long long m_inHeight = 0;
    long long m_outWidth = 0;
    long long m_outHeight = 0;
    long long m_cropTop = 0;
    long long m_cropBottom = 0;
    long long m_cropLeft = 0;
    long long m_cropRight = 0;
    SwsContext* m_scaler = nullptr;
    // Bands in whole pixels, as the scaler was built.
    int m_bandTop = 0;
    int m_bandLeft = 0;
    int m_inLineSize[4] = {};
    int m_outLineSize[4] = {};
    int m_outputSize = 0;
    int m_inYSize = 0;
    int m_inUSize = 0;
    int m_outYSize = 0;
    int m_outUSize = 0;
    bool m_configured = false;  // the eight stored values belong to a build attempt
    std::string m_refusal;      // why the last build attempt gave no scaler
    DropNotice m_dropNotice;
    std::mutex m_mutex;
};
