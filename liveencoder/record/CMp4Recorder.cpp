/*
 * Records an encoded stream, or raw pictures and sound when there is no stream, into an MP4 or 3GP
 * file. Messages drive it on the node's thread: start opens the file and adds tracks, frames go
 * through ProcessFrame to the writer of their medium, and stop flushes, closes and reworks the
 * file. One frame per medium is held back until its successor or the stop arrives. With audio on,
 * the first sound fixes the start of the movie and earlier pictures are dropped. A file lock spans
 * the recording and the rework, and the first failure is kept for callers to read.
 */
#include "liveencoder/record/CMp4Recorder.h"

#include "engine/base/Clock.h"
#include "engine/base/FileUtils.h"
#include "liveencoder/lib/aac/AacConfig.h"
#include "liveencoder/audio/AudioEncodings.h"
#include "liveencoder/audio/CAudioEncoder.h"
#include "liveencoder/config/CAudioProfile.h"
#include "liveencoder/config/CMainConfig.h"
#include "liveencoder/media/CMediaFrame.h"
#include "liveencoder/config/CMediaStream.h"
#include "liveencoder/config/CVideoProfile.h"
#include "liveencoder/config/ConfigTables.h"
#include "liveencoder/base/LiveLog.h"
#include "liveencoder/video/VideoEncoders.h"
#include "liveencoder/video/YuvFrameDescriptor.h"
#include "liveencoder/lib/avhint/HintTrackWriters.h"
#include "liveencoder/lib/mp4/CMp4File.h"
#include "liveencoder/lib/rtp/H264EncodedFrame.h"

#include <strings.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace {

// lstat does not follow links, so a link whose target is gone still counts as a taken name.
bool Exists(const std::string& name) {
    struct stat st;
    return lstat(name.c_str(), &st) == 0;
}

// a * scale / divisor without overflow, rounded down.
uint64_t Scale(uint64_t a, uint64_t scale, uint64_t divisor) {
    if (divisor == 0) return 0;
    // The product is formed in 128 bits. 23220 µs at 44100 ticks per second give 1024.002, so
    // 1024.
    return static_cast<uint64_t>(static_cast<unsigned __int128>(a) * scale / divisor);
}
// Half the divisor is added first, which rounds to the nearest: 1024 samples at 44100 Hz are
// 2089.8 ticks of 90000, here 2090, while Scale gives 2089.
uint64_t ScaleRounded(uint64_t a, uint64_t scale, uint64_t divisor) {
    if (divisor == 0) return 0;
    return static_cast<uint64_t>((static_cast<unsigned __int128>(a) * scale + divisor / 2) / divisor);
}

// The offset of the first 00 00 01 <code> at or after from; -1 when there is none.
long FindStartCode(const uint8_t* p, uint32_t n, uint8_t code, uint32_t from = 0) {
    // i + 3 < n keeps the code byte inside the data, and written as a sum it cannot wrap below
    // zero for short input.
    for (uint32_t i = from; i + 3 < n; ++i)
        if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1 && p[i + 3] == code) return static_cast<long>(i);
    return -1;
}

// VOP coding type (0 I, 1 P, 2 B, 3 S) of the first VOP, -1 without one.
int VopType(const uint8_t* p, uint32_t n, long* at = nullptr) {
    // B6 is the MPEG-4 VOP start code, and the top two bits of the byte behind it are the type:
    // 0x56 >> 6 is 1, a P picture. Without that byte the result is -1.
    long i = FindStartCode(p, n, 0xB6);
    if (i < 0 || static_cast<uint32_t>(i) + 4 >= n) return -1;
    if (at) *at = i;
    return p[i + 4] >> 6;
}

// Picture coding type (1 I, 2 P, 3 B) of an MPEG-1/2 picture, -1 without a picture start code.
int PictureType(const uint8_t* p, uint32_t n) {
    long i = FindStartCode(p, n, 0x00);
    if (i < 0 || static_cast<uint32_t>(i) + 5 >= n) return -1;
    return (p[i + 5] >> 3) & 7;
}

const H264EncodedFrame* H264Of(CMediaFrame* frame) {
    // the frame's data are the record (its length field is not the record's size)
    return static_cast<const H264EncodedFrame*>(frame->GetData());
}

// The length is compared with what is left behind the offset, because offset + length could
// overflow 32 bits. Empty units are refused, so callers may read the header byte.
bool UsableNal(const H264EncodedFrame& f, const H264NalUnit& n) {
    return f.buffer && n.length > 0 && n.offset <= f.bufferLength && n.length <= f.bufferLength - n.offset;
}

// An SEI NAL unit without its messages of payload types 3, 10, 11 and 12 (which refer to the
// stream's buffering and sub-sequences, meaningless in a file); empty when nothing remains.
std::vector<uint8_t> FilterSei(const uint8_t* nal, uint32_t length) {
    // The loop starts at 1 to leave out the NAL header, which is put back when out is built.
    std::vector<uint8_t> rbsp;  // without emulation prevention bytes
    for (uint32_t i = 1, zeros = 0; i < length; ++i) {
        // In 00 00 03 01 the 03 was inserted by the encoder; dropping it gives 00 00 01, and sizes
        // below count without such bytes.
        if (zeros >= 2 && nal[i] == 3) {
            zeros = 0;
            continue;
        }
        zeros = nal[i] == 0 ? zeros + 1 : 0;
        rbsp.push_back(nal[i]);
    }
    std::vector<uint8_t> kept;
    size_t p = 0;
    bool any = false;
    // A last byte of 0x80 holds the closing bits and is no message.
    while (p < rbsp.size() && !(rbsp[p] == 0x80 && p + 1 == rbsp.size())) {
        const size_t start = p;
        // Type and size are each a run of FF bytes plus one smaller byte: FF 05 means 255 + 5 =
        // 260.
        uint32_t type = 0, size = 0;
        while (p < rbsp.size() && rbsp[p] == 0xFF) type += rbsp[p++];
        if (p >= rbsp.size()) break;
        type += rbsp[p++];
        while (p < rbsp.size() && rbsp[p] == 0xFF) size += rbsp[p++];
        if (p >= rbsp.size()) break;
        size += rbsp[p++];
        if (size > rbsp.size() - p) break;  // a cut message ends the list
        p += size;
        if (type == 3 || type == 10 || type == 11 || type == 12) continue;
        // The copy begins at start, so the type and size bytes go along with the payload.
        kept.insert(kept.end(), rbsp.begin() + static_cast<long>(start), rbsp.begin() + static_cast<long>(p));
        any = true;
    }
    if (!any) return {};
    // The closing byte was not copied with the messages and is added again.
    kept.push_back(0x80);
    std::vector<uint8_t> out{nal[0]};
    uint32_t zeros = 0;
    for (uint8_t b : kept) {
        // Dropping messages can bring other bytes together, so the escape bytes are worked out
        // anew: 00 00 01 becomes 00 00 03 01.
        if (zeros >= 2 && b <= 3) {
            out.push_back(3);
            zeros = 0;
        }
        out.push_back(b);
        zeros = b == 0 ? zeros + 1 : 0;
    }
    return out;
}

