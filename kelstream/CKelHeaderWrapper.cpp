/*
 * Keeps the latest stream settings and codec configurations as messages bring them, and uses them
 * when a packet bundle arrives to lay out one run of records in a reused work buffer. OnBundle
 * rewinds the buffer, AppendUnit adds headers and payloads through Room, and SendChunk copies the
 * finished bytes into a message for the outputs. A setting or configuration must therefore arrive
 * before the bundle it is to describe. The buffer starts over with each bundle, while the time
 * line in StreamTime and the chunk number carry on from one bundle to the next.
 */
#include "kelstream/CKelHeaderWrapper.h"

#include "engine/core/CMediaPacket.h"
#include "engine/core/CStreamChunk.h"
#include "engine/core/MediaFormat.h"
#include "engine/core/MessagePayloads.h"
#include "kelstream/HeaderInfoRecord.h"
#include "engine/core/TextCommand.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <strings.h>

// Sized up front, so that bundles of up to 3 MiB are laid out without growing the buffer.
CKelHeaderWrapper::CKelHeaderWrapper() { m_work.resize(kInitialBuffer); }

CKelHeaderWrapper::~CKelHeaderWrapper() { StopWorker(); }

int CKelHeaderWrapper::OnMessage(CMessage msg) {
    switch (msg.type) {
    case MSG_TEXT:
        if (msg.data) OnText(static_cast<const char*>(msg.data));
        break;
    case MSG_SDP_TEXT:
        if (msg.data) OnSdpText(static_cast<const char*>(msg.data));
        break;
    case MSG_PACKET_BUNDLE:
        if (msg.data) OnBundle(msg);
        break;
    case MSG_VIDEO_HEADER:
    case MSG_AUDIO_HEADER: {
        // The held bytes are cleared before the packet is looked at, so a header message without
        // data drops the old configuration and later bundles carry no configuration record for
        // that medium.
        std::vector<uint8_t>& held = msg.type == MSG_VIDEO_HEADER ? m_videoConfig : m_audioConfig;
        held.clear();
        const auto* packet = static_cast<const CMediaPacket*>(msg.data);
        if (packet && packet->data && packet->size > 0) held.assign(packet->data, packet->data + packet->size);
        break;
    }
    case MSG_HEADER_INFO:
        if (msg.data) {
            const auto* info = static_cast<const HeaderInfoRecord*>(msg.data);
            m_width = info->width;
            m_height = info->height;
            m_frameRate = info->frameRate;
            m_channels = info->channels;
            m_sampleRate = info->sampleRate;
        }
        break;
    default:
        break;
    }
    return 0;
}

void CKelHeaderWrapper::OnText(const char* text) {
    TextCommand cmd(text);
    if (cmd.word == "init") {
        // Fields that are left out go back to these defaults, not to the values in force: sscanf
        // stops at the first field it cannot read, so "init 320 240" gives 320x240 at 10 frames a
        // second, one channel, 8000 Hz.
        int width = 176, height = 144, channels = 1, sampleRate = 8000;
        float frameRate = 10.0f;
        std::sscanf(cmd.args, "%d %d %f %d %d", &width, &height, &frameRate, &channels, &sampleRate);
        m_width = width;
        m_height = height;
        m_frameRate = frameRate;
        m_channels = channels;
        m_sampleRate = sampleRate;
    } else if (strcasecmp(cmd.word.c_str(), "oldheader") == 0 || strcasecmp(cmd.word.c_str(), "bug") == 0) {
        // The width of 23 in the format leaves room for the terminating zero. A value other than
        // the four known ones leaves the setting as it was.
        char value[24] = {};
        if (std::sscanf(cmd.args, "%23s", value) == 1) {
            if (std::strcmp(value, "1") == 0 || strcasecmp(value, "on") == 0)
                m_oldHeader = true;
            else if (std::strcmp(value, "0") == 0 || strcasecmp(value, "off") == 0)
                m_oldHeader = false;
        }
    } else {
        ReportUnknownWord(text);
    }
}

void CKelHeaderWrapper::OnSdpText(const char* text) {
    // The terminating zero is sent as part of the chunk, hence the + 1.
    SendChunk("sdp", reinterpret_cast<const uint8_t*>(text), std::strlen(text) + 1);
}

// Reserves the next n bytes of the chunk and moves the write position past them. The pointer holds
// only until the next call, since growing can move the buffer, so each piece must be filled before
// room for another is taken. With 3,000,000 of 3,145,728 bytes used, a request for 200,000 doubles
// the buffer to 6,291,456.
uint8_t* CKelHeaderWrapper::Room(size_t n) {
    if (m_position + n > m_work.size()) m_work.resize(std::max(m_work.size() * 2, m_position + n));
    uint8_t* at = m_work.data() + m_position;
    m_position += n;
    return at;
}

