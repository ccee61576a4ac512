/*
 * Encodes a raw PCM file in memory and sends the resulting frames as RTP. ParseOption fills the
 * Options, and Encode turns them into an audio profile, picks an encoder and feeds it the file
 * block by block. A collector attached as the encoder's sink moves the frames into m_frames.
 * Encode also derives the SDP medium and RTP parameters from the profile, so it has to succeed
 * before Send, which paces the frames by their timestamps.
 */
#include "liveencoder/audio/CPcmAudioInput.h"

#include "engine/base/Clock.h"
#include "liveencoder/audio/AudioEncoderRtpInfo.h"
#include "liveencoder/audio/AudioEncodings.h"
#include "liveencoder/config/CAudioProfile.h"
#include "liveencoder/audio/CFaacAudioEncoder.h"
#include "liveencoder/audio/CFfmpegAudioEncoder.h"
#include "liveencoder/audio/CG711AudioEncoder.h"
#include "liveencoder/media/CMediaFrame.h"
#include "liveencoder/config/ConfigTables.h"
#include "liveencoder/lib/rtp/CAudioRtpTransmitter.h"
#include "liveencoder/lib/rtp/RtpStreamParams.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>

namespace {

// Keeps what its feeder forwards, without a thread of its own.
class CFrameCollector : public CMediaSink {
public:
    ~CFrameCollector() override { StopNodeThread(); }
    void TakeInto(std::vector<CMediaFrame*>& frames) {
        // Asking for the count first means WaitForMessage is not called on an empty queue, where
        // there is nobody else to fill it.
        while (QueuedCount() > 0) {
            MediaNodeMessage message;
            if (!WaitForMessage(message)) break;
            if (message.type == MEDIA_MSG_FRAME && message.data) {
                frames.push_back(static_cast<CMediaFrame*>(message.data));  // the message's reference
                message.data = nullptr;
            }
            // A frame's data pointer is null by now, so releasing the message leaves the reference
            // with the vector. Other messages are released with their data untouched.
            ReleaseMessage(message);
        }
    }

protected:
    void ThreadMain() override {
        RunNodeLoop([](MediaNodeMessage&) {});
    }
};

// Accepts a whole decimal number from 1 to 10000000 and leaves out unchanged otherwise. "12x"
// fails on the leftover character, and "-5" wraps to a huge value that the upper limit rejects.
bool ParseCount(const std::string& text, uint32_t& out) {
    char* end = nullptr;
    unsigned long v = std::strtoul(text.c_str(), &end, 10);
    if (text.empty() || *end || v == 0 || v > 10000000) return false;
    out = static_cast<uint32_t>(v);
    return true;
}

}  // namespace

const char* CPcmAudioInput::Usage() {
    return "--pcm FILE --in-rate R --in-channels C [--rate R] [--channels C] [--bps B] [--es-out F]\n"
           "       [--frames-per-packet N] --audio aac-latm|aac|amr|mp2|mp2-pt14|alaw|ulaw|g711-alaw|g711-ulaw";
}

bool CPcmAudioInput::ParseOption(const std::string& name, const std::string& value, Options& o, std::string& error) {
    // Points at the field a numeric option fills, or is null for options that take text and for
    // unknown names.
    uint32_t* number = name == "--in-rate"             ? &o.inRate
                       : name == "--in-channels"       ? &o.inChannels
                       : name == "--rate"              ? &o.rate
                       : name == "--channels"          ? &o.channels
                       : name == "--bps"               ? &o.bitRate
                       : name == "--frames-per-packet" ? &o.framesPerPacket
                                                       : nullptr;
    if (number) {
        if (!ParseCount(value, *number)) error = name + " wants a positive number";
        return true;
    }
    if (name == "--pcm") {
        o.pcmFile = value;
    } else if (name == "--es-out") {
        o.esOut = value;
    } else if (name == "--audio") {
        static const char* const modes[] = {"aac-latm", "aac",  "amr",       "mp2",      "mp2-pt14",
                                            "alaw",     "ulaw", "g711-alaw", "g711-ulaw"};
        bool known = false;
        for (const char* m : modes) known = known || value == m;
        if (!known) error = "unknown --audio " + value;
        o.mode = value;
    } else {
        return false;
    }
    return true;
}

