/*
 * Pads each picture to a frame whose sides are multiples of 16, codes it with libtheora and wraps
 * the packet in Ogg pages. InitEncoder turns the stored settings into an open encoder and fills
 * m_header; EncodePicture then repeats PageStep until no page is left. Setters store values, and
 * SetRateControl and SetKeyFrameInterval can also re-open the encoder in the middle of a stream,
 * which replaces the header pages. A frame counter of -1 marks the padding buffer as not yet
 * built.
 */
#include "encoding/adapters/TheoraEncoder.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

TheoraEncoder::TheoraEncoder() = default;

TheoraEncoder::~TheoraEncoder() {
    Close();
    // libtheora's state points at m_info, so the record is cleared after Close has released the
    // state.
    if (m_infoInitialised) theora_info_clear(&m_info);
    m_infoInitialised = false;
    m_frameCounter = -1;
}

void TheoraEncoder::Close() {
    if (m_open) {
        ogg_stream_clear(&m_stream);
        theora_clear(&m_state);
        m_open = false;
    }
    m_stream = ogg_stream_state{};
    m_state = theora_state{};
}

void TheoraEncoder::AppendPage(const ogg_page& page, std::vector<unsigned char>& output) {
    output.insert(output.end(), page.header, page.header + page.header_len);
    output.insert(output.end(), page.body, page.body + page.body_len);
}

int TheoraEncoder::InitEncoder(int width, int height, int a, int b) {
    // A re-open starts from a clean encoder and Ogg stream.
    Close();
    m_header.clear();
    m_pictureWidth = width;
    m_pictureHeight = height;
    // 65520 is 16 * 4095, so rounding up to a multiple of 16 never takes a side past it. A refused
    // size leaves the encoder closed with no header.
    if (width <= 0 || height <= 0 || width > 65520 || height > 65520) return -1;

    // Chosen once and kept over re-opens. rand gives no negative number, so -1 can stand for not
    // chosen; equal arguments give an equal seed.
    if (m_serial == -1) {
        uint32_t seed =
            ((((static_cast<uint32_t>(a) * 256u) ^ static_cast<uint32_t>(b)) * 256u ^ static_cast<uint32_t>(width)) *
             256u) ^
            static_cast<uint32_t>(height);
        std::srand(seed);
        m_serial = std::rand();
    }

    // Height 180 becomes 195 / 16 * 16 = 192 with an offset of 6; 320 is a multiple already and
    // gets offset 0.
    m_frameWidth = (width + 15) / 16 * 16;
    m_frameHeight = (height + 15) / 16 * 16;
    m_offsetX = (m_frameWidth - width) / 2;
    m_offsetY = (m_frameHeight - height) / 2;
    // A new frame size needs a new conversion buffer.
    m_frameCounter = -1;
    m_frame.clear();

    if (m_infoInitialised) theora_info_clear(&m_info);
    theora_info_init(&m_info);
    m_infoInitialised = true;
    // In this interface width and height are the coded frame, while frame_width and frame_height
    // are the visible picture inside it.
    m_info.width = static_cast<ogg_uint32_t>(m_frameWidth);
    m_info.height = static_cast<ogg_uint32_t>(m_frameHeight);
    m_info.frame_width = static_cast<ogg_uint32_t>(width);
    m_info.frame_height = static_cast<ogg_uint32_t>(height);
    m_info.offset_x = static_cast<ogg_uint32_t>(m_offsetX);
    m_info.offset_y = static_cast<ogg_uint32_t>(m_offsetY);
    m_info.fps_numerator = static_cast<ogg_uint32_t>(m_fpsNumerator);
    m_info.fps_denominator = static_cast<ogg_uint32_t>(m_fpsDenominator);
    m_info.aspect_numerator = static_cast<ogg_uint32_t>(m_aspectNumerator);
    m_info.aspect_denominator = static_cast<ogg_uint32_t>(m_aspectDenominator);
    m_info.colorspace = OC_CS_UNSPECIFIED;
    m_info.target_bitrate = m_targetBitRate;
    m_info.quality = m_quality;
    m_info.quick_p = 1;
    m_info.dropframes_p = m_dropFrames;
    m_info.keyframe_auto_p = 1;
    m_info.keyframe_frequency = static_cast<ogg_uint32_t>(m_keyFrameInterval);
    m_info.keyframe_frequency_force = static_cast<ogg_uint32_t>(m_forcedKeyFrameInterval);
    m_info.keyframe_data_target_bitrate = static_cast<ogg_uint32_t>(std::lround(m_targetBitRate * 1.5));
    m_info.keyframe_auto_threshold = 80;
    m_info.keyframe_mindistance = 8;
    m_info.noise_sensitivity = 1;
    m_info.pixelformat = OC_PF_420;

    // libtheora refusing the record leaves no encoder to call.
    if (theora_encode_init(&m_state, &m_info) != 0) {
        m_state = theora_state{};
        return -1;
    }
    ogg_stream_init(&m_stream, m_serial);
    m_open = true;

    ogg_packet packet;
    ogg_page page;
    theora_encode_header(&m_state, &packet);
    ogg_stream_packetin(&m_stream, &packet);
    // libogg puts the first packet of a stream on a page of its own, so pageout delivers at once
    // without a flush.
    if (ogg_stream_pageout(&m_stream, &page) == 0) {
        Close();
        return -1;
    }
    AppendPage(page, m_header);

    theora_comment comment;
    theora_comment_init(&comment);
    if (theora_encode_comment(&comment, &packet) == 0) {
        ogg_stream_packetin(&m_stream, &packet);
        // The library hands the comment packet to the caller.
        _ogg_free(packet.packet);
    }
    // Tables must follow the comment packet. Flushing then ends the headers on a page boundary, so
    // picture data starts on a new page.
    theora_encode_tables(&m_state, &packet);
    ogg_stream_packetin(&m_stream, &packet);
    while (ogg_stream_flush(&m_stream, &page) != 0) AppendPage(page, m_header);
    theora_comment_clear(&comment);
    ++m_openCount;
    return 0;
}

