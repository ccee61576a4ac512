#pragma once
// In: MSG_TEXT "init", MSG_MEDIA with YUV 4:2:0 pictures, MSG_REQUEST_HEADERS.
// Out: MSG_VIDEO_HEADER at init and on request, MSG_VIDEO_PACKET per coded picture (H.264).
#include "encoding/adapters/H264Encoder.h"
#include "engine/core/CGraphNode.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

class CMediaPacket;

// "enc16": encodes 176x144 planar 4:2:0 frames to H.264. The parameter sets that come with the
// first coded frame are the stream's configuration and leave as MSG_VIDEO_HEADER just before
// that frame's packet; a header request before it gets a header message without data.
class CH264EncoderNode : public CGraphNode {
public:
    static constexpr int kWidth = 176;
    static constexpr int kHeight = 144;
    static constexpr int kConfigSize = 1024;
    static constexpr int kOutputSize = 2097152;

    CH264EncoderNode();
    ~CH264EncoderNode() override;

    int OnMessage(CMessage msg) override;
    const char* GetName() override { return "0x16 encoder node"; }

protected:
    // A refused "init" says why when the reason is known.
    void OnRefusedText(const char* text) override;

private:
    int Initialize();
    int Uninitialize();
    void EncodeVideo(const CMediaPacket* packet);
    void SendHeader();

    std::unique_ptr<H264Encoder> m_encoder;
    int m_width = 0;
    int m_height = 0;
    std::vector<unsigned char> m_config;
    int m_configSize = 0;
    std::vector<char> m_output;
    bool m_initialised = false;
    std::string m_refusal;  // why the last "init" failed, when known
    DropNotice m_dropNotice;  // pictures of another format or size
    // Held around every use of the encoder, so it is never deleted inside a call.
    std::mutex m_encoderMutex;
};