// Big-endian, four bytes: 300 becomes 00 00 01 2C. In an MP4 sample this length stands where a
// byte stream has a start code.
void AppendLength(std::vector<uint8_t>& out, uint32_t length) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(length >> s));
}

}  // namespace

// A null stream selects raw recording throughout the class, with the main set supplying names,
// sizes and switches.
CMp4Recorder::CMp4Recorder(CMediaStream* stream, CMainConfig* mainSet) : m_stream(stream), m_mainSet(mainSet) {
    if (m_stream) {
        m_videoProfile = m_stream->GetVideoProfile();
        m_audioProfile = m_stream->GetAudioProfile();
    }
}

CMp4Recorder::~CMp4Recorder() {
    // The thread goes first, since it uses the file, the lock and the held frames that are given
    // up below.
    StopNodeThread();
    if (m_file) MP4Close(m_file);  // only when the thread never ran its stop
    UnlockFile();
    Release(m_videoPending);
    Release(m_audioPending);
}

std::string CMp4Recorder::GetFileName() const {
    // The name is set on the recorder's thread while others may ask for it, so a copy is returned
    // under the mutex.
    std::lock_guard<std::mutex> lock(m_nameMutex);
    return m_fileName;
}

// Looks at the parts between slashes and refuses one that is exactly "..": "a/../b.mp4" fails,
// "a..b.mp4" passes. Empty and absolute names fail as well.
bool CMp4Recorder::IsSafeFileName(const std::string& name) {
    if (name.empty() || name[0] == '/') return false;
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = name.find('/', start);
        if (end == std::string::npos) end = name.size();
        if (end - start == 2 && name.compare(start, 2, "..") == 0) return false;
        start = end + 1;
    }
    return true;
}

// An ending .mp4 in any case is replaced, so "clip.MP4" becomes "clip_" plus date, "_", time and
// ".mp4". tm_year counts from 1900 and tm_mon from 0, hence the additions.
std::string CMp4Recorder::TimedFileName(const std::string& name, const std::tm& local) {
    std::string base = name;
    if (base.size() >= 4 && strcasecmp(base.c_str() + base.size() - 4, ".mp4") == 0) base.resize(base.size() - 4);
    char suffix[64];
    std::snprintf(suffix, sizeof suffix, "_%04u%02u%02u_%02u%02u%02u.mp4", static_cast<unsigned>(local.tm_year + 1900),
                  static_cast<unsigned>(local.tm_mon + 1), static_cast<unsigned>(local.tm_mday),
                  static_cast<unsigned>(local.tm_hour), static_cast<unsigned>(local.tm_min),
                  static_cast<unsigned>(local.tm_sec));
    return base + suffix;
}

// Gives back the held reference and empties the slot, so the frame is not released twice and the
// next one counts as a first frame.
void CMp4Recorder::Release(Pending& pending) {
    ReleaseMediaFrame(pending.frame);
    pending = Pending{};
}

void CMp4Recorder::ThreadMain() {
    RunNodeLoop(
        [this](MediaNodeMessage& message) {
            switch (message.type) {
            case MEDIA_MSG_START:
                StartRecord();
                break;
            case MEDIA_MSG_STOP:
            // Ending the thread also completes a running recording; StopRecord does little when
            // none is running.
            case MEDIA_MSG_STOP_THREAD:
                StopRecord();
                break;
            case MEDIA_MSG_FRAME:
                if (message.data) {
                    ProcessFrame(static_cast<CMediaFrame*>(message.data));  // takes the reference
                    // The reference now belongs to ProcessFrame, so the message must no longer
                    // name the frame.
                    message.data = nullptr;
                }
                break;
            default:
                break;
            }
        },
        "recorder - had msg after stop");
}

// Picks the name, takes the lock and opens the file by recordMp4FileStatus: 0 adds to an existing
// file, 1 makes it anew, 2 makes a new one under a timed name if the name is taken. The lock has
// to come before the opening, because creating cuts the file. On failure m_file stays unset and no
// lock is held.
bool CMp4Recorder::OpenFile() {
    std::string name = m_stream ? TextValue(*m_stream, StreamVar::recordFile) : TextValue(*m_mainSet, MainVar::recordRawMp4File);
    if (!IsSafeFileName(name)) {
        LogError("recorder - refusing file name \"%s\": it must be relative and without \"..\"", name.c_str());
        return false;
    }
    // The 3GP brand needs each enabled medium to fit: H.263 with AMR, or one of them alone. H.263
    // with AAC gives a plain MP4, and so does a raw recording.
    const bool gpp = m_stream && (m_videoOn || m_audioOn) &&
                     (!m_videoOn || IsWord(m_videoProfile->GetStringValue(VideoVar::videoEncoding), "H263")) &&
                     (!m_audioOn || IsWord(m_audioProfile->GetStringValue(AudioVar::audioEncoding), "AMR"));
    auto create = [&](const std::string& file) {
        LogDebug("Creating huge file - %s", "no");
        static const char* const kBrands[] = {"3gp5", "3gp4"};
        return gpp ? MP4CreateEx(file, 0, true, false, "3gp5", 1, kBrands, 2)
                   : MP4CreateEx(file, 0, true, true, nullptr, 0, nullptr, 0);
    };
    const int status = m_mainSet->GetIntegerValue(MainVar::recordMp4FileStatus);
    // A file another recording is writing is neither cut nor added to.
    auto held = [&](const std::string& file) {
        // Only a status other than 0 may create the file while locking; adding to a file must not
        // bring an empty one into being.
        if (LockFile(file, status != 0)) return false;
        // Makes StartRecord return at once on repeated starts until a stop clears the flag, so the
        // refusal is reported once.
        m_openRefused = true;
        LogError("recorder - %s is being written by another recording; this recording is not made", file.c_str());
        SetFailure("can't open " + file + ": another recording is writing it");
        return true;
    };
    switch (status) {
    case 0:
        if (held(name)) return false;
        m_file = MP4Modify(name);
        break;
    case 1:
        if (held(name)) return false;
        m_file = create(name);
        break;
    case 2:
        if (Exists(name)) {
            // a name of the local time; within one second the same name comes back, so wait
            std::string candidate;
            // Fifty tries with 100 ms between them wait up to 4.9 s, while the timed name changes
            // once a second.
            for (int attempt = 0; attempt < 50; ++attempt) {
                if (attempt) CClock::Get().SleepMicros(100000);
                CClock& clock = CClock::Get();
                candidate = TimedFileName(name, clock.LocalTime(clock.WallMicros()));
                LogError("trying file %s", candidate.c_str());
                if (!Exists(candidate)) break;
                // An empty candidate after the loop tells that no free name was found.
                candidate.clear();
            }
            if (candidate.empty()) {
                LogError("recorder - no free name for %s", name.c_str());
                return false;
            }
            name = candidate;
        }
        if (held(name)) return false;
        m_file = create(name);
        break;
    default:
        LogError("recorder - recordMp4FileStatus %d is not 0, 1 or 2", status);
        return false;
    }
    if (!m_file) {
        // the layer has said why
        UnlockFile();
        // As with a held lock, later starts are turned away until a stop.
        m_openRefused = true;
        SetFailure("can't open " + name);
        return false;
    }
    std::lock_guard<std::mutex> lock(m_nameMutex);
    m_fileName = name;
    return true;
}

