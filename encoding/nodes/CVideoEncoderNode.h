#pragma once
// In: MSG_TEXT "init W H KBPS FPS KEYINTERVAL", "bitrate KBPS"; MSG_MEDIA (YUV 4:2:0), MSG_REQUEST_HEADERS.
// Out: MSG_VIDEO_HEADER at init and on request, MSG_VIDEO_PACKET per coded picture.
#include "encoding/kelbo/KBOR_Base.h"
#include "encoding/kelbo/VideoEncoderSettings.h"
#include "engine/core/CGraphNode.h"
#include "engine/core/Refusal.h"
#include "engine/base/CMutexLock.h"

#include <memory>
#include <vector>

class CMediaPacket;

// The video encoder nodes enc12, enc13 and enc15: planar 4:2:0 frames in, one coded packet per
// frame out, and the codec's configuration as the header message after every "init". The three
// differ only in the codec, their texts and format codes, and the picture the codec reads.
class CVideoEncoderNode : public CGraphNode {
public:
    enum class Codec { KelboQ30, KelboQ40, Theora };
    static constexpr int kOutputRoom = 524288;

    ~CVideoEncoderNode() override;

    int OnMessage(CMessage msg) override;

    // "init W H [KBPS [FPS [KEYINT]]]" and "bitrate KBPS"; -1 for a refused line, other words 0.
    int ParseCommand(const char* text);
    // 0, or -1 when the settings are refused or the codec does not open; the node then stays as
    // it was, and why (when given) says what was wrong.
    int Initialize(const VideoEncoderSettings* settings, Refusal* why = nullptr);
    int Uninitialize();
    int SetBitrate(int kbps);

    bool IsInitialized();
    int Width();
    int Height();
    double FrameRate();
    int FormatCode() const { return m_format; }
    // The codec in use; only for a caller that knows the worker is idle (tests).
    KBOR_Base* CodecForInspection() { return m_codec.get(); }

protected:
    explicit CVideoEncoderNode(Codec codec);

private:
    // The numbers of "init" over the defaults; empty when at least width and height were read.
    static Refusal ReadInit(const char* args, VideoEncoderSettings& s);
    // Why the settings cannot be used; empty when they can.
    Refusal SettingsRefusal(const VideoEncoderSettings& s) const;
    void EncodeFrame(const CMediaPacket& frame);
    // A picture of another format or size: said once, then once a minute with a count.
    void DropFrame(const CMediaPacket& frame);
    void SendHeader();

    const Codec m_kind;
    const int m_settingsMessage;
    const int m_format;
    std::unique_ptr<KBOR_Base> m_codec;
    std::vector<char> m_output;
    std::vector<unsigned char> m_pages;      // Theora's pages for one frame
    std::vector<unsigned char> m_planes444;  // the Kelbo codecs' picture
    int m_width = 0;
    int m_height = 0;
    double m_frameRate = 0.0;
    bool m_initialised = false;
    DropNotice m_dropNotice;
    // Held around every use of the codec and the node's state.
    OrvMutex m_mutex;
};
