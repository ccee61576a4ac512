/*
 * Cuts encoded video frames into RTP payloads, one function per codec, and reads rate and channels
 * from an AAC configuration. ChooseVideoPacketiser maps an encoding name to such a function. Each
 * one describes its packets as Payload records, with small headers held in the record and pieces
 * that point at the frame's bytes, and SendToAll passes them to every destination. Frame bytes are
 * not copied here, so the frame must stay unchanged until the packetiser returns. H.263 and H.264
 * collect all payloads first and let SendAll set the marker, while the others send as they cut.
 */
#include "liveencoder/lib/rtp/RtpVideoPacketisers.h"

#include "engine/base/ByteOrder.h"
#include "liveencoder/media/CMediaFrame.h"
#include "liveencoder/lib/rtp/RtpLog.h"

#include <strings.h>

#include <array>
#include <cstring>
#include <vector>

namespace {

// One payload being assembled: a few header bytes of its own and pieces of the frame.
struct Payload {
    std::array<uint8_t, 32> header{};
    size_t headerLength = 0;
    std::vector<RtpIovec> pieces;
    size_t Length() const {
        size_t n = headerLength;
        for (const auto& p : pieces) n += p.length;
        return n;
    }
};

// Sends one payload to every destination; returns each result in order.
std::vector<int> SendToAll(CRtpPayloadSender& to, uint32_t ts, bool marker, const Payload& payload) {
    std::vector<RtpIovec> entries;
    entries.reserve(payload.pieces.size() + 1);
    // This entry points into payload itself, which therefore has to outlive the SendTo calls.
    if (payload.headerLength) entries.push_back(RtpIovec{payload.header.data(), payload.headerLength});
    entries.insert(entries.end(), payload.pieces.begin(), payload.pieces.end());
    std::vector<int> results;
    for (int i = 0; i < to.DestinationCount(); ++i)
        results.push_back(to.SendTo(i, ts, marker, entries.data(), static_cast<int>(entries.size())));
    return results;
}

void SendAll(CRtpPayloadSender& to, uint32_t ts, const std::vector<Payload>& payloads) {
    for (size_t i = 0; i < payloads.size(); ++i) SendToAll(to, ts, i + 1 == payloads.size(), payloads[i]);
}

bool IsSliceCode(int code) { return code >= 0x101 && code <= 0x1AF; }

}  // namespace

// The upper bound leaves room for the headers: 65495 bytes plus 12 of RTP, 8 of UDP and 20 of IPv4
// make 65535, the largest IPv4 datagram. A bad value is replaced, not clamped, so 70000 gives
// 1460.
uint16_t CheckedRtpPayloadSize(long payloadSize) {
    if (payloadSize >= 64 && payloadSize <= 65495) return static_cast<uint16_t>(payloadSize);
    RtpErrorLine("rtp payload size %ld out of range 64 to 65495, using 1460", payloadSize);
    return 1460;
}

// The frame is a linked list already cut into packets, so the length and payload size play no
// part. The node without a successor carries the marker; a null data pointer sends nothing.
void SendH261Frame(const uint8_t* data, uint32_t, CRtpPayloadSender& to, uint32_t ts, uint16_t) {
    for (auto* packet = reinterpret_cast<const H261Packet*>(data); packet; packet = packet->next) {
        Payload p;
        memcpy(p.header.data(), packet->header, 4);
        p.headerLength = 4;
        if (packet->length) p.pieces.push_back(RtpIovec{packet->data, packet->length});
        SendToAll(to, ts, packet->next == nullptr, p);
    }
}