// Adds the track and sets m_videoFrameType, by which ProcessFrame later recognises the frames that
// belong to it. False makes StartRecord abandon the file.
bool CMp4Recorder::AddVideoTrack() {
    if (!m_stream) {
        m_videoTrack = MP4AddVideoTrack(m_file, m_videoTimeScale, MP4_INVALID_DURATION, m_mainSet->GetRawWidth(),
                                        m_mainSet->GetRawHeight(), MP4_YUV12_VIDEO_TYPE);
        m_videoFrameType = FRAME_TYPE_YUV420P;
        MP4SetVideoProfileLevel(m_file, 255);
        return m_videoTrack != MP4_INVALID_TRACK_ID;
    }
    const VideoMediaInfo info = GetVideoMediaInfo(*m_videoProfile);
    const auto width = static_cast<uint16_t>(m_videoProfile->GetIntegerValue(VideoVar::videoWidth));
    const auto height = static_cast<uint16_t>(m_videoProfile->GetIntegerValue(VideoVar::videoHeight));
    m_videoFrameType = info.frameType;
    // The flags count for every track: H.263 and H.264 are neither ISMA media nor in the descriptor.
    if (!info.isma) m_isma = false;
    if (!info.iod) m_iod = false;
    switch (info.frameType) {
    case FRAME_TYPE_H263: {
        // The profile holds kbit/s and the track takes bit/s: 64 becomes 64000.
        const uint32_t rate = static_cast<uint32_t>(m_videoProfile->GetIntegerValue(VideoVar::videoBitRate)) * 1000;
        m_videoTrack = MP4AddH263VideoTrack(m_file, m_videoTimeScale, MP4_INVALID_DURATION, width, height, 10, 0, 0, 0);
        if (m_videoTrack != MP4_INVALID_TRACK_ID) MP4SetH263Bitrates(m_file, m_videoTrack, rate, rate);
        break;
    }
    case FRAME_TYPE_H264: {
        // One number holds three bytes: 0x42E01E is split into profile 0x42, compatibility 0xE0
        // and level 0x1E.
        const uint32_t id = H264ProfileLevelId(*m_videoProfile);
        LogDebug("h264 track %x %x %x", (id >> 16) & 0xFF, (id >> 8) & 0xFF, id & 0xFF);
        m_videoTrack = MP4AddH264VideoTrack(m_file, m_videoTimeScale, MP4_INVALID_DURATION, width, height,
                                            static_cast<uint8_t>(id >> 16), static_cast<uint8_t>(id >> 8),
                                            static_cast<uint8_t>(id), 3);
        MP4SetVideoProfileLevel(m_file, 0x7F);
        m_isma = m_iod = false;
        break;
    }
    case FRAME_TYPE_H261:
        LogError("H.261 recording is not supported");
        return false;
    case 0:
        return false;
    default:
        // Without an MP4 object type the track could not say what its samples are.
        if (info.mp4ObjectType == 0) return false;
        m_videoTrack =
            MP4AddVideoTrack(m_file, m_videoTimeScale, MP4_INVALID_DURATION, width, height, info.mp4ObjectType);
        MP4SetVideoProfileLevel(m_file, info.profileLevel);
        if (m_videoTrack != MP4_INVALID_TRACK_ID && info.config && info.configLength)
            MP4SetTrackESConfiguration(m_file, m_videoTrack, info.config, info.configLength);
        break;
    }
    return m_videoTrack != MP4_INVALID_TRACK_ID;
}

// Like AddVideoTrack, it sets the frame type that ProcessFrame compares. It may also change
// m_audioTimeScale, so audio times must be converted after it.
bool CMp4Recorder::AddAudioTrack() {
    if (!m_stream) {
        m_audioTrack =
            MP4AddAudioTrack(m_file, m_audioTimeScale, MP4_INVALID_DURATION, MP4_PCM16_BIG_ENDIAN_AUDIO_TYPE);
        MP4SetAudioProfileLevel(m_file, 255);
        m_audioFrameType = FRAME_TYPE_PCM16;
        const int channels = m_mainSet->GetIntegerValue(MainVar::audioChannels);
        // At least 1, because StopRecord divides by this count.
        m_rawChannels = channels > 0 ? static_cast<uint32_t>(channels) : 1;
        if (Mp4Track* t = m_file->Track(m_audioTrack)) t->channels = static_cast<uint16_t>(m_rawChannels);
        return m_audioTrack != MP4_INVALID_TRACK_ID;
    }
    AudioMediaInfo info;
    m_audioFrameType = GetAudioMediaInfo(*m_audioProfile, info);
    if (!info.isma) m_isma = false;
    if (!info.iod) m_iod = false;
    if (m_audioFrameType == FRAME_TYPE_AMR_NB || m_audioFrameType == FRAME_TYPE_AMR_WB) {
        const bool wide = m_audioFrameType == FRAME_TYPE_AMR_WB;
        // AMR has a fixed rate per variant, which replaces the configured one as the track's time
        // scale. The movie time scale has been set by then and keeps its value.
        m_audioTimeScale = wide ? 16000 : 8000;
        m_audioTrack = MP4AddAmrAudioTrack(m_file, m_audioTimeScale, 0, 0, 1, wide);
        return m_audioTrack != MP4_INVALID_TRACK_ID;
    }
    if (m_audioFrameType == 0) return false;
    MP4SetAudioProfileLevel(m_file, info.profileLevel);
    m_audioTrack = MP4AddAudioTrack(m_file, m_audioTimeScale, MP4_INVALID_DURATION, info.objectType);
    if (m_audioTrack == MP4_INVALID_TRACK_ID) return false;
    const int channels = m_audioProfile->GetIntegerValue(AudioVar::audioChannels);
    if (Mp4Track* t = m_file->Track(m_audioTrack)) t->channels = static_cast<uint16_t>(channels > 0 ? channels : 1);
    // The track describes the AAC frames themselves: the AudioSpecificConfig, even where the RTP
    // side uses the LATM StreamMuxConfig.
    std::vector<uint8_t> config = info.config;
    if (m_audioFrameType == FRAME_TYPE_AAC)
        config = MakeAudioSpecificConfig(m_audioTimeScale, static_cast<uint32_t>(channels > 0 ? channels : 1));
    if (!config.empty())
        MP4SetTrackESConfiguration(m_file, m_audioTrack, config.data(), static_cast<uint32_t>(config.size()));
    return true;
}

