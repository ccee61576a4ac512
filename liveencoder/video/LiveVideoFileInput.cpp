/*
 * Runs raw 4:2:0 pictures from a file through a live video encoder and gathers what it emits.
 * EncodeYuvFile builds a profile, takes the configuration header from a short-lived encoder, then
 * feeds a second encoder on its own thread, whose output goes to a collector node on another
 * thread. The collector appends copies under a mutex, and Take hands them over after both threads
 * have been stopped. The encoder is stopped and drained before the collector, so that late
 * pictures still find a running sink. ElementaryStream later joins the copies into one stream.
 */
#include "liveencoder/video/LiveVideoFileInput.h"

#include "liveencoder/media/CMediaFrame.h"
#include "liveencoder/media/CMediaSink.h"
#include "liveencoder/video/CVideoEncoder.h"
#include "liveencoder/config/CVideoProfile.h"
#include "liveencoder/config/ConfigTables.h"
#include "liveencoder/video/VideoEncoders.h"
#include "liveencoder/video/YuvFrameDescriptor.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

namespace {

// Maps the video name a caller gives to the encoder and encoding strings the profile is set to.
struct Choice {
    const char* video;
    const char* encoder;
    const char* encoding;
};
constexpr Choice kChoices[] = {{"h264", "x264", "H264"},
                               {"mpeg4", "ffmpeg", "MPEG4"},
                               {"h263", "ffmpeg", "H263"},
                               {"h261", "h261", "H261"},
                               {"mpeg2", "ffmpeg", "MPEG2"}};

// Keeps a copy of each encoded picture.
class CPictureCollector : public CMediaSink {
public:
    // The thread is stopped here, while the mutex and the vector it uses still exist; members are
    // destroyed after this body.
    ~CPictureCollector() override { StopNodeThread(); }
    std::vector<EncodedVideoPicture> Take() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return std::move(m_pictures);
    }

protected:
    void ThreadMain() override {
        RunNodeLoop([this](MediaNodeMessage& message) {
            if (message.type != MEDIA_MSG_FRAME) return;
            const auto& f = *static_cast<const CMediaFrame*>(message.data);
            EncodedVideoPicture p;
            p.frameType = f.GetType();
            p.timestamp = f.GetTimestamp();
            p.presentation = f.GetPresentationTime();
            if (p.frameType == FRAME_TYPE_H264) {
                const auto* h = static_cast<const H264EncodedFrame*>(f.GetData());
                p.bytes.assign(h->buffer, h->buffer + h->bufferLength);
                p.nals.assign(h->nals, h->nals + h->nalCount);
            } else if (p.frameType == FRAME_TYPE_H261) {
                // H.261 data is a linked list of packets rather than one buffer, so the frame's
                // data length is not consulted. The four header bytes are kept because
                // ElementaryStream needs their bit counts.
                for (auto* k = static_cast<const H261Packet*>(f.GetData()); k; k = k->next) {
                    EncodedVideoPacket copy;
                    std::memcpy(copy.header, k->header, 4);
                    copy.bytes.assign(k->data, k->data + k->length);
                    p.packets.push_back(std::move(copy));
                }
            } else {
                const auto* b = static_cast<const uint8_t*>(f.GetData());
                p.bytes.assign(b, b + f.GetDataLength());
            }
            // Taken after the copying, so the lock covers just the append.
            std::lock_guard<std::mutex> lock(m_mutex);
            m_pictures.push_back(std::move(p));
        });
    }

private:
    std::mutex m_mutex;
    std::vector<EncodedVideoPicture> m_pictures;
};

// One malloc'd block holds the descriptor and then the Y, U and V planes without padding: 352x288
// gives 101376 luma bytes and 25344 for each chroma plane. Returns null when the block cannot be
// allocated.
CMediaFrame* NewPictureFrame(const uint8_t* picture, int width, int height, uint64_t timestamp) {
    const size_t ySize = static_cast<size_t>(width) * height;
    const size_t total = sizeof(YuvFrameDescriptor) + ySize * 3 / 2;
    auto* block = static_cast<uint8_t*>(std::malloc(total));
    if (!block) return nullptr;
    YuvFrameDescriptor d;
    d.yPlane = block + sizeof d;
    d.uPlane = d.yPlane + ySize;
    d.vPlane = d.uPlane + ySize / 4;
    d.width = static_cast<uint32_t>(width);
    d.height = static_cast<uint32_t>(height);
    d.yStride = static_cast<uint16_t>(width);
    d.uvStride = static_cast<uint16_t>(width / 2);
    std::memcpy(block, &d, sizeof d);
    std::memcpy(d.yPlane, picture, ySize * 3 / 2);
    return new CMediaFrame(FRAME_TYPE_YUV420P, block, static_cast<uint32_t>(total), timestamp);
}