void SendMpeg4VideoFrame(const uint8_t* data, uint32_t length, CRtpPayloadSender& to, uint32_t ts,
                         uint16_t payloadSize) {
    // A size of 0 becomes 1, because the sending loop advances by at most v bytes and would never
    // end.
    size_t v = payloadSize ? payloadSize : 1;
    size_t start = 0;
    // Configuration headers before the first VOP travel in the session description.
    for (size_t i = 0; i + 4 < length; ++i) {
        // 0xB6 is the VOP start code. If none is found, start stays 0 and the whole buffer is
        // sent.
        if (IsStartCode(data + i) && data[i + 3] == 0xB6) {
            start = i;
            break;
        }
    }
    while (start < length) {
        size_t n = length - start < v ? length - start : v;
        Payload p;
        p.pieces.push_back(RtpIovec{data + start, n});
        start += n;
        std::vector<int> results = SendToAll(to, ts, start == length, p);
        // This format adds no header, so n is the expected result. Any other is logged and the
        // remaining pieces still go out.
        for (int r : results)
            if (r != static_cast<int>(n)) RtpErrorLine("send_iov error - returned %d %d", r, static_cast<int>(n));
    }
}

void SendH263Frame(const uint8_t* data, uint32_t length, CRtpPayloadSender& to, uint32_t ts, uint16_t payloadSize) {
    size_t v = payloadSize > 2 ? payloadSize - 2u : 1;
    size_t start = 0;
    // The picture start code has 22 bits, 16 zeros and then 100000, so the mask leaves out the low
    // two bits of the third byte, which belong to the next field.
    bool pictureStart = length >= 3 && data[0] == 0 && data[1] == 0 && (data[2] & 0xFC) == 0x80;
    if (pictureStart) start = 2;  // the P bit stands for the two zero bytes
    std::vector<Payload> payloads;
    while (start < length) {
        size_t n = length - start < v ? length - start : v;
        Payload p;
        // The P bit makes the receiver put the two dropped zero bytes back, so it belongs only on
        // the payload that starts at offset 2.
        p.header[0] = (payloads.empty() && pictureStart) ? 0x04 : 0x00;  // P bit
        p.header[1] = 0x00;                                              // no VRC, PLEN 0, PEBIT 0
        p.headerLength = 2;
        p.pieces.push_back(RtpIovec{data + start, n});
        payloads.push_back(p);
        start += n;
    }
    SendAll(to, ts, payloads);
}