// For a file that is open but lacks a track. m_started is still false at this point, so the frames
// that follow are released unwritten.
void CMp4Recorder::Abandon(const char* error) {
    LogError("%s", error);
    SetFailure(error);
    MP4Close(m_file);
    m_file = MP4_INVALID_FILE_HANDLE;
    UnlockFile();
}

// False means one thing: another holder has the lock. When the name cannot be opened, is no
// regular file or cannot be locked for another reason, the result is true without a lock, and the
// opening that follows decides.
bool CMp4Recorder::LockFile(const std::string& name, bool create) {
    // One descriptor is kept, so the earlier lock is given up before a new one is tried.
    UnlockFile();
    // Not truncated here: the layer cuts the file once the lock is held.
    const int fd = ::open(name.c_str(), O_RDWR | (create ? O_CREAT : 0) | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC | O_NONBLOCK,
                          0644);
    // A name that cannot be opened is the layer's to refuse, with its reason.
    if (fd < 0) return true;
    struct stat st {};
    // The open does not block, so a pipe or device gets this far and is turned away here.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return true;
    }
    const FileLockStatus lock = LockWholeFile(fd);
    if (lock != FileLockStatus::Locked) {
        ::close(fd);
        return lock != FileLockStatus::HeldElsewhere;
    }
    // Kept open on purpose: closing the descriptor is how UnlockFile ends the lock.
    m_lockFd = fd;
    return true;
}

// Compares inode and device of the locked descriptor with those the name has now, and moves the
// lock when they differ. If either cannot be read, the present lock stays. It has to run after
// each step that may replace the file.
void CMp4Recorder::FollowFile(const std::string& name) {
    // The layer completes a file by putting a new one in its place; the lock goes with the name.
    struct stat held {}, now {};
    if (m_lockFd < 0 || ::fstat(m_lockFd, &held) != 0 || ::stat(name.c_str(), &now) != 0) return;
    if (held.st_ino != now.st_ino || held.st_dev != now.st_dev) LockFile(name, false);
}

// The -1 makes a second call harmless and tells FollowFile that there is no lock.
void CMp4Recorder::UnlockFile() {
    if (m_lockFd >= 0) ::close(m_lockFd);
    m_lockFd = -1;
}

// Clears the state of the last recording, settles which media are on, fixes the time scales, and
// then opens the file and adds the tracks. The scales must be known before the tracks are made.
// m_started is set last, so after a failed start frames are dropped.
bool CMp4Recorder::StartRecord() {
    if (m_started) return true;
    if (!m_mainSet || m_openRefused) return false;  // said once already; a stop clears it
    m_writeFailed = false;
    {
        // The lock covers just this block, because SetFailure and OpenFile take the same mutex
        // further down and it cannot be taken twice by one thread.
        std::lock_guard<std::mutex> lock(m_nameMutex);
        m_failure.clear();
    }
    // Both start true, and a track that does not fit clears them; StopRecord reads what is left.
    m_isma = m_iod = true;
    m_videoFrameType = m_audioFrameType = 0;
    m_videoTrack = m_audioTrack = MP4_INVALID_TRACK_ID;
    m_videoFrameCount = m_audioFrameCount = 0;
    m_videoElapsed = m_audioDuration = 0;
    m_lastRawVideoDuration = 0;
    m_amrModeSet = 0;
    m_sps.clear();
    m_pps.clear();
    int32_t rate;
    if (m_stream) {
        m_videoOn = m_stream->GetBoolValue(StreamVar::videoEnabled) && m_videoProfile;
        m_audioOn = m_stream->GetBoolValue(StreamVar::audioEnabled) && m_audioProfile;
        m_textOn = m_stream->GetBoolValue(StreamVar::textEnabled);
        rate = m_audioProfile ? m_audioProfile->GetIntegerValue(AudioVar::audioSampleRate) : 0;
    } else {
        m_videoOn =
            m_mainSet->GetBoolValue(MainVar::videoEnable) && m_mainSet->GetBoolValue(MainVar::recordRawMp4Video);
        m_audioOn =
            m_mainSet->GetBoolValue(MainVar::audioEnable) && m_mainSet->GetBoolValue(MainVar::recordRawMp4Audio);
        m_textOn = false;
        rate = m_mainSet->GetIntegerValue(MainVar::audioSampleRate);
    }
    // The rate becomes the audio time scale, by which times are multiplied and divided, so it must
    // be positive.
    if (m_audioOn && rate <= 0) {
        LogError("recorder - audio sample rate %d", static_cast<int>(rate));
        return false;
    }
    m_audioTimeScale = rate > 0 ? static_cast<uint32_t>(rate) : 90000;
    m_videoTimeScale = 90000;
    // Both tracks then count in the same ticks, for example 44100 a second instead of 90000 for
    // the pictures.
    if (m_audioOn && m_mainSet->GetBoolValue(MainVar::recordMp4VideoTimescaleUsesAudio))
        m_videoTimeScale = m_audioTimeScale;
    m_movieTimeScale = (m_videoOn || m_textOn) ? m_videoTimeScale : m_audioTimeScale;

    if (!OpenFile()) return false;
    MP4SetTimeScale(m_file, m_movieTimeScale);
    char tool[64];
    std::snprintf(tool, sizeof tool, "quorlin version %s %s", "1.0", "linux");
    MP4SetMetadataTool(m_file, tool);
    if (m_videoOn && !AddVideoTrack()) {
        Abandon(m_stream ? "can't create encoded video track" : "can't create raw video track");
        return false;
    }
    if (m_audioOn && !AddAudioTrack()) {
        Abandon(m_stream ? "can't create encoded audio track" : "can't create raw audio track");
        return false;
    }
    // Without audio there is no first sound to wait for, so pictures are taken at once.
    m_audioStarted = !m_audioOn;
    m_started = true;
    return true;
}