namespace {
// Seconds to whole milliseconds as records store them; a time below 0 or not a number is 0.
int64_t WrapperMs(double seconds) {
    // Adding a half makes the cast round to nearest: 0.0406 s becomes 41.1 and is stored as 41.
    // The range test must come before the cast, because converting a double that does not fit in
    // int64_t is undefined.
    const double ms = seconds * 1000.0 + 0.5;
    return (ms >= 0.0 && ms < 9.2e15) ? static_cast<int64_t>(ms) : 0;
}
}  // namespace

// A rate outside 1 to 1000, or not a number, counts as 25 frames a second, and a count below 1 as
// one picture. At 10 frames a second a piece of 3 lasts 0.3 s.
double CKelHeaderWrapper::PieceDuration(const CMediaPacket& piece) const {
    // A piece of video holds count pictures of one frame each at the stream's rate.
    const double frame = (m_frameRate >= 1.0 && m_frameRate <= 1000.0) ? 1.0 / m_frameRate : 0.04;
    return frame * std::max(piece.count, 1);
}

namespace {
// Seconds to whole microseconds, for the time line kept between records; a time below 0 or not
// a number is 0.
int64_t WrapperUs(double seconds) {
    const double us = seconds * 1e6 + 0.5;
    return (us >= 0.0 && us < 9.2e18) ? static_cast<int64_t>(us) : 0;
}
}  // namespace

// Example: video's last packet ended at 5.00 s and the latest record, an audio one, at 5.02 s.
// Video restarting at 0 opens a base with offset 5.02 s and is stored as 5020. Audio then
// restarting at 0.02 s finds the base open, takes the same offset and is stored as 5040, so the 20
// ms between the two media survive the restart.
uint32_t CKelHeaderWrapper::StreamTime(int medium, double seconds, double duration) {
    MediumClock& c = m_clocks[medium];
    const int64_t raw = WrapperUs(seconds);
    // A length of at least 1 ms makes the time line advance even for packets without a duration:
    // two such packets both at 100 ms are stored as 100 and 101.
    const int64_t length = std::max<int64_t>(WrapperUs(duration), 1000);
    if (!c.seen) {
        c.offset = m_epochOffset;
        c.epoch = m_epoch;
    } else if (raw + kBackJumpMs * 1000 < c.lastRawEnd || (c.epoch != m_epoch && raw < c.lastRaw)) {
        // The first to jump opens the base; once it is open, any step back joins it.
        if (c.epoch == m_epoch) {
            ++m_epoch;
            m_epochOffset = m_latestEnd - raw;
        }
        c.offset = m_epochOffset;
        c.epoch = m_epoch;
    }
    // The source's own times are kept without the offset, because the test for a jump compares the
    // next packet with what the source sent, not with where the record was placed.
    c.seen = true;
    c.lastRaw = raw;
    c.lastRawEnd = raw + length;
    // Kept in microseconds, so that durations of a fraction of a millisecond (pictures at
    // 29.97 a second) never add up; within half a millisecond is the rounding of record times.
    int64_t out = raw + c.offset;
    // With the previous record ending at 133,367 us, a packet at 133,000 us is within the rounding
    // and keeps its time, while one at 120,000 us is moved up to 133,367 and stored as 133.
    if (out + kRoundingUs < c.lastEnd) out = c.lastEnd;
    c.lastEnd = out + length;
    m_latestEnd = std::max(m_latestEnd, c.lastEnd);
    // A time left as it came is stored as every record time is; a moved one to the nearest ms.
    const int64_t ms = out == raw ? WrapperMs(seconds) : (out + 500) / 1000;
    // The stored time has 32 bits and wraps to 0 after about 49.7 days.
    return static_cast<uint32_t>(static_cast<uint64_t>(ms));
}

namespace {
uint8_t VideoCodecFor(int format, uint8_t current) {
    switch (format) {
    case MEDIA_FORMAT_THEORA:
        return KEL_CODEC_THEORA;
    case MEDIA_FORMAT_H264:
        return KEL_CODEC_H264;
    case MEDIA_FORMAT_KBOR_Q30:
        return KEL_CODEC_Q30;
    case MEDIA_FORMAT_KBOR_Q40:
        return KEL_CODEC_Q40;
    default:
        // An unlisted format keeps the codec found last, which may date from an earlier bundle.
        return current;
    }
}
}  // namespace