void SendH264Frame(const uint8_t* data, uint32_t, CRtpPayloadSender& to, uint32_t ts, uint16_t payloadSize) {
    const auto* frame = reinterpret_cast<const H264EncodedFrame*>(data);
    if (!frame || (frame->nalCount && (!frame->nals || !frame->buffer))) return;
    // All units are checked before a packet is built, so a bad record sends nothing instead of
    // half a frame. Comparing with bufferLength - offset avoids the 32-bit wrap that offset +
    // length could have.
    for (uint32_t i = 0; i < frame->nalCount; ++i) {
        const H264NalUnit& u = frame->nals[i];
        if (u.length == 0 || u.offset > frame->bufferLength || u.length > frame->bufferLength - u.offset) {
            RtpErrorLine("H.264 NAL unit %u (offset %u length %u) outside its buffer of %u bytes: frame dropped", i,
                         u.offset, u.length, frame->bufferLength);
            return;
        }
    }
    // Each fragment carries up to v - 2 bytes, so v must be at least 3 for the FU-A loop to
    // advance.
    size_t v = payloadSize > 2 ? payloadSize : 3;
    std::vector<Payload> payloads;
    uint32_t h = 0;
    while (h < frame->nalCount) {
        const H264NalUnit& u = frame->nals[h];
        const uint8_t* unit = frame->buffer + u.offset;
        if ((u.type == 7 || u.type == 8) && !u.sendParameterSet) {
            ++h;
            continue;
        }
        bool last = h + 1 == frame->nalCount;
        if (u.length > v) {
            // FU-A: the header byte is carried by the FU indicator and header.
            size_t at = 1;
            // With v = 1460 a unit of 3000 bytes gives fragments of 1458, 1458 and 83 bytes, its
            // first byte being left out. Only units longer than v come here, so there are at least
            // two fragments and the start and end bits never share a header.
            while (at < u.length) {
                size_t n = u.length - at < v - 2 ? u.length - at : v - 2;
                Payload p;
                p.header[0] = static_cast<uint8_t>((unit[0] & 0x60) | 28);  // FU indicator
                p.header[1] = static_cast<uint8_t>((at == 1 ? 0x80 : 0) | (at + n == u.length ? 0x40 : 0) |
                                                   (unit[0] & 0x1F));  // FU header
                p.headerLength = 2;
                p.pieces.push_back(RtpIovec{unit + at, n});
                payloads.push_back(p);
                at += n;
            }
            ++h;
            continue;
        }
        // Sharing a packet costs 5 bytes: the STAP-A header and two size fields. With v = 1460,
        // units of 1000 and 455 bytes just fit together, while with 1000 and 456 the first goes
        // alone. Testing last first keeps h + 1 inside the array.
        if (last || v < static_cast<size_t>(u.length) + frame->nals[h + 1].length + 5) {
            Payload p;
            p.pieces.push_back(RtpIovec{unit, u.length});
            payloads.push_back(p);
            ++h;
            continue;
        }
        // STAP-A of the following units while they fit, at most 15.
        Payload p;
        p.headerLength = 1;
        size_t total = 1;
        uint8_t nri = 0;
        uint32_t taken = 0;
        while (h < frame->nalCount && taken < 15) {
            const H264NalUnit& w = frame->nals[h];
            // The first two units are known to fit from the test above, so this never leaves an
            // aggregate with fewer than two.
            if (total + 2 + w.length > v) break;
            const uint8_t* bytes = frame->buffer + w.offset;
            // The aggregate takes the highest importance bits found among its units.
            if ((bytes[0] & 0x60) > nri) nri = bytes[0] & 0x60;
            p.pieces.push_back(RtpIovec{nullptr, 2});  // size field, pointed below
            p.pieces.push_back(RtpIovec{bytes, w.length});
            total += 2 + w.length;
            ++taken;
            ++h;
        }
        p.header[0] = static_cast<uint8_t>(nri | 24);
        payloads.push_back(p);
    }
    // The STAP-A size fields live in a table of their own so that the pieces can point at them.
    std::vector<std::array<uint8_t, 2>> sizes;
    // A null base marks a size field. The table must reach its full length before addresses are
    // taken from it, since a later push_back could move the elements and leave the pieces
    // dangling.
    for (auto& p : payloads)
        for (auto& piece : p.pieces)
            if (!piece.base) sizes.push_back({});
    size_t next = 0;
    for (auto& p : payloads) {
        for (size_t k = 0; k < p.pieces.size(); ++k) {
            if (p.pieces[k].base) continue;
            PutBE16(sizes[next].data(), static_cast<uint16_t>(p.pieces[k + 1].length));
            p.pieces[k].base = sizes[next++].data();
        }
    }
    SendAll(to, ts, payloads);
}

long FindStartCode(const uint8_t* bytes, size_t length, int& code) {
    for (size_t i = 0; i + 4 <= length; ++i) {
        if (IsStartCode(bytes + i)) {
            code = 0x100 + bytes[i + 3];
            return static_cast<long>(i);
        }
    }
    return -1;
}

// The result counts from the start of bytes, not from the search position, unlike that of the
// inner FindStartCode call.
long FindSliceStart(size_t from, const uint8_t* bytes, size_t length) {
    while (from < length) {
        int code = 0;
        long at = FindStartCode(bytes + from, length - from, code);
        if (at < 0) return -1;
        if (IsSliceCode(code)) return static_cast<long>(from) + at;
        from += static_cast<size_t>(at) + 3;
    }
    return -1;
}