// The first reason is kept, since later failures often just follow from it. StartRecord clears it.
void CMp4Recorder::SetFailure(const std::string& what) {
    std::lock_guard<std::mutex> lock(m_nameMutex);
    if (m_failure.empty()) m_failure = what;
}

std::string CMp4Recorder::GetFailure() const {
    std::lock_guard<std::mutex> lock(m_nameMutex);
    return m_failure;
}

// After this ProcessFrame drops further frames, and StopRecord closes the file but leaves out
// hinting and the other rework.
void CMp4Recorder::WriteFailed() {
    if (m_writeFailed) return;
    m_writeFailed = true;
    // the layer prints its first failure; say so here only when it did not
    const std::string why = m_file ? m_file->Failure() : std::string();
    if (why.empty())
        LogError("recorder - a sample of %s could not be written; recording stopped", GetFileName().c_str());
    SetFailure(why.empty() ? "a sample could not be written" : why);
}

// Owns the frame's reference: it is released here or passed to a writer, which releases or holds
// it. A frame whose type is not that of an enabled track is dropped.
void CMp4Recorder::ProcessFrame(CMediaFrame* frame) {
    if (!m_started || m_writeFailed) {
        ReleaseMediaFrame(frame);
        return;
    }
    const uint16_t type = frame->GetType();
    if (m_audioOn && type == m_audioFrameType) {
        ++m_audioFrameCount;
        if (m_stream)
            WriteEncodedAudio(frame);
        else
            WriteRawAudio(frame);
    } else if (m_videoOn && type == m_videoFrameType) {
        ++m_videoFrameCount;
        if (m_stream)
            WriteVideoFrame(frame);
        else
            WriteRawVideo(frame);
    } else {
        ReleaseMediaFrame(frame);
    }
}

void CMp4Recorder::WriteRawPcm(CMediaFrame* frame, MP4Duration duration) {
    const auto* p = static_cast<const uint8_t*>(frame->GetData());
    // Clearing the lowest bit leaves out an odd last byte, so 5 bytes count as 4 and p[i + 1]
    // stays inside the data.
    const uint32_t n = frame->GetDataLength() & ~1u;
    m_sample.resize(n);
    for (uint32_t i = 0; i < n; i += 2) {  // machine order (little) to big-endian
        m_sample[i] = p[i + 1];
        m_sample[i + 1] = p[i];
    }
    if (!MP4WriteSample(m_file, m_audioTrack, m_sample.data(), n, duration, 0, true)) WriteFailed();
}

// Writes the held frame with the time up to the new one as its duration, so a pause in the source
// lengthens the sample before it. The new frame is then held; StopRecord writes the last.
void CMp4Recorder::WriteRawAudio(CMediaFrame* frame) {
    if (!m_audioPending.frame) {
        LogDebug("First raw audio frame at %" PRIu64, frame->GetTimestamp());
        // WriteRawVideo drops pictures before this time and lets the first one begin here.
        m_audioStart = frame->GetTimestamp();
        m_audioStarted = true;
        m_audioPending = {frame, frame->GetTimestamp()};
        return;
    }
    // The difference below is unsigned, so a step back would turn into a huge duration.
    if (frame->GetTimestamp() < m_audioPending.timestamp) {
        LogError("recorder - audio frame at %" PRIu64 " is before its predecessor at %" PRIu64 "; dropped",
                 frame->GetTimestamp(), m_audioPending.timestamp);
        ReleaseMediaFrame(frame);
        return;
    }
    // 20000 µs on a track of 8000 ticks per second are 160 ticks.
    WriteRawPcm(
        m_audioPending.frame,
        MP4ConvertToTrackDuration(m_file, m_audioTrack, frame->GetTimestamp() - m_audioPending.timestamp, 1000000));
    Release(m_audioPending);
    m_audioPending = {frame, frame->GetTimestamp()};
}

// Differs from raw sound in that the frame brings its own length, which is what its sample is
// written with.
void CMp4Recorder::WriteEncodedAudio(CMediaFrame* frame) {
    // Signed: the first frames of a codec with priming may fall before time 0.
    if (m_audioPending.frame &&
        static_cast<int64_t>(frame->GetTimestamp()) < static_cast<int64_t>(m_audioPending.timestamp)) {
        LogError("recorder - audio frame at %" PRIu64 " is before its predecessor at %" PRIu64 "; dropped",
                 frame->GetTimestamp(), m_audioPending.timestamp);
        ReleaseMediaFrame(frame);
        return;
    }
    const auto* p = static_cast<const uint8_t*>(frame->GetData());
    // Bits 3 to 6 of an AMR frame's first byte name its mode: 0x3C gives 7 and sets bit 7. The set
    // is collected here and written by StopRecord.
    if ((m_audioFrameType == FRAME_TYPE_AMR_NB || m_audioFrameType == FRAME_TYPE_AMR_WB) && p && frame->GetDataLength())
        m_amrModeSet = static_cast<uint16_t>(m_amrModeSet | (1u << ((p[0] >> 3) & 15)));
    if (!m_audioPending.frame) {
        LogDebug("record audio start %" PRIu64, frame->GetTimestamp());
        // The first frames of a codec with priming hold no input: the track's edit list skips
        // them, and the pictures start where the first input sample does.
        m_audioDelay = m_audioDelayUs = 0;
        // The delay is counted in samples at the encoder's output rate and is needed twice, in
        // track ticks for the edit list and in µs for the pictures. 1024 samples at 44100 Hz are
        // 23219 µs, rounded down.
        if (m_stream && m_stream->m_audioEncoder) {
            const CAudioEncoder* encoder = m_stream->m_audioEncoder;
            const uint32_t rate = encoder->GetDestinationSampleRate();
            if (rate > 0) {
                m_audioDelay = Scale(encoder->GetDelaySamples(), m_audioTimeScale, rate);
                m_audioDelayUs = Scale(encoder->GetDelaySamples(), 1000000, rate);
            }
        }
        m_audioStart = frame->GetTimestamp();
        m_audioStarted = true;
        m_audioPending = {frame, frame->GetTimestamp()};
        return;
    }
    CMediaFrame* pending = m_audioPending.frame;
    // The distance to the new frame in track ticks. The unsigned difference is also right when the
    // held frame lies before time 0: from -1000 to 20000 it is 21000 µs.
    const uint64_t elapsed = Scale(frame->GetTimestamp() - m_audioPending.timestamp, m_audioTimeScale, 1000000);
    const uint64_t duration = ScaleRounded(pending->GetDuration(), m_audioTimeScale, pending->GetDurationScale());
    if (elapsed > duration) {
        m_audioDuration += elapsed - duration;
        LogError("adding encoded %" PRId64 " samples", static_cast<int64_t>(elapsed - duration));
    }
    m_audioDuration += duration;
    if (!MP4WriteSample(m_file, m_audioTrack, static_cast<const uint8_t*>(pending->GetData()), pending->GetDataLength(),
                        duration, 0, true))
        WriteFailed();
    Release(m_audioPending);
    m_audioPending = {frame, frame->GetTimestamp()};
}

