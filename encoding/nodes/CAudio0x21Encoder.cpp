/*
 * Encodes incoming PCM audio to Vorbis and sends the result on as timed packets. OnMessage directs
 * the work: an init opens a codec and sends its header, audio packets are cut into codec blocks
 * and encoded, and a flush drains what is left. Input that does not fill a block waits in m_block
 * for the next call, while m_baseTime and m_sentEnd carry the timing from one packet to the next.
 * The state is guarded by m_mutex, which the same thread must be able to lock again, because
 * locked methods call each other.
 */
#include "encoding/nodes/CAudio0x21Encoder.h"
#include "engine/core/TextCommand.h"
#include "engine/core/NumberWords.h"
#include "engine/core/Refusal.h"

#include "engine/base/CLogger.h"
#include "engine/core/CMediaPacket.h"
#include "engine/core/MainPrintf.h"
#include "engine/core/MediaFormat.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <sstream>

namespace {
constexpr int kCodecPairRefused = -4;  // InitCodec: no bit rate for the rate and channel pair

// Channels and rate of a PCM code; (0, 0) for any other code.
void PcmPair(int format, int* channels, int* rate) {
    *channels = 0;
    *rate = 0;
    // The range test relies on the PCM codes being consecutive. Any other code leaves 0 and 0,
    // which AcceptAudio then compares with the stream's own pair.
    if (format < MEDIA_FORMAT_PCM_MONO_8000 || format > MEDIA_FORMAT_PCM_STEREO_48000) return;
    RateFromAudioFormat(format, rate, channels);
}
}  // namespace

CAudio0x21Encoder::CAudio0x21Encoder() { Uninitialize(); }

CAudio0x21Encoder::~CAudio0x21Encoder() {
    // The worker has to stop before the codec and buffers it may be using are released.
    StopWorker();
    Uninitialize();
}

bool CAudio0x21Encoder::IsInitialized() {
    // The lock keeps the read from falling into the middle of an Initialize or EncodeAudio; the
    // value may be outdated once it is returned.
    CMutexLock lock(m_mutex);
    return m_initialised;
}

int CAudio0x21Encoder::BlockSize() {
    CMutexLock lock(m_mutex);
    return m_blockSize;
}

int CAudio0x21Encoder::Fill() {
    CMutexLock lock(m_mutex);
    return m_fill;
}

int CAudio0x21Encoder::HeldBackBytes() {
    CMutexLock lock(m_mutex);
    return m_heldBack;
}

double CAudio0x21Encoder::BaseTime() {
    CMutexLock lock(m_mutex);
    return m_baseTime;
}

int CAudio0x21Encoder::OnMessage(CMessage msg) {
    switch (msg.type) {
    case MSG_TEXT:
        // Only the text command hands its result back; the other messages end in 0.
        return ParseCommand(static_cast<const char*>(msg.data));
    case MSG_MEDIA: {
        const auto* packet = static_cast<const CMediaPacket*>(msg.data);
        if (packet && (packet->format & MEDIA_FORMAT_AUDIO_BIT)) AcceptAudio(*packet);
        break;
    }
    case MSG_REQUEST_HEADERS:
        SendHeader();
        break;
    case MSG_SETUP_ENC21:
        Initialize(static_cast<const AudioEncoderSettings*>(msg.data));
        break;
    case MSG_FLUSH:
        FinishStream();
        break;
    default:
        break;
    }
    return 0;
}

int CAudio0x21Encoder::ParseCommand(const char* text) {
    if (text == nullptr) return -1;
    TextCommand cmd(text);
    if (!cmd.Is("init")) return ReportUnknownWord(text);
    static const std::string kForm =
        "init CHANNELS RATE KBIT/S, mono at 8000, 16000, 22050, 32000 or 44100 Hz or stereo at 16000, 22050, "
        "32000 or 44100 Hz, 0 kbit/s for the encoder's own rate, as in: init 1 16000 0";
    AudioEncoderSettings s;
    // What is not read keeps its default, as a "%d %d %d" scan leaves it.
    NumberWords words(cmd.args);
    // The order here is the order of the words in the command: "init 2 44100" sets the first two
    // fields and leaves kbps at its default.
    int* fields[] = {&s.channels, &s.sampleRate, &s.kbps};
    for (int* field : fields) {
        const NumberWords::Result r = words.Int(*field);
        if (r == NumberWords::Result::TooLarge)
            return Refusal(words.NextWord() + " is too large", kForm).Print(ReceiverName(), text);
        if (r == NumberWords::Result::None) break;
    }
    const int r = Initialize(&s);
    if (r == 0) return 0;
    // The settings in use stay.
    const std::string pair = std::to_string(s.channels) + (s.channels == 1 ? " channel" : " channels") + " at " +
                             std::to_string(s.sampleRate) + " Hz";
    if (r == kPairRefused)
        return Refusal(pair + " is no pair the Vorbis encoder takes", kForm).Print(ReceiverName(), text);
    return Refusal("the Vorbis encoder cannot make " + std::to_string(s.kbps) + " kbit/s of " + pair, kForm)
        .Print(ReceiverName(), text);
}