void CKelHeaderWrapper::AppendUnit(const CPacketLists& unit, bool& first, bool& videoConfigDone,
                                   bool& audioConfigDone) {
    const auto& video = unit.first;
    const auto& audio = unit.second;
    if (first) {
        if (video.empty() && audio.empty()) return;  // an empty first unit leaves no trace
        uint16_t flags = 0;
        if (!video.empty()) flags |= KEL_STREAM_HAS_VIDEO;
        if (!audio.empty()) flags |= KEL_STREAM_HAS_AUDIO;
        m_headers.SetFileHeader("", "", "", 0, "live", "", "", flags, 0, 0.0, m_frameRate,
                                static_cast<uint16_t>(m_width), static_cast<uint16_t>(m_height),
                                static_cast<uint8_t>(m_channels), static_cast<uint16_t>(m_sampleRate),
                                m_oldHeader ? 0 : KEL_PACKET_CONFIG);
        m_headers.WriteFileHeader(Room(static_cast<size_t>(m_headers.GetFileHeaderSize())));
    }
    if (!video.empty()) {
        // The first packet decides the codec for all video records of the unit, the configuration
        // record included, so this must come before both.
        m_videoCodec = VideoCodecFor(video.front()->format, m_videoCodec);
        // Written once per bundle, ahead of its first video packet. Its time is a plain 0 that
        // does not pass through StreamTime, so the clocks stay untouched.
        if (!m_videoConfig.empty() && !videoConfigDone) {
            m_headers.SetVideoPacketHeader(static_cast<int>(m_videoConfig.size()), 0, 0, KEL_PACKET_CONFIG,
                                           m_videoCodec, 0, 0.0);
            m_headers.WriteVideoPacketHeader(Room(KEL20_RECORD_HEADER_SIZE));
            std::memcpy(Room(m_videoConfig.size()), m_videoConfig.data(), m_videoConfig.size());
            videoConfigDone = true;
        }
        for (const CMediaPacket* p : video) {
            // A packet without data still gets a record, a header with no payload, and still moves
            // the video clock on.
            size_t size = p->data ? static_cast<size_t>(p->size) : 0;
            m_headers.SetVideoPacketHeader(static_cast<int>(size), 0, static_cast<uint8_t>(p->count), 0, m_videoCodec,
                                           StreamTime(0, p->timestamp, PieceDuration(*p)), m_frameRate);
            m_headers.WriteVideoPacketHeader(Room(KEL20_RECORD_HEADER_SIZE));
            if (size) std::memcpy(Room(size), p->data, size);
        }
    }
    // All video of a unit precedes its audio, so times rise within a medium but may step back
    // where the records change from one to the other.
    if (!audio.empty()) {
        if (!m_audioConfig.empty() && !audioConfigDone) {
            m_headers.SetAudioPacketHeader(static_cast<int>(m_audioConfig.size()), 0, 0, KEL_PACKET_CONFIG,
                                           m_audioCodec, 0);
            m_headers.WriteAudioPacketHeader(Room(KEL20_RECORD_HEADER_SIZE));
            std::memcpy(Room(m_audioConfig.size()), m_audioConfig.data(), m_audioConfig.size());
            audioConfigDone = true;
        }
        for (const CMediaPacket* p : audio) {
            size_t size = p->data ? static_cast<size_t>(p->size) : 0;
            m_headers.SetAudioPacketHeader(static_cast<int>(size), 0, static_cast<uint8_t>(p->count), 0, m_audioCodec,
                                           StreamTime(1, p->timestamp, p->duration));
            m_headers.WriteAudioPacketHeader(Room(KEL20_RECORD_HEADER_SIZE));
            if (size) std::memcpy(Room(size), p->data, size);
        }
    }
    first = false;
}

void CKelHeaderWrapper::OnBundle(const CMessage& msg) {
    const auto* bundle = static_cast<const CMessageBundle*>(msg.data);
    m_position = 0;
    bool first = true, videoConfigDone = false, audioConfigDone = false;
    for (const CMessage& unitMsg : *bundle) {
        if (unitMsg.type != MSG_PACKET_LISTS || unitMsg.data == nullptr) continue;
        AppendUnit(*static_cast<const CPacketLists*>(unitMsg.data), first, videoConfigDone, audioConfigDone);
    }
    // When no unit held a packet nothing was laid out, and neither a chunk is sent nor a number
    // used up.
    if (m_position > 0) SendChunk("kel", m_work.data(), m_position);
}

void CKelHeaderWrapper::SendChunk(const char* tag, const uint8_t* data, size_t length) {
    auto* chunk = new CStreamChunk;
    chunk->sequence = m_nextSequence;
    std::snprintf(chunk->tag, sizeof(chunk->tag), "%s", tag);
    // The chunk gets its own copy because the next bundle overwrites the work buffer.
    chunk->data = new uint8_t[length];
    std::memcpy(chunk->data, data, length);
    chunk->length = static_cast<uint32_t>(length);
    chunk->reserved = 0;
    SendToOutputs(CMessage(MSG_STREAM_CHUNK, chunk, true, ROUTE_LOCAL));
    // Both kinds of chunk draw on this one counter; after 255 comes 256 % 256 = 0.
    m_nextSequence = (m_nextSequence + 1) % (kSequenceLimit + 1);
}