// Writes one picture as packed planes, Y, U, V, of the configured size. It leaves the reference
// with the caller, and a picture it refuses adds no sample.
void CMp4Recorder::WriteRawPicture(CMediaFrame* frame, MP4Duration duration) {
    if (frame->GetDataLength() < sizeof(YuvFrameDescriptor)) return;
    const auto* d = static_cast<const YuvFrameDescriptor*>(frame->GetData());
    const uint32_t w = m_mainSet->GetRawWidth(), h = m_mainSet->GetRawHeight();
    const uint32_t ySize = m_mainSet->GetRawYSize(), uvSize = m_mainSet->GetRawUVSize();
    const uint32_t size = m_mainSet->GetRawPictureSize();
    if (d->width != w || d->height != h || !d->yPlane || !d->uPlane || !d->vPlane) {
        LogError("recorder - raw picture %ux%u is not %ux%u; dropped", d->width, d->height, w, h);
        return;
    }
    const uint8_t* start = static_cast<const uint8_t*>(frame->GetData()) + sizeof(YuvFrameDescriptor);
    const uint8_t* bytes = d->yPlane;
    // Planes that lie back to back behind the descriptor can be written from where they are; any
    // other layout is first gathered in m_picture.
    const bool inPlace = d->yPlane == start && d->uPlane == d->yPlane + ySize && d->vPlane == d->uPlane + uvSize &&
                         frame->GetDataLength() - sizeof(YuvFrameDescriptor) >= size;
    if (!inPlace) {
        // Sized once and then reused, as pictures of another size were turned away above.
        if (m_picture.empty()) {
            LogDebug("Mallocing %u", size);
            m_picture.resize(size);
        }
        uint8_t* out = m_picture.data();
        // Copies w bytes per row and skips the padding: with width 176 and stride 192, 16 bytes of
        // each row are left out.
        for (uint32_t y = 0; y < h; ++y) std::memcpy(out + y * w, d->yPlane + y * d->yStride, w);
        // Chroma has half the width and height: 88x72 for a picture of 176x144.
        const uint32_t cw = w / 2, ch = h / 2;
        for (uint32_t y = 0; y < ch && cw; ++y) {
            std::memcpy(out + ySize + y * cw, d->uPlane + y * d->uvStride, cw);
            std::memcpy(out + ySize + uvSize + y * cw, d->vPlane + y * d->uvStride, cw);
        }
        bytes = out;
    }
    if (!MP4WriteSample(m_file, m_videoTrack, bytes, size, duration, 0, true)) WriteFailed();
    // StopRecord gives the last picture this duration, since nothing follows to measure it by.
    m_lastRawVideoDuration = duration;
}

void CMp4Recorder::WriteRawVideo(CMediaFrame* frame) {
    // Until the first sound arrives the start of the movie is unknown, so pictures cannot be
    // placed.
    if (!m_audioStarted) {
        ReleaseMediaFrame(frame);
        return;
    }
    const uint64_t ts = frame->GetTimestamp();
    if (!m_videoPending.frame) {
        if (m_audioOn && ts < m_audioStart) {
            ReleaseMediaFrame(frame);
            return;
        }
        LogDebug("First raw video frame at %" PRIu64, ts);
        // The first picture is dated back to the first sound to leave no gap. With sound at
        // 1000000, this picture at 1010000 and the next at 1050000, it lasts 50000 µs.
        m_videoPending = {frame, m_audioOn ? m_audioStart : ts};
        return;
    }
    // Compared with the frame's own time, as the held timestamp may have been moved to the start
    // of the sound.
    if (ts < m_videoPending.frame->GetTimestamp()) {
        LogError("recorder - video frame at %" PRIu64 " is before its predecessor at %" PRIu64 "; dropped", ts,
                 m_videoPending.frame->GetTimestamp());
        ReleaseMediaFrame(frame);
        return;
    }
    WriteRawPicture(m_videoPending.frame,
                    MP4ConvertToTrackDuration(m_file, m_videoTrack, ts - m_videoPending.timestamp, 1000000));
    Release(m_videoPending);
    m_videoPending = {frame, ts};
}

// Reads the answer from the coded bytes, in the way each format marks a picture that needs no
// earlier one. WriteVideoFrame uses it to choose the first picture of the file.
bool CMp4Recorder::IsKeyFrame(CMediaFrame* frame) const {
    const auto* p = static_cast<const uint8_t*>(frame->GetData());
    const uint32_t n = frame->GetDataLength();
    switch (m_videoFrameType) {
    case FRAME_TYPE_MPEG4_VIDEO: {
        long at = 0;
        const int type = VopType(p, n, &at);
        if (type < 0) {
            LogError("Couldn't find vop header");
            return false;
        }
        if (type != 0) {
            LogDebug("%" PRIu64 " wrong vop type %d %02x %02x %02x %02x %02x", frame->GetTimestamp(), type, p[at],
                     p[at + 1], p[at + 2], p[at + 3], p[at + 4]);
            return false;
        }
        return true;
    }
    case FRAME_TYPE_H263:
        // This bit of the H.263 picture header is the coding type, 0 for intra; it lies in the
        // fifth byte, so shorter data are no key frame.
        return n >= 5 && (p[4] & 2) == 0;
    case FRAME_TYPE_H264: {
        const H264EncodedFrame* f = H264Of(frame);
        if (!f || !f->nals) return false;
        // Type 5 is an IDR slice; one usable unit of that type is enough.
        for (uint32_t i = 0; i < f->nalCount; ++i)
            if (f->nals[i].type == 5 && UsableNal(*f, f->nals[i])) return true;
        return false;
    }
    case FRAME_TYPE_MPEG2_VIDEO:
        return PictureType(p, n) == 1;
    default:
        return false;
    }
}