int CAudio0x21Encoder::Initialize(const AudioEncoderSettings* settings) {
    const AudioEncoderSettings s = settings ? *settings : AudioEncoderSettings{};
    // The new codec opens beside the one in use: settings it refuses leave the node as it was.
    auto codec = std::make_unique<CCodecOgg>();
    const int opened = codec->InitCodec(s.sampleRate, s.channels, s.kbps, std::string());
    if (opened == kCodecPairRefused) return kPairRefused;
    if (opened != 0) return -1;
    CMutexLock lock(m_mutex);
    // Clears the old stream's partial block, held-back count and times, so that none of them shift
    // the new stream's timestamps. It takes m_mutex a second time on this thread.
    if (m_initialised) Uninitialize();
    m_channels = s.channels;
    m_sampleRate = s.sampleRate;
    m_kbps = s.kbps;
    m_bytesPerSample = 2;
    // Three seconds of raw input; the room grows when the coded bytes need more.
    m_capacity = static_cast<size_t>(s.sampleRate) * s.channels * 6;
    m_output.clear();
    m_output.reserve(m_capacity);
    m_blockSize = codec->GetFrameBytes();
    m_fill = 0;
    if (m_blockSize > 0) m_block.assign(static_cast<size_t>(m_blockSize), 0);
    m_codec = std::move(codec);
    m_initialised = true;
    lock.Release();
    // Sent now, ahead of any audio already queued behind the "init".
    SendHeader();
    return 0;
}

// Returns the node to its state before any Initialize, and can be repeated without effect. The
// channels, rate and kbps keep their old values, so m_initialised has to be checked before they
// are used.
int CAudio0x21Encoder::Uninitialize() {
    CMutexLock lock(m_mutex);
    m_initialised = false;
    m_codec.reset();
    m_output.clear();
    m_output.shrink_to_fit();
    m_block.clear();
    m_block.shrink_to_fit();
    m_blockSize = 0;
    m_fill = 0;
    m_capacity = 0;
    m_heldBack = 0;
    m_fillAtStart = 0;
    m_heldAtStart = 0;
    m_baseTime = kNoTime;
    m_sentEnd = kNoTime;
    return 0;
}

void CAudio0x21Encoder::AcceptAudio(const CMediaPacket& packet) {
    CMutexLock lock(m_mutex);
    int channels = 0, rate = 0;
    PcmPair(packet.format, &channels, &rate);
    if (!m_initialised) return;
    if (channels != m_channels || rate != m_sampleRate) {
        // Built while the lock is still held, because it reads the stream's settings.
        const std::string expected = Printed("PCM %d Hz, %d channels", m_sampleRate, m_channels);
        lock.Release();  // printed without the node's lock
        ReportDropped(m_dropNotice,
                      Printed("audio format 0x%x (PCM %d Hz, %d channels)", packet.format, rate, channels), expected);
        return;
    }
    // Holds the timestamp of the first input since the last packet went out; later input leaves it
    // alone until sending a packet sets it back to kNoTime.
    if (m_baseTime == kNoTime) m_baseTime = packet.timestamp;
    EncodeAudio(packet.data, packet.data ? packet.size : 0);
}