long FindPictureType(const uint8_t* bytes, size_t length, int& type) {
    size_t from = 0;
    while (from < length) {
        int code = 0;
        long at = FindStartCode(bytes + from, length - from, code);
        if (at < 0) return -1;
        size_t pos = from + static_cast<size_t>(at);
        if (code == 0x100) {
            // The ten bits of temporal reference fill byte 4 and the top of byte 5, so the type
            // sits in bits 5 to 3 of byte 5: 0x10 there gives 2. Type 0 means the data ended too
            // early.
            type = pos + 5 < length ? (bytes[pos + 5] >> 3) & 7 : 0;
            return static_cast<long>(pos);
        }
        from = pos + 3;
    }
    return -1;
}

void SendMpeg12VideoFrame(const uint8_t* data, uint32_t length, CRtpPayloadSender& to, uint32_t ts,
                          uint16_t payloadSize) {
    // The picture start code and whether a sequence header comes before it.
    bool sequenceHeader = false;
    long picture = -1;
    for (size_t from = 0; from < length;) {
        int code = 0;
        long at = FindStartCode(data + from, length - from, code);
        if (at < 0) break;
        size_t pos = from + static_cast<size_t>(at);
        if (code == 0x1B3) sequenceHeader = true;
        if (code == 0x100) {
            picture = static_cast<long>(pos);
            break;
        }
        from = pos + 3;
    }
    if (picture < 0) {
        RtpErrorLine("MPEG video frame of %u bytes without a picture start code: frame dropped", length);
        return;
    }
    // Picture header: temporal_reference(10) picture_coding_type(3) vbv_delay(16), then the vectors.
    uint8_t h[5] = {};
    // Header bytes beyond the end of the frame stay 0 instead of being read.
    for (int i = 0; i < 5 && picture + 4 + i < static_cast<long>(length); ++i) h[i] = data[picture + 4 + i];
    uint64_t bits =
        (uint64_t(h[0]) << 32) | (uint64_t(h[1]) << 24) | (uint64_t(h[2]) << 16) | (uint64_t(h[3]) << 8) | h[4];
    // Of the 40 bits, 39 to 30 hold the temporal reference, 29 to 27 the type and 26 to 11 the vbv
    // delay, which is not sent.
    uint32_t tr = static_cast<uint32_t>((bits >> 30) & 0x3FF);
    uint32_t type = static_cast<uint32_t>((bits >> 27) & 7);
    uint32_t ffv = 0, ffc = 0, fbv = 0, bfc = 0;
    // Forward vector fields exist only in P and B pictures and backward ones only in B, so for
    // other types they go out as 0.
    if (type == 2 || type == 3) {
        ffv = (bits >> 10) & 1;
        ffc = (bits >> 7) & 7;
    }
    if (type == 3) {
        fbv = (bits >> 6) & 1;
        bfc = (bits >> 3) & 7;
    }

    size_t limit = payloadSize > 4 ? payloadSize - 4u : 1;
    size_t start = 0;
    bool first = true;
    while (start < length) {
        size_t end;
        bool endsSlice;
        if (length - start <= limit) {
            end = length;
            endsSlice = true;
        } else {
            // The last slice start within the limit, so that payloads carry whole slices.
            long cut = -1;
            // Searching from start + 1 passes over a slice that opens this payload. With start 0,
            // limit 1456 and slices at 1000, 1400 and 2000, the cut falls at 1400.
            for (long s = FindSliceStart(start + 1, data, length); s >= 0 && static_cast<size_t>(s) <= start + limit;
                 s = FindSliceStart(static_cast<size_t>(s) + 3, data, length))
                cut = s;
            // Without a slice start in reach the data is split at the limit, so a long slice spans
            // several payloads.
            end = cut >= 0 ? static_cast<size_t>(cut) : start + limit;
            long inside = FindSliceStart(start, data, end);
            endsSlice = cut >= 0 && inside >= 0;
        }
        int beginCode = 0;
        bool beginsSlice = length - start >= 4 && IsStartCode(data + start) &&
                           (FindStartCode(data + start, 4, beginCode), IsSliceCode(beginCode));
        uint32_t word = (tr << 16) | ((first && sequenceHeader) ? 1u << 13 : 0) |
                        ((beginsSlice || first) ? 1u << 12 : 0) | (endsSlice ? 1u << 11 : 0) | (type << 8) |
                        (fbv << 7) | (bfc << 4) | (ffv << 3) | ffc;
        Payload p;
        PutBE32(p.header.data(), word);  // MBZ T TR AN N S B E P FBV BFC FFV FFC
        p.headerLength = 4;
        p.pieces.push_back(RtpIovec{data + start, end - start});
        std::vector<int> results = SendToAll(to, ts, end == length, p);
        // The 4 header bytes count in the result here, while the MPEG-4 function has none to add.
        for (int r : results)
            if (r != static_cast<int>(end - start + 4))
                RtpErrorLine("send_iov error - returned %d %d", r - 4, static_cast<int>(end - start));
        start = end;
        first = false;
    }
}