// How much later a picture is shown than decoded, in track ticks: 40000 µs at 90000 are 3600. A
// presentation time that is not later gives 0, which also keeps the unsigned difference from
// wrapping.
MP4Duration CMp4Recorder::RenderingOffset(CMediaFrame* frame) const {
    if (frame->GetPresentationTime() <= frame->GetTimestamp()) return 0;
    return Scale(frame->GetPresentationTime() - frame->GetTimestamp(), m_videoTimeScale, 1000000);
}

void CMp4Recorder::WriteVideoFrame(CMediaFrame* frame) {
    const uint64_t ts = frame->GetTimestamp();
    if (!m_videoPending.frame) {
        // The first input sample of the sound, past the encoder's priming, is time 0 of the movie.
        const uint64_t movieStart = m_audioStart + m_audioDelayUs;
        // Recording opens with a key frame at or after that time. The comparison is signed because
        // sound with priming may start below 0.
        if (!m_audioStarted || (m_audioOn && static_cast<int64_t>(ts) < static_cast<int64_t>(movieStart)) ||
            !IsKeyFrame(frame)) {
            ReleaseMediaFrame(frame);
            return;
        }
        LogDebug("Video start ts %" PRIu64, ts);
        // Counting from the start of the sound makes the first picture cover the wait for a key
        // frame. With the start at 1000000, the key frame at 1040000 and the next picture at
        // 1080000, it lasts 80000 µs, or 7200 ticks.
        m_videoStart = m_audioOn ? movieStart : ts;
        m_videoElapsed = 0;
        m_videoPending = {frame, m_videoStart};
        return;
    }
    if (ts < m_videoPending.frame->GetTimestamp()) {
        LogError("recorder - video frame at %" PRIu64 " is before its predecessor at %" PRIu64 "; dropped", ts,
                 m_videoPending.frame->GetTimestamp());
        ReleaseMediaFrame(frame);
        return;
    }
    // Durations are differences of rounded totals, so rounding does not add up. Steps of 33333 µs
    // at 90000 give totals of 2999, 5999 and 8999 and thus samples of 2999, 3000 and 3000.
    const uint64_t elapsed = Scale(ts - m_videoStart, m_videoTimeScale, 1000000);
    WriteVideoSample(m_videoPending.frame, elapsed - m_videoElapsed);
    m_videoElapsed = elapsed;
    Release(m_videoPending);
    m_videoPending = {frame, ts};
}

// Finds the picture type in the coded bytes to set the sync mark and the rendering offset. The
// caller keeps the reference.
void CMp4Recorder::WriteVideoSample(CMediaFrame* frame, MP4Duration duration) {
    const auto* p = static_cast<const uint8_t*>(frame->GetData());
    const uint32_t n = frame->GetDataLength();
    bool ok = true;
    switch (m_videoFrameType) {
    case FRAME_TYPE_MPEG4_VIDEO: {
        long at = 0;
        const int type = VopType(p, n, &at);
        if (type < 0) {
            LogError("Couldn't find vop header");
            return;
        }
        // A B picture is shown when it is decoded, so it gets no offset; pictures it refers to are
        // decoded ahead of their time and do.
        const MP4Duration offset = type == 2 ? 0 : RenderingOffset(frame);
        // The sample starts at the VOP, without headers in front of it; the track's ES
        // configuration is the place for those.
        ok = MP4WriteSample(m_file, m_videoTrack, p + at, n - static_cast<uint32_t>(at), duration, offset, type == 0);
        break;
    }
    case FRAME_TYPE_H263:
        ok = MP4WriteSample(m_file, m_videoTrack, p, n, duration, 0, n >= 5 && (p[4] & 2) == 0);
        break;
    case FRAME_TYPE_MPEG2_VIDEO: {
        const int type = PictureType(p, n);
        ok = MP4WriteSample(m_file, m_videoTrack, p, n, duration, type == 3 ? 0 : RenderingOffset(frame), type == 1);
        break;
    }
    case FRAME_TYPE_H264:
        // Reports its own write failures, hence the return past the check below.
        WriteH264Sample(frame, duration);
        return;
    default:
        return;
    }
    if (!ok) WriteFailed();
}

// Builds one sample from the frame's NAL units: parameter sets go to the track, SEI is filtered,
// and the rest is stored behind four-byte lengths.
void CMp4Recorder::WriteH264Sample(CMediaFrame* frame, MP4Duration duration) {
    const H264EncodedFrame* f = H264Of(frame);
    if (!f || !f->nals) return;
    m_sample.clear();
    bool sync = false;
    for (uint32_t i = 0; i < f->nalCount; ++i) {
        const H264NalUnit& nal = f->nals[i];
        if (!UsableNal(*f, nal)) continue;
        const uint8_t* p = f->buffer + nal.offset;
        // The low five bits of the header byte are the type: 0x67 gives 7, a sequence parameter
        // set, and 0x65 gives 5, an IDR slice.
        const uint8_t type = p[0] & 0x1F;
        if (type == 7 || type == 8) {
            std::vector<uint8_t>& last = type == 7 ? m_sps : m_pps;
            // Encoders repeat their sets; one equal to the last of its kind is not added again.
            if (last.size() == nal.length && std::memcmp(last.data(), p, nal.length) == 0) continue;
            // The calls below take a 16-bit length, which a longer set would not fit.
            if (nal.length > 0xFFFF) continue;
            last.assign(p, p + nal.length);
            if (type == 7) {
                LogDebug("writing seq parameter %u", nal.length);
                MP4AddH264SequenceParameterSet(m_file, m_videoTrack, p, static_cast<uint16_t>(nal.length));
                // a profile without parameter sets of its own takes them from the stream
                Mp4Track* t = m_file->Track(m_videoTrack);
                // The three bytes after the NAL header of a sequence set are profile,
                // compatibility and level, hence the minimum of 4 bytes.
                if (t && t->avcProfile == 0 && nal.length >= 4) {
                    t->avcProfile = p[1];
                    t->avcCompat = p[2];
                    t->avcLevel = p[3];
                }
            } else {
                LogDebug("writing pic parameter %u", nal.length);
                MP4AddH264PictureParameterSet(m_file, m_videoTrack, p, static_cast<uint16_t>(nal.length));
            }
            continue;
        }
        if (type == 6) {
            const std::vector<uint8_t> sei = FilterSei(p, nal.length);
            if (sei.empty()) continue;
            AppendLength(m_sample, static_cast<uint32_t>(sei.size()));
            m_sample.insert(m_sample.end(), sei.begin(), sei.end());
            continue;
        }
        // An IDR slice makes the sample one from which playback can start.
        if (type == 5) sync = true;
        AppendLength(m_sample, nal.length);
        m_sample.insert(m_sample.end(), p, p + nal.length);
    }
    if (!MP4WriteSample(m_file, m_videoTrack, m_sample.data(), static_cast<uint32_t>(m_sample.size()), duration,
                        RenderingOffset(frame), sync))
        WriteFailed();
}