void TheoraEncoder::SetRateControl(int frameRate, int bytesPerSecond) {
    m_quality = 0;
    m_targetBitRate = bytesPerSecond * 8;
    // The per-second budget is spread over this many frames.
    if (frameRate > 0) {
        m_fpsNumerator = frameRate;
        m_fpsDenominator = 1;
    }
    SetKeyFrameInterval(-1);
}

void TheoraEncoder::SetKeyFrameInterval(int) {
    // Re-opens only when the open record differs from the stored settings, since a re-open starts
    // a new stream. Quality is not compared, so a new quality alone waits for the next open. With
    // no picture size set, InitEncoder refuses and the encoder stays closed.
    bool changed = !m_open || m_info.target_bitrate != m_targetBitRate || m_info.dropframes_p != m_dropFrames ||
                   m_info.keyframe_frequency != static_cast<ogg_uint32_t>(m_keyFrameInterval) ||
                   m_info.keyframe_frequency_force != static_cast<ogg_uint32_t>(m_forcedKeyFrameInterval) ||
                   m_info.fps_numerator != static_cast<ogg_uint32_t>(m_fpsNumerator) ||
                   m_info.fps_denominator != static_cast<ogg_uint32_t>(m_fpsDenominator);
    if (changed) InitEncoder(m_pictureWidth, m_pictureHeight, -1, -1);
}

// A higher level means lower quality: 500 gives 100, and 5000 gives -4500 * 99 / 4500 + 100 = 1.
void TheoraEncoder::SetQualityLevel(int level) { m_quality = (500 - level) * 99 / 4500 + 100; }

void TheoraEncoder::SetOptions(std::string options) {
    int drop = 1, interval = 90;
    // Scanning stops at the first field that does not match, so "0" sets drop alone and leaves
    // interval at 90.
    std::sscanf(options.c_str(), "%d;%d", &drop, &interval);
    m_dropFrames = drop;
    m_keyFrameInterval = interval;
    m_forcedKeyFrameInterval = interval;
}

int TheoraEncoder::GetMaxOutputSize() {
    if (!m_open) return -1;
    return m_pictureWidth * m_pictureHeight / 5 + 1024;
}