void DropVideoFrame(const uint8_t*, uint32_t, CRtpPayloadSender&, uint32_t, uint16_t) {}

VideoPacketiser ChooseVideoPacketiser(const char* videoEncoding, uint8_t& payloadType, uint16_t& frameType) {
    struct Row {
        const char* name;
        uint16_t frameType;
        uint8_t payloadType;
        VideoPacketiser send;
    };
    static const Row rows[] = {
        {"MPEG4", FRAME_TYPE_MPEG4_VIDEO, 96, &SendMpeg4VideoFrame},
        {"H261", FRAME_TYPE_H261, 31, &SendH261Frame},
        {"MPEG2", FRAME_TYPE_MPEG2_VIDEO, 32, &SendMpeg12VideoFrame},
        {"H263", FRAME_TYPE_H263, 96, &SendH263Frame},
        {"H264", FRAME_TYPE_H264, 96, &SendH264Frame},
    };
    // 31 and 32 are static RTP payload types; 96 opens the dynamic range, whose meaning the
    // session description has to give. A null name matches no row, and callers get a callable
    // function in every case.
    for (const Row& row : rows) {
        if (videoEncoding && strcasecmp(videoEncoding, row.name) == 0) {
            payloadType = row.payloadType;
            frameType = row.frameType;
            return row.send;
        }
    }
    payloadType = 0;
    frameType = 0;
    return &DropVideoFrame;
}

uint32_t GetAacConfigSampleRate(const uint8_t* config, size_t length) {
    static const uint32_t rates[16] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050,
                                       16000, 12000, 11025, 8000,  7350,  0,     0,     0};
    if (!config || length < 2) return 0;
    // The 4-bit index follows 5 bits of object type and crosses a byte border. The config 12 10
    // gives (2 << 1) | 0 = 4, thus 44100.
    uint32_t index = ((config[0] & 0x07) << 1) | (config[1] >> 7);
    if (index != 15) return rates[index];
    if (length < 5) return 0;
    // 24 bits from bit 9 on.
    uint32_t bits = (uint32_t(config[1]) << 24) | (uint32_t(config[2]) << 16) | (uint32_t(config[3]) << 8) | config[4];
    // The word begins at bit 8: the shift drops the 7 bits after the rate, the mask the one before
    // it.
    return (bits >> 7) & 0xFFFFFF;
}

// The field follows the rate, so an explicit rate moves it on by 24 bits. The config 12 10 gives
// (0x10 >> 3) & 15 = 2. A null or short config gives 0.
int GetAacConfigChannels(const uint8_t* config, size_t length) {
    if (!config || length < 2) return 0;
    uint32_t index = ((config[0] & 0x07) << 1) | (config[1] >> 7);
    if (index != 15) return (config[1] >> 3) & 0x0F;
    if (length < 5) return 0;
    // After the 24-bit rate: bits 33 to 36.
    return (config[4] >> 3) & 0x0F;
}