// Works on the finished file, so it must run after StopRecord has closed it. The RTP packing
// follows the audio encoding.
void CMp4Recorder::AddHintTracks() {
    const std::string name = GetFileName();
    MP4FileHandle file = MP4Modify(name);
    if (!file) {
        LogError("recorder - can't reopen %s for hinting", name.c_str());
        return;
    }
    const auto payload = static_cast<uint16_t>(m_mainSet->GetIntegerValue(MainVar::rtpPayloadSize));
    if (m_stream) {
        if (m_videoTrack != MP4_INVALID_TRACK_ID && m_videoProfile)
            SelectVideoHinter(payload, *m_videoProfile, m_videoTrack, file);
        if (m_audioTrack != MP4_INVALID_TRACK_ID && m_audioProfile) {
            const char* encoding = m_audioProfile->GetStringValue(AudioVar::audioEncoding);
            if (IsWord(encoding, "AAC")) {
                // RFC 3016 carries AAC as LATM; the other choice is the ISMA packing.
                if (m_audioProfile->GetBoolValue(AudioVar::rtpRFC3016))
                    LatmHinter(file, m_audioTrack, payload);
                else
                    IsmaHinter(file, m_audioTrack, payload);
            } else if (IsWord(encoding, "MP3")) {
                MpegAudioHinter(file, m_audioTrack, payload);
            } else if (IsWord(encoding, "AMR")) {
                AmrHinter(file, m_audioTrack, payload);
            }
        }
    } else if (m_audioTrack != MP4_INVALID_TRACK_ID) {
        // Raw sound was stored as big-endian 16-bit samples, which is the form L16 sends.
        L16Hinter(file, m_audioTrack, payload);
    }
    if (!MP4Close(file)) {
        SetFailure("can't write the hint tracks of " + name);  // the layer has said why
    }
    LogDebug("done with hint");
}

// Writes the held frames, adds what is known only at the end, closes the file and then reworks it:
// hint tracks first, ISMA next, optimising last. The lock is held until the rework is done.
void CMp4Recorder::StopRecord() {
    // Comes before the test of m_started, so that a stop after a refused start allows a new try.
    m_openRefused = false;
    if (!m_started) return;
    if (CMediaFrame* a = m_audioPending.frame) {
        if (m_stream) {
            // No later frame will come to measure by, so the frame's own length counts.
            const uint64_t duration = ScaleRounded(a->GetDuration(), m_audioTimeScale, a->GetDurationScale());
            m_audioDuration += duration;
            if (!MP4WriteSample(m_file, m_audioTrack, static_cast<const uint8_t*>(a->GetData()), a->GetDataLength(),
                                duration, 0, true))
                WriteFailed();
        } else {
            // the raw frame's own length: its sample count at the audio rate
            const uint64_t samples = a->GetDataLength() / (2 * m_rawChannels);
            m_audioDuration += samples;
            // The duration is the number of samples per channel: 1920 bytes of stereo are 480.
            WriteRawPcm(a, samples);
        }
        Release(m_audioPending);
    }
    // The modes used are known only after the last frame.
    if (m_audioFrameType == FRAME_TYPE_AMR_NB || m_audioFrameType == FRAME_TYPE_AMR_WB)
        MP4SetAmrModeSet(m_file, m_audioTrack, m_amrModeSet);
    if (Mp4Track* t = m_audioDelay > 0 ? m_file->Track(m_audioTrack) : nullptr) {
        // One edit: the movie shows the audio from its first input sample on.
        const uint64_t media = t->mediaDuration();
        // Sound no longer than the priming leaves nothing to show, and the difference below would
        // wrap.
        if (media > m_audioDelay) {
            const uint32_t movieScale = MP4GetTimeScale(m_file);
            // The shown length counts in movie ticks, the start of the edit in track ticks. With
            // 45124 ticks of media at 44100, a delay of 1024 and a movie scale of 90000, 90000
            // ticks are shown from 1024 on.
            const uint64_t shown = Scale(media - m_audioDelay, movieScale, m_audioTimeScale);
            t->edits.assign(1, Mp4Edit{shown, static_cast<int64_t>(m_audioDelay)});
        }
    }
    if (CMediaFrame* v = m_videoPending.frame) {
        if (m_stream) {
            WriteVideoSample(v, ScaleRounded(v->GetDuration(), m_videoTimeScale, v->GetDurationScale()));
        } else {
            // A single picture has no predecessor to take a length from and gets a tenth of a
            // second, 9000 ticks at 90000.
            LogError("write last raw video frame");
            // raw pictures carry no duration: the last one lasts as long as the one before
            WriteRawPicture(v, m_lastRawVideoDuration ? m_lastRawVideoDuration : m_videoTimeScale / 10);
        }
        Release(m_videoPending);
    }
    m_sps.clear();
    m_pps.clear();
    // The file is closed in any case; a new failure is noted only if no write failed before, as
    // that one already has its reason.
    if (!MP4Close(m_file) && !m_writeFailed) {
        m_writeFailed = true;
        SetFailure("can't complete " + GetFileName());
    }
    m_file = MP4_INVALID_FILE_HANDLE;
    if (m_writeFailed) {
        // nothing more is tried on a file that could not be written
        UnlockFile();
        m_started = false;
        return;
    }
    LogDebug("done with writing last frame");
    const std::string name = GetFileName();
    // Closing may have put a new file under the name, so the lock is moved before the file is
    // opened again.
    FollowFile(name);
    bool hinted = false;
    if (m_mainSet->GetBoolValue(MainVar::recordMp4HintTracks)) {
        AddHintTracks();
        FollowFile(name);
        hinted = true;
    }
    // Asked for only with encoded media when no track has cleared the flag; m_iod passes on
    // whether the tracks may stand in the descriptor.
    if (m_stream && m_isma) MP4MakeIsmaCompliant(name, m_iod);
    FollowFile(name);
    // Optimising is tied to hinting: without hint tracks the setting has no effect.
    if (hinted && m_mainSet->GetBoolValue(MainVar::recordMp4Optimize) && !MP4Optimize(name))
        SetFailure("can't optimize " + name);
    LogDebug("recorder - %u video and %u audio frames", m_videoFrameCount, m_audioFrameCount);
    UnlockFile();
    m_started = false;
}