int CAudio0x21Encoder::EncodeAudio(const unsigned char* data, int size) {
    CMutexLock lock(m_mutex);
    if (!m_initialised || !m_codec) return -1;
    if (data == nullptr || size < 0) size = 0;
    // Encoding changes both counts, so the values from before this call are kept for the packet's
    // time below.
    m_heldAtStart = m_heldBack;
    m_fillAtStart = m_fill;
    m_output.clear();
    int durationSum = 0;
    int blocks = 0;
    try {
        auto encode = [&](const unsigned char* pcm, int bytes) {
            int duration = 0;
            if (m_codec->EncodeBlock(pcm, bytes, m_output, &duration, &m_heldBack) > 0) {
                ++blocks;
                durationSum += duration;
            }
        };
        // A codec without a fixed block size gets the input as it came, and m_block stays unused.
        if (m_blockSize <= 0) {
            encode(data, size);
        } else {
            int remaining = size;
            const unsigned char* in = data;
            // With a block size of 1024, 300 bytes waiting and 2000 arriving, this takes 724 and
            // then 1024 bytes, and the last 252 wait in m_block. After the loop m_fill plus the
            // remainder is below one block, so the copy further down fits.
            while (m_fill + remaining >= m_blockSize) {
                int take = m_blockSize - m_fill;
                std::memcpy(m_block.data() + m_fill, in, static_cast<size_t>(take));
                in += take;
                remaining -= take;
                encode(m_block.data(), m_blockSize);
                m_fill = 0;
            }
            if (remaining > 0) {
                std::memcpy(m_block.data() + m_fill, in, static_cast<size_t>(remaining));
                m_fill += remaining;
            }
        }
    } catch (const std::bad_alloc&) {
        // No room for the coded bytes: they are dropped and the base time stays.
        m_output.clear();
        MainPrintf("Audio framing error\n");
        return 0;
    }
    if (m_output.empty()) return 0;

    // Bytes become seconds through 2 bytes per sample, the channels and the rate. For 16000 Hz
    // mono, 3200 held-back bytes are 0.1 s and 320 waiting bytes 0.01 s, so a base time of 5.0
    // gives 4.89.
    const double time = m_baseTime - static_cast<double>(m_heldAtStart / 2 / m_channels) / m_sampleRate -
                        static_cast<double>(m_fillAtStart / 2 / m_channels) / m_sampleRate;
    auto* packet = new CMediaPacket(m_output.data(), time, MEDIA_FORMAT_VORBIS, durationSum / 1000.0, blocks, 0, 0,
                                    static_cast<int>(m_output.size()));
    std::ostringstream text;
    text << "A - outsize:" << m_output.size() << " fTime:" << time << " ndur:" << durationSum << "\r\n";
    Log(text.str(), LOGLEVEL_DEBUG);
    m_baseTime = kNoTime;
    // Durations are summed in milliseconds while packet times are in seconds. FinishStream
    // continues from this end.
    m_sentEnd = time + durationSum / 1000.0;
    lock.Release();
    SendToOutputs(CMessage(MSG_AUDIO_PACKET, packet, true, ROUTE_LOCAL));
    return 0;
}

void CAudio0x21Encoder::FinishStream() {
    CMutexLock lock(m_mutex);
    // A second flush of the same stream ends here, as the codec is already finished.
    if (!m_initialised || !m_codec || m_codec->IsFinished()) return;
    // The pages go on from the last packet's end; before any packet, the audio began at the
    // first input's time. Without any input there is nothing to hand on.
    const double time = m_sentEnd != kNoTime ? m_sentEnd : m_baseTime;
    if (time == kNoTime) return;
    m_output.clear();
    int durationSum = 0;
    int blocks = 0;
    try {
        int duration = 0;
        // The last block goes in short, with its m_fill bytes and no padding. It must come before
        // the codec's FinishStream, which closes the stream.
        if (m_fill > 0 && m_codec->EncodeBlock(m_block.data(), m_fill, m_output, &duration, &m_heldBack) > 0) {
            ++blocks;
            durationSum += duration;
        }
        m_fill = 0;
        duration = 0;
        if (m_codec->FinishStream(m_output, &duration) > 0) {
            ++blocks;
            durationSum += duration;
        }
    } catch (const std::bad_alloc&) {
        m_output.clear();
        MainPrintf("Audio framing error\n");
        return;
    }
    m_heldBack = 0;
    if (m_output.empty()) return;
    auto* packet = new CMediaPacket(m_output.data(), time, MEDIA_FORMAT_VORBIS, durationSum / 1000.0, blocks, 0, 0,
                                    static_cast<int>(m_output.size()));
    m_baseTime = kNoTime;
    m_sentEnd = time + durationSum / 1000.0;
    lock.Release();
    SendToOutputs(CMessage(MSG_AUDIO_PACKET, packet, true, ROUTE_LOCAL));
}

void CAudio0x21Encoder::SendHeader() {
    CMutexLock lock(m_mutex);
    CMediaPacket* header = nullptr;
    // Without a codec or header bytes the message still goes out with a null packet, so receivers
    // have to accept one. The packet is built under the lock because Initialize can replace the
    // codec.
    if (m_codec && m_codec->GetHeaderBytes() > 0)
        header = new CMediaPacket(m_codec->GetHeaderData(), 0.0, MEDIA_FORMAT_VORBIS, 0.0, 0, 0, 0,
                                  m_codec->GetHeaderBytes());
    lock.Release();
    SendToOutputs(CMessage(MSG_AUDIO_HEADER, header, true, ROUTE_LOCAL));
}