CPcmAudioInput::~CPcmAudioInput() {
    // Gives back the one reference per frame that TakeInto took over.
    for (CMediaFrame* f : m_frames) ReleaseMediaFrame(f);
}

bool CPcmAudioInput::Encode(const Options& o, std::string& error) {
    if (o.mode.empty() || o.inRate == 0 || o.inChannels == 0) {
        error = "--pcm needs --in-rate, --in-channels and --audio";
        return false;
    }
    std::ifstream in(o.pcmFile, std::ios::binary);
    if (!in) {
        error = "cannot open " + o.pcmFile;
        return false;
    }
    std::vector<char> raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // An odd last byte is dropped, so 5 bytes give 2 samples. The bytes FE FF combine to 0xFFFE,
    // which is -2; going through uint8_t prevents sign extension from spoiling the high byte.
    std::vector<int16_t> pcm(raw.size() / 2);
    for (size_t i = 0; i < pcm.size(); ++i)  // little-endian on disk
        pcm[i] = static_cast<int16_t>(static_cast<uint8_t>(raw[2 * i]) | static_cast<uint8_t>(raw[2 * i + 1]) << 8);

    CAudioProfile profile("audio", nullptr);
    profile.LoadVariables();
    profile.ReadConfig(false);
    profile.SetName("pcm");
    // The prefix chooses between two encoders for the same format: "g711-alaw" uses
    // CG711AudioEncoder, plain "alaw" goes through FFmpeg.
    const bool g711Encoder = o.mode.rfind("g711-", 0) == 0;
    const std::string m = g711Encoder ? o.mode.substr(5) : o.mode;
    const char* encoder = m == "aac" || m == "aac-latm" ? "faac" : g711Encoder ? "g711" : "ffmpeg";
    const char* encoding = m == "aac" || m == "aac-latm" ? "AAC"
                           : m == "amr"                  ? "AMR"
                           : m == "alaw"                 ? "ALAW"
                           : m == "ulaw"                 ? "ULAW"
                                                         : "MP3";
    // Set after ReadConfig, so that the options replace what was loaded.
    profile.SetStringValue(AudioVar::audioEncoder, encoder);
    profile.SetStringValue(AudioVar::audioEncoding, encoding);
    profile.SetBoolValue(AudioVar::rtpRFC3016, m == "aac-latm");
    profile.SetBoolValue(AudioVar::rtpUseMp3RtpPayload14, m == "mp2-pt14");
    profile.SetIntegerValue(AudioVar::audioSampleRate, static_cast<int32_t>(o.rate ? o.rate : o.inRate));
    profile.SetIntegerValue(AudioVar::audioChannels, static_cast<int32_t>(o.channels ? o.channels : o.inChannels));
    profile.SetIntegerValue(AudioVar::audioBitRateBps, static_cast<int32_t>(o.bitRate));
    profile.SetIntegerValue(AudioVar::rtpMaxFramesPerPacket, static_cast<int32_t>(o.framesPerPacket));

    const auto inChannels = static_cast<uint8_t>(o.inChannels);
    std::unique_ptr<CAudioEncoder> enc;
    if (std::strcmp(encoder, "faac") == 0)
        enc = std::make_unique<CFaacAudioEncoder>(&profile, nullptr, inChannels, o.inRate, 1460);
    else if (g711Encoder)
        enc = std::make_unique<CG711AudioEncoder>(&profile, nullptr, inChannels, o.inRate, 1460);
    else
        enc = std::make_unique<CFfmpegAudioEncoder>(&profile, nullptr, inChannels, o.inRate, 1460);
    // Its thread is not started: frames wait in its queue until TakeInto collects them on this
    // thread.
    CFrameCollector collector;
    enc->AddSink(&collector);
    if (!enc->Init()) {
        error = "the " + o.mode + " encoder cannot take this format (see the log line)";
        return false;
    }
    // Counted in values, not bytes: stereo gives 2048 for 1024 samples per channel. The last block
    // may be shorter.
    const size_t block = 1024 * o.inChannels;
    for (size_t pos = 0; pos < pcm.size(); pos += block) {
        const size_t n = std::min(block, pcm.size() - pos);
        void* data = std::malloc(n * 2);
        std::memcpy(data, pcm.data() + pos, n * 2);
        // The timestamp in microseconds is computed from the file position, so rounding errors do
        // not add up. At 48000 Hz stereo the second block has pos 2048 and gets 1024 * 1000000 /
        // 48000 = 21333.
        auto* frame = new CMediaFrame(FRAME_TYPE_PCM16, data, static_cast<uint32_t>(n * 2),  // owns data
                                      pos / o.inChannels * 1000000ull / o.inRate);
        enc->ProcessAudioFrame(*frame);
        ReleaseMediaFrame(frame);
        collector.TakeInto(m_frames);
    }
    enc->DoStopAudio();
    // Collects once more after the stop, to catch frames forwarded while the encoder was
    // finishing.
    collector.TakeInto(m_frames);
    enc->RemoveAllSinks();

    bool openRange = false;
    // Has to follow Init, which may change the profile; CG711AudioEncoder, for one, rewrites the
    // bit rate there.
    if (!CreateAudioSdpMedia(profile, m_media, openRange) || !GetAudioRtpPayloadInfo(profile, m_rtp)) {
        error = "no RTP payload format for " + o.mode;
        return false;
    }
    m_maxFramesPerPacket = profile.GetIntegerValue(AudioVar::rtpMaxFramesPerPacket);
    if (!o.esOut.empty()) {
        std::ofstream es(o.esOut, std::ios::binary | std::ios::trunc);
        for (CMediaFrame* f : m_frames) es.write(static_cast<const char*>(f->GetData()), f->GetDataLength());
        // Flushing brings out write errors that buffering would hide, and also catches a file that
        // could not be opened.
        if (!es.flush()) {
            error = "cannot write " + o.esOut;
            return false;
        }
    }
    // The comma expression sets the error text and yields false when there are no frames.
    return !m_frames.empty() || (error = "no frames encoded", false);
}