// Waits for the node's queue to run down (a tool's wait; the queue has no signal of its own).
void WaitForQueueBelow(CMediaNode& node, size_t count) {
    while (node.QueuedCount() > count) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace

std::vector<uint8_t> EncodedVideoStream::ElementaryStream() const {
    std::vector<uint8_t> out;
    if (!pictures.empty() && pictures[0].frameType == FRAME_TYPE_H261) {
        // Packets share the byte at each cut: join their bits.
        uint32_t bits = 0;
        for (const auto& p : pictures)
            for (const auto& k : p.packets) {
                // The top three bits count the bits to skip in the first byte, the next three
                // those to ignore in the last. A header byte of 0x68 gives sbit 3 and ebit 2; with
                // 10 bytes, bits 3 to 77 are copied, 75 in all.
                const int sbit = k.header[0] >> 5, ebit = (k.header[0] >> 2) & 7;
                const uint32_t end = static_cast<uint32_t>(k.bytes.size() * 8) - static_cast<uint32_t>(ebit);
                for (uint32_t b = static_cast<uint32_t>(sbit); b < end; ++b, ++bits) {
                    // The output bit count runs on across packets and pictures, so a packet that
                    // starts inside a byte continues the byte its predecessor left open.
                    if (bits % 8 == 0) out.push_back(0);
                    if ((k.bytes[b / 8] >> (7 - b % 8)) & 1) out.back() |= static_cast<uint8_t>(0x80 >> (bits % 8));
                }
            }
        return out;
    }
    if (!pictures.empty() && pictures[0].frameType == FRAME_TYPE_MPEG4_VIDEO)
        out.insert(out.end(), esConfig.begin(), esConfig.end());
    for (const auto& p : pictures) out.insert(out.end(), p.bytes.begin(), p.bytes.end());
    return out;
}

bool EncodeYuvFile(const std::string& file, const LiveVideoSettings& s, EncodedVideoStream& out, std::string& error) {
    const Choice* choice = nullptr;
    for (const Choice& c : kChoices)
        if (s.video == c.video) choice = &c;
    if (!choice) {
        error = "unknown video encoding " + s.video;
        return false;
    }
    // Covers the input size; the output size and rate are judged later by CanOpen.
    if (!CVideoEncoder::IsUsableGeometry(s.inWidth, s.inHeight)) {
        error = "input size must be even and 16 to 4096";
        return false;
    }
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        error = "cannot open " + file;
        return false;
    }
    CVideoProfile profile("video", nullptr);
    profile.LoadVariables();
    profile.ReadConfig(false);
    // The caller's settings overwrite what the loading and reading left in the profile. The check
    // and the two updates follow, so that they work from these values.
    profile.SetName(s.video.c_str());
    profile.SetStringValue(VideoVar::videoEncoder, choice->encoder);
    profile.SetStringValue(VideoVar::videoEncoding, choice->encoding);
    profile.SetIntegerValue(VideoVar::videoWidth, s.width);
    profile.SetIntegerValue(VideoVar::videoHeight, s.height);
    profile.SetFloatValue(VideoVar::videoFrameRate, static_cast<float>(s.fps));
    profile.SetIntegerValue(VideoVar::videoBitRate, s.kbps);
    CheckVideoEncoder(profile);
    profile.UpdateSizes();
    profile.UpdateProfileLevel();

    // The configuration header comes from an encoder of its own, as the profile's update makes it.
    std::unique_ptr<CVideoEncoder> temporary(CreateVideoEncoder(false, &profile, 1460, nullptr));
    if (!temporary) {
        error = "no encoder for " + s.video;
        return false;
    }
    if (temporary->HasEsConfig()) {
        std::vector<uint8_t> header;
        if (!temporary->Init()) {
            error = "Couldn't init encoder for VOL setting";
            return false;
        }
        // If the encoder yields no header, the profile keeps the one it had.
        if (temporary->GetEsConfig(header)) profile.SetEsConfig(header);
    }
    temporary.reset();
    out.esConfig = profile.GetEsConfig();
    // One trailing zero byte is dropped from the H.264 header in the result; the profile's own
    // copy, used for the SDP media next, is not changed.
    if (s.video == "h264" && !out.esConfig.empty() && out.esConfig.back() == 0) out.esConfig.pop_back();
    out.media = CreateVideoSdpMedia(profile);
    // The payload type is the number in the first SDP format, or 96 when there is no format.
    out.payloadType =
        static_cast<uint8_t>(std::atoi(out.media.formats.empty() ? "96" : out.media.formats[0].format->c_str()));

    std::unique_ptr<CVideoEncoder> encoder(CreateVideoEncoder(true, &profile, s.payloadSize, nullptr));
    // An encoder that refuses the size or rate would code nothing and the file would look done.
    if (!encoder || !encoder->CanOpen()) {
        char what[96];
        std::snprintf(what, sizeof what, " encoder cannot code %dx%d at %g frames/s", s.width, s.height, s.fps);
        error = "the " + s.video + what;
        return false;
    }
    CPictureCollector collector;
    collector.StartNodeThread();
    encoder->AddSink(&collector);
    encoder->StartNodeThread();
    const size_t pictureSize = static_cast<size_t>(s.inWidth) * s.inHeight * 3 / 2;
    std::vector<uint8_t> picture(pictureSize);
    uint64_t count = 0;
    // A short read at the end of the file fails the stream and ends the loop, so a partial last
    // picture is not encoded.
    while (in.read(reinterpret_cast<char*>(picture.data()), static_cast<std::streamsize>(pictureSize))) {
        CMediaFrame* frame =
            NewPictureFrame(picture.data(), s.inWidth, s.inHeight, static_cast<uint64_t>(count * 1e6 / s.fps));
        if (!frame) break;
        encoder->EnqueueFrame(frame);
        ReleaseMediaFrame(frame);
        ++count;
        // Reading pauses while more than eight messages wait, which bounds the memory held when
        // the encoder is slower than the file.
        WaitForQueueBelow(*encoder, 8);
    }
    // The stop comes after the pictures: delayed pictures are drained before the thread ends.
    encoder->Stop();
    WaitForQueueBelow(*encoder, 0);
    encoder->StopNodeThread();
    WaitForQueueBelow(collector, 0);
    collector.StopNodeThread();
    // The collector is declared after the encoder and so destroyed before it; it is detached while
    // both still exist.
    encoder->RemoveAllSinks();
    out.pictures = collector.Take();
    // Tested last, so a file without a whole picture still goes through the full shutdown of both
    // threads.
    if (count == 0) {
        error = "no whole picture in " + file;
        return false;
    }
    return true;
}
