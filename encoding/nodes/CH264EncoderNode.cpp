/*
 * Wraps one fixed-size H.264 encoder in the node's message interface. "init" creates the encoder
 * and its buffers, and picture messages are then encoded inside the OnMessage call that brings
 * them. The encoder writes configuration bytes and coded picture into one output buffer;
 * EncodeVideo splits it at the count the encoder reports, keeps the first part for header requests
 * and sends the rest as a packet. m_initialised gates pictures, and m_encoderMutex covers
 * replacing the encoder as well as encoding with it.
 */
#include "encoding/nodes/CH264EncoderNode.h"
#include "engine/core/TextCommand.h"

#include "engine/core/CMediaPacket.h"
#include "engine/core/MediaFormat.h"
#include "engine/core/MainPrintf.h"

#include <cstdio>
#include <cstring>
#include <new>

CH264EncoderNode::CH264EncoderNode() { Uninitialize(); }

// The worker stops first, so that no message is still being handled when the encoder and buffers
// go.
CH264EncoderNode::~CH264EncoderNode() {
    StopWorker();
    Uninitialize();
}

int CH264EncoderNode::OnMessage(CMessage msg) {
    switch (msg.type) {
    case MSG_TEXT: {
        const char* text = static_cast<const char*>(msg.data);
        if (!text) return -1;
        return TextCommand(text).Is("init") ? Initialize() : ReportUnknownWord(text);
    }
    case MSG_MEDIA:
        // This -1 means no "init" has succeeded; a picture that EncodeVideo skips or cannot encode
        // still returns 0.
        if (!m_initialised) return -1;
        EncodeVideo(static_cast<const CMediaPacket*>(msg.data));
        return 0;
    case MSG_REQUEST_HEADERS:
        SendHeader();
        return 0;
    default:
        return 0;
    }
}

void CH264EncoderNode::OnRefusedText(const char* text) {
    if (m_refusal.empty()) return CGraphNode::OnRefusedText(text);
    MainPrintf("%s [%d]: \"%s\" refused: %s\n", GetName(), id, text, m_refusal.c_str());
}

int CH264EncoderNode::Initialize() {
    // The old encoder has to go first, because a new one could not get the process's single handle
    // beside it. A failed re-init therefore leaves the node uninitialised, not on its former
    // encoder.
    if (m_initialised) Uninitialize();
    m_refusal.clear();
    try {
        m_config.assign(kConfigSize, 0);
        std::unique_ptr<H264Encoder> encoder(new (std::nothrow) H264Encoder);
        if (!encoder) return -1;
        if (!encoder->HasHandle())
            m_refusal =
                "only one H.264 encoder may run at a time, and another enc16 node holds it "
                "(delete that node first)";
        // A missing handle has only set the reason text so far; whether "init" fails is decided by
        // the result of InitEncoder.
        encoder->SetOptions("");
        const int r = encoder->InitEncoder(kWidth, kHeight, 0, 0);
        {
            std::lock_guard<std::mutex> lock(m_encoderMutex);
            m_encoder = std::move(encoder);
        }
        if (r < 0) return -1;
        m_width = kWidth;
        m_height = kHeight;
        m_output.assign(kOutputSize, 0);
    } catch (...) {
        return -1;
    }
    m_initialised = true;
    return 0;
}

int CH264EncoderNode::Uninitialize() {
    m_initialised = false;
    {
        std::lock_guard<std::mutex> lock(m_encoderMutex);
        m_encoder.reset();  // frees the process's one H.264 handle
    }
    m_output.clear();
    m_output.shrink_to_fit();
    m_config.clear();
    m_config.shrink_to_fit();
    m_configSize = 0;
    m_width = 0;
    m_height = 0;
    return 0;
}

void CH264EncoderNode::EncodeVideo(const CMediaPacket* packet) {
    if (!packet || !(packet->format & MEDIA_FORMAT_VIDEO_BIT)) return;  // a source's sound is no input here
    // The encoder copies a whole 176x144 frame; a shorter payload is skipped, never over-read.
    const int frameBytes = kWidth * kHeight * 3 / 2;
    // The frame's own width and height are not compared: a payload of a whole picture is coded.
    if (packet->format != MEDIA_FORMAT_YUV420P || !packet->data || packet->size < frameBytes) {
        ReportDropped(m_dropNotice, Printed("video format 0x%x %dx%d", packet->format, packet->width, packet->height),
                      Printed("YUV 4:2:0 %dx%d", kWidth, kHeight));
        return;
    }

    int n = 0;
    int before = 0;
    {
        std::lock_guard<std::mutex> lock(m_encoderMutex);
        // Tested again under the lock, since the encoder may have been released after OnMessage
        // looked at m_initialised.
        if (!m_encoder) return;
        KBOR_Picture picture;
        picture.width = kWidth;
        picture.height = kHeight;
        picture.format = 0;
        picture.planes = packet->data;
        n = m_encoder->EncodePicture(m_output.data(), &picture, &before);
    }
    if (n <= 0) return;

    // With n = 1030 and before = 30, the first 30 bytes become the configuration and the packet
    // takes 1000 bytes from offset 30.
    if (before > 0) {
        // The configuration grows with what the encoder puts ahead of the frame.
        if (before > static_cast<int>(m_config.size())) {
            try {
                m_config.resize(static_cast<size_t>(before));
            } catch (...) {
                return;
            }
        }
        std::memcpy(m_config.data(), m_output.data(), static_cast<size_t>(before));
        m_configSize = before;
        // Handled directly in this call, not queued, which is what puts the header ahead of the
        // packet sent below.
        OnMessage(CMessage(MSG_REQUEST_HEADERS, nullptr, true, ROUTE_LOCAL));
    }
    // Output that is all configuration sends a header and no packet.
    if (n - before > 0) {
        auto* out = new (std::nothrow) CMediaPacket(m_output.data() + before, packet->timestamp, MEDIA_FORMAT_H264, 0.0,
                                                    1, kWidth, kHeight, n - before);
        if (!out) return;
        if (!out->data) {
            delete out;
            return;
        }
        SendToOutputs(CMessage(MSG_VIDEO_PACKET, out, true, ROUTE_LOCAL));
    }
}

void CH264EncoderNode::SendHeader() {
    CMediaPacket* header = nullptr;
    if (m_configSize >= 1) {
        header = new (std::nothrow) CMediaPacket(m_config.data(), 0.0, MEDIA_FORMAT_H264, 0.0, 0, 0, 0, m_configSize);
        if (header && !header->data) {
            delete header;
            header = nullptr;
        }
    }
    // The message goes out even when header is null, either because no configuration exists yet or
    // because the packet could not be made, so receivers must accept null data.
    SendToOutputs(CMessage(MSG_VIDEO_HEADER, header, true, ROUTE_LOCAL));
}