int CPcmAudioInput::Send(const RtpStreamParams& destination, long payloadSize, bool fast, double seconds) {
    CAudioRtpTransmitter transmitter(payloadSize, m_rtp, true, m_maxFramesPerPacket, false);
    transmitter.AddRtpDestination(destination);
    transmitter.StartNodeThread();
    transmitter.Start();
    CClock& clock = CClock::Get();
    const int64_t start = clock.MonotonicMicros();
    // Converts to microseconds, 2.5 becoming 2500000. Values from 9e18 up count as no limit,
    // because the cast to int64_t could overflow.
    const int64_t limit = seconds < 0 || seconds * 1e6 >= 9e18 ? INT64_MAX : static_cast<int64_t>(seconds * 1e6);
    for (CMediaFrame* f : m_frames) {
        // Signed: the first frames of a codec with priming are stamped before 0.
        const auto t = static_cast<int64_t>(f->GetTimestamp());
        // The limit applies to timestamps and not to elapsed time, so it holds in fast mode too.
        if (t >= limit) break;
        if (!fast) {
            // Measured from the common start, so delays do not accumulate. A frame stamped 40000
            // reached after 35000 microseconds waits 5000; a late one goes out at once.
            const int64_t wait = start + t - clock.MonotonicMicros();
            if (wait > 0) clock.SleepMicros(wait);
        }
        transmitter.EnqueueFrame(f);  // takes its own reference
    }
    transmitter.StopNodeThread();  // sends what is queued, then closes the session
    return 0;
}