// Delivers one page per call and returns true, or false when the picture is finished. The first
// call finds the stream empty, because the previous picture was drained, so it submits the picture
// and loops back to flush its page. Later calls only collect further pages of a large packet.
bool TheoraEncoder::PageStep(bool firstCall, bool* submitted, const KBOR_Picture& picture,
                             std::vector<unsigned char>& output) {
    if (m_frameCounter == -1) {
        const size_t luma = static_cast<size_t>(m_frameWidth) * m_frameHeight;
        // Black in video range: luma 16, chroma 128. Only the picture area is overwritten later,
        // so the border stays black.
        m_frame.assign(luma * 3 / 2, 128);
        std::memset(m_frame.data(), 16, luma);
        m_frameCounter = 0;
    }
    ogg_page page;
    while (ogg_stream_flush(&m_stream, &page) == 0) {
        // One submission per picture: a packet that yields no page ends the picture.
        if (!firstCall || *submitted || ogg_stream_eos(&m_stream)) return false;
        *submitted = true;
        const int w = m_pictureWidth, h = m_pictureHeight;
        const int fw = m_frameWidth, fh = m_frameHeight;
        const unsigned char* src = picture.planes;
        unsigned char* y = m_frame.data();
        unsigned char* u = y + static_cast<size_t>(fw) * fh;
        unsigned char* v = u + static_cast<size_t>(fw / 2) * (fh / 2);
        if (fw == w && fh == h) {
            // The picture fills the frame: libtheora reads its planes where they are.
            y = const_cast<unsigned char*>(src);
            u = y + static_cast<size_t>(w) * h;
            v = u + static_cast<size_t>(w / 2) * (h / 2);
        } else {
            // For 320x180 in a 320x192 frame, luma row 0 lands on frame row 6 and chroma row 0 on
            // row 3.
            for (int row = 0; row < h; ++row)
                std::memcpy(y + static_cast<size_t>(row + m_offsetY) * fw + m_offsetX,
                            src + static_cast<size_t>(row) * w, w);
            src += static_cast<size_t>(w) * h;
            for (unsigned char* plane : {u, v}) {
                for (int row = 0; row < h / 2; ++row)
                    std::memcpy(plane + static_cast<size_t>(row + m_offsetY / 2) * (fw / 2) + m_offsetX / 2,
                                src + static_cast<size_t>(row) * (w / 2), w / 2);
                src += static_cast<size_t>(w / 2) * (h / 2);
            }
        }
        yuv_buffer buffer;
        buffer.y_width = fw;
        buffer.y_height = fh;
        buffer.y_stride = fw;
        buffer.uv_width = fw / 2;
        buffer.uv_height = fh / 2;
        buffer.uv_stride = fw / 2;
        buffer.y = y;
        buffer.u = u;
        buffer.v = v;
        if (theora_encode_YUVin(&m_state, &buffer) != 0) return false;
        ogg_packet packet;
        // The 0 says more packets follow, so the stream is not marked as ended.
        if (theora_encode_packetout(&m_state, 0, &packet) <= 0) return false;
        ogg_stream_packetin(&m_stream, &packet);
        ++m_frameCounter;
    }
    AppendPage(page, output);
    return true;
}

int TheoraEncoder::EncodePicture(std::vector<unsigned char>& output, const KBOR_Picture* picture) {
    // Before the first open nothing may reach libtheora; a picture of another size would be read
    // past its end.
    if (!m_open || picture == nullptr || picture->planes == nullptr || picture->width != m_pictureWidth ||
        picture->height != m_pictureHeight)
        return -1;
    // output may already hold data; only what is added here counts.
    const size_t start = output.size();
    bool submitted = false;
    bool first = true;
    while (PageStep(first, &submitted, *picture, output)) first = false;
    return static_cast<int>(output.size() - start);
}

int TheoraEncoder::EncodePicture(char* output, KBOR_Picture* picture, int*) {
    std::vector<unsigned char> pages;
    int n = EncodePicture(pages, picture);
    if (n > 0 && output) std::memcpy(output, pages.data(), pages.size());
    return n;
}
