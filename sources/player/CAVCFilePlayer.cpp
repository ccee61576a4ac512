#include "sources/player/CAVCFilePlayer.h"

#include "engine/base/FfmpegLog.h"
#include "engine/core/CMediaPacket.h"
#include "engine/core/MainPrintf.h"
#include "engine/core/MediaFormat.h"
#include "engine/core/NumberWords.h"
#include "engine/core/Refusal.h"
#include "engine/core/TextCommand.h"
#include "sources/player/PlaylistReading.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
}

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {
constexpr int64_t kSliceMicros = 100000;     // the longest sleep that does not look at the state
constexpr double kMaxLatenessSeconds = 2.0;  // beyond it the player gives up catching up
// A source that opens nothing, or opens and plays nothing, is tried again after a pause that
// doubles from the first to the longest; playing anything starts it afresh.
constexpr int64_t kFirstRetryMicros = 5000;
constexpr int64_t kLongestRetryMicros = 2000000;
// A pass over a long playlist of broken entries takes time of its own: the pause after it is
// at least this many times as long, so that retrying costs at most about 2 % of a core.
constexpr int64_t kRetryPerPassTime = 49;
constexpr int64_t kLongestPassPauseMicros = 60000000;
// Sound may leave at most this far ahead of its time. Pictures pace the sound interleaved with
// them; where none follow (after the last one, or before one far ahead) this paces it.
constexpr double kAudioLeadSeconds = 0.5;

int64_t Micros(double seconds) { return static_cast<int64_t>(std::llround(seconds * 1e6)); }

// The generation of the playback thread running on this thread; 0 on every other thread.
thread_local unsigned t_playbackGeneration = 0;
}  // namespace

// Holds the player lock for a scope, counting the holds so that a join can release them all.
class CAVCFilePlayer::Hold {
public:
    explicit Hold(CAVCFilePlayer& player) : m_player(player) { m_player.LockPlayer(); }
    ~Hold() { Release(); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    void Release() {
        if (m_held) {
            m_held = false;
            m_player.UnlockPlayer();
        }
    }

private:
    CAVCFilePlayer& m_player;
    bool m_held = true;
};

// FFmpeg writes nothing by itself wherever a player is made (a test, a tool), not only under
// the controller.
CAVCFilePlayer::CAVCFilePlayer() { InstallFfmpegLog(); }

CAVCFilePlayer::~CAVCFilePlayer() {
    StopWorker();
    {
        Hold hold(*this);
        Close();
        m_playlist.clear();
    }
    av_packet_free(&m_packet);
    av_frame_free(&m_audioFrame);
}

void CAVCFilePlayer::LockPlayer() {
    if (!m_playerLock.try_lock()) {
        // Counted, so that a pass over a long playlist lets this thread in between two entries.
        ++m_lockWaiters;
        m_playerLock.lock();
        --m_lockWaiters;
    }
    if (m_lockDepth++ == 0) m_lockOwner = std::this_thread::get_id();
}

void CAVCFilePlayer::UnlockPlayer() {
    if (--m_lockDepth == 0) m_lockOwner = std::thread::id();
    m_playerLock.unlock();
}

const CClock& CAVCFilePlayer::UsedClock() const {
    const CClock* clock = m_clock.load();
    return clock ? *clock : CClock::Get();
}

int CAVCFilePlayer::Open(const char* path) {
    Hold hold(*this);
    Close();
    m_picture = av_frame_alloc();
    if (m_picture == nullptr) {
        Close();
        return -1;
    }
    SetPath(path);
    m_state = 0;
    m_opened = true;
    return 0;
}

int CAVCFilePlayer::Close() {
    Hold hold(*this);
    EndPlaybackThread();
    CloseStreams();
    av_frame_free(&m_picture);
    m_opened = false;
    return 0;
}

int CAVCFilePlayer::Start() {
    Hold hold(*this);
    if (!m_opened || m_state != 0) return -1;
    return StartPlaybackThread();
}

struct CAVCFilePlayer::PlaybackRecord {
    CAVCFilePlayer* player;
    unsigned generation;
};

int CAVCFilePlayer::StartPlaybackThread() {
    m_state = 1;
    auto record = std::make_unique<PlaybackRecord>(PlaybackRecord{this, ++m_generation});
    if (StartThread(&m_threadId, &CAVCFilePlayer::PlaybackEntry, record.get()) != S_OK) {
        m_state = 0;
        m_threadId = 0;
        return -1;
    }
    record.release();
    return 0;
}

int CAVCFilePlayer::Stop() {
    Hold hold(*this);
    EndPlaybackThread();
    return 0;
}

int CAVCFilePlayer::Restart() {
    Hold hold(*this);
    EndPlaybackThread();
    if (m_opened && m_state == 0) StartPlaybackThread();
    return 0;
}

void CAVCFilePlayer::EndPlaybackThread() {
    Hold hold(*this);
    m_state = 0;
    ThreadId id = m_threadId;
    m_threadId = 0;
    if (id == 0) return;
    // The thread may be waiting for the lock: give up every hold of this thread while waiting.
    int depth = 0;
    if (m_lockOwner.load() == std::this_thread::get_id()) {
        depth = m_lockDepth;
        for (int i = 0; i < depth; ++i) UnlockPlayer();
    }
    JoinThread(&id);
    for (int i = 0; i < depth; ++i) LockPlayer();
}

int CAVCFilePlayer::ParseCommand(const char* text) {
    RunTextCommand(text);
    return 1;
}

bool CAVCFilePlayer::RunTextCommand(const char* text) {
    Hold hold(*this);
    TextCommand cmd(text);
    const std::string& word = cmd.word;
    auto begins = [&](const char* prefix) { return word.rfind(prefix, 0) == 0; };
    auto argument = [&]() -> std::string {
        std::string rest = cmd.args;
        while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n')) rest.pop_back();
        return rest;
    };
    const bool playing = m_state != 0;
    // A refused command changes nothing; its line says why.
    auto refuse = [&](const Refusal& why) {
        why.Print(ReceiverName(), text);
        return false;
    };
    if (begins("start")) {
        Start();
    } else if (begins("stop")) {
        Stop();
    } else if (begins("restart")) {
        Restart();
    } else if (begins("next")) {
        m_step = 1;
        if (playing) NewPass();
    } else if (begins("prev")) {
        m_step = -1;
        if (playing) NewPass();
    } else if (begins("list")) {
        PrintPlaylist();
    } else if (begins("stat")) {
        PrintPlayerStatus();
    } else if (word == "skip") {
        // "skip" alone steps one entry, as "skip " with no number does.
        int n = 1;
        NumberWords words(cmd.args);
        if (words.Int(n) == NumberWords::Result::TooLarge)
            return refuse(
                Refusal(words.NextWord() + " is too large", "skip [ENTRIES], " + Refusal::Whole(INT_MIN, INT_MAX)));
        if (words.Count() == 0) n = 1;
        m_step = n;
        if (playing && n != 0) NewPass();
    } else if (word == "seek") {
        static const std::string kForm =
            "seek PER_MILLE, the place in the file in thousandths, " + Refusal::Whole(0, 1000) + ", as in: seek 500";
        int n = 0;
        NumberWords words(cmd.args);
        const NumberWords::Result r = words.Int(n);
        if (r == NumberWords::Result::None)
            return refuse(
                Refusal(words.AtEnd() ? std::string("no place") : "\"" + words.NextWord() + "\" is no number", kForm));
        if (r == NumberWords::Result::TooLarge || n < 0 || n > 1000)
            return refuse(Refusal(
                (r == NumberWords::Result::TooLarge ? words.NextWord() : std::to_string(n)) + " is out of range",
                kForm));
        SeekPermille(n);
    } else if (word == "open" || word == "init") {
        const std::string path = cmd.hasRest ? argument() : std::string();
        if (path.size() <= 1)
            return refuse(Refusal(path.empty() ? std::string("no path") : "\"" + path + "\" is too short for a path",
                                  word + " PATH, a media file or a .m3u playlist"));
        if (word == "init") {
            Open(path.c_str());
        } else {
            SetPath(path.c_str());
            m_step = 0;
            if (playing) NewPass();
        }
    } else {
        ReportUnknownWord(text);
    }
    return true;
}

int CAVCFilePlayer::OnMessage(CMessage msg) {
    switch (msg.type) {
    case MSG_TEXT: {
        Hold hold(*this);
        // A command that changed nothing for want of its argument comes back, so it is printed.
        return RunTextCommand(static_cast<const char*>(msg.data)) ? 0 : -1;
    }
    case MSG_START: {
        Hold hold(*this);
        Start();
        break;
    }
    case MSG_STOP: {
        Hold hold(*this);
        Stop();
        break;
    }
    case MSG_CLOSE: {
        Hold hold(*this);
        Close();
        break;
    }
    case MSG_RESTART: {
        Hold hold(*this);
        Restart();
        break;
    }
    case MSG_PLAYER_PACKET: {
        CMessage media = msg;
        media.type = MSG_MEDIA;
        media.route = ROUTE_LOCAL;
        SendToOutputs(media);
        CMessage monitor = msg;
        monitor.type = MSG_MONITOR;
        monitor.route = ROUTE_UPSTREAM;
        SendToInputs(monitor);
        break;
    }
    case MSG_FRAME_TIME: {
        CMessage up = msg;
        up.route = ROUTE_UPSTREAM;
        SendToInputs(up);
        CMessage down = msg;
        down.route = ROUTE_LOCAL;
        SendToOutputs(down);
        break;
    }
    default:
        break;
    }
    return 0;
}

void CAVCFilePlayer::PlaybackEntry(void* raw) {
    std::unique_ptr<PlaybackRecord> record(static_cast<PlaybackRecord*>(raw));
    record->player->PlaybackLoop(record->generation);
}

void CAVCFilePlayer::NewPass() {
    m_state = 2;
    m_abandonPass = true;
}

bool CAVCFilePlayer::PassAbandoned() {
    if (m_lockWaiters.load() > 0 && m_lockOwner.load() == std::this_thread::get_id()) {
        // Every waiting command takes the lock before this thread asks for it again.
        const int depth = m_lockDepth;
        for (int i = 0; i < depth; ++i) UnlockPlayer();
        while (m_lockWaiters.load() > 0) std::this_thread::yield();
        for (int i = 0; i < depth; ++i) LockPlayer();
    }
    if (t_playbackGeneration != 0 && !Running(t_playbackGeneration)) return true;
    return m_abandonPass.exchange(false);
}

void CAVCFilePlayer::SleepUntil(int64_t due, unsigned generation, bool forNewPass) {
    const CClock& clock = UsedClock();
    while (Running(generation) && !(forNewPass && m_abandonPass.load())) {
        int64_t left = due - clock.MonotonicMicros();
        left -= left % 1000;  // whole milliseconds
        if (left <= 0) return;
        clock.SleepMicros(std::min(left, kSliceMicros));
    }
}

void CAVCFilePlayer::PlaybackLoop(unsigned generation) {
    t_playbackGeneration = generation;
    const CClock& clock = UsedClock();
    std::unique_ptr<CMediaPacket> pendingVideo;
    std::unique_ptr<CMediaPacket> pendingAudio;
    std::vector<uint8_t> block;
    std::vector<CMessage> out;  // posted once the lock is released

    int64_t retryPause = kFirstRetryMicros;
    bool playedSinceOpen = false;
    // The failure last printed: a file that keeps failing the same way is told once.
    std::string toldFailure;
    auto postAudio = [&]() { out.emplace_back(MSG_PLAYER_PACKET, pendingAudio.release(), true, ROUTE_LOCAL); };
    // Waits before the next try, with the lock released; the pause grows with every failure.
    auto retryLater = [&](Hold& hold, int64_t passMicros) {
        hold.Release();
        const int64_t pause = std::max(retryPause, std::min(passMicros * kRetryPerPassTime, kLongestPassPauseMicros));
        retryPause = std::min(retryPause * 2, kLongestRetryMicros);
        SleepUntil(clock.MonotonicMicros() + pause, generation, true);
    };
    auto postOut = [&]() {
        for (CMessage& m : out) PostMessage(m);
        out.clear();
    };
    // Posts the audio chunks in out, each once it is at most kAudioLeadSeconds ahead of its
    // time, with the lock released; stopped meanwhile, the rest is not sent.
    auto postPacedAudio = [&](Hold& hold) {
        const int64_t start = m_startTime;
        hold.Release();
        for (CMessage& m : out) {
            const auto* chunk = static_cast<const CMediaPacket*>(m.data);
            const int64_t due = start + Micros(chunk->timestamp - kAudioLeadSeconds);
            if (due > clock.MonotonicMicros()) SleepUntil(due, generation);
            if (!Running(generation)) break;
            PostMessage(m);
        }
        out.clear();
    };

    while (true) {
        Hold hold(*this);
        if (!Running(generation)) {
            // A successor already owns the file; otherwise the stopped player closes it.
            if (m_generation == generation) CloseStreams();
            break;
        }
        if (m_state == 1) {
            m_startTime = clock.MonotonicMicros();
            m_timeOffset = m_lastVideoTime = m_lastAudioTime = 0.0;
            m_lastVideoEnd = m_lastAudioEnd = 0.0;
            m_lost = 0.0;
            m_playlistTime = 0;
            m_playlistIndex = 0;
            m_step = 0;
            m_state = 2;
        }
        if (m_state == 2) {
            const int64_t passStart = clock.MonotonicMicros();
            if (!OpenNextFile(m_step)) {
                // Given up for a command: the next pass follows at once (or the thread ends).
                if (m_passAbandoned) continue;
                // A playlist says that none of its entries opened; a file why it did not.
                std::string why = (IsPlaylistPath(m_path) || m_openError.empty()) ? m_playlistError : m_openError;
                if (why == "No video stream found")
                    why += " (a file without pictures, such as sound only, is not played)";
                const std::string failure = m_path + ": " + why;
                if (failure != toldFailure) {
                    toldFailure = failure;
                    MainPrintf("%s [%d]: cannot play %s\n", GetName(), id, failure.c_str());
                }
                retryLater(hold, clock.MonotonicMicros() - passStart);
                continue;
            }
            toldFailure.clear();
            m_step = 0;
            m_state = 3;
            playedSinceOpen = false;
            pendingVideo.reset();
            // The rest of the previous file's audio.
            if (pendingAudio && pendingAudio->size > 0)
                postAudio();
            else
                pendingAudio.reset();
            postPacedAudio(hold);
            continue;
        }

        if (!pendingVideo) pendingVideo = std::make_unique<CMediaPacket>(std::max(m_frameSize, 1));
        int bytes = 0;
        double t = 0.0;
        const int result = ReadAndDecode(pendingVideo->data, block, &bytes, &t);
        if (result == 0) {
            m_step = 1;
            m_state = 2;
            // A file that opens and ends without a picture or a sound (a playlist of another
            // kind, a cut file) would otherwise be opened again at once, over and over.
            if (!playedSinceOpen) retryLater(hold, 0);
            continue;
        }
        playedSinceOpen = true;
        retryPause = kFirstRetryMicros;
        if (result == 1) {
            if (m_seekPending) {
                // After a seek the picture follows the last one shown by one frame. The sound
                // from before the seek leaves as it is: the sound after it takes its time from
                // the new offset, not from the end of that chunk.
                m_timeOffset = m_lastVideoTime + m_timeOffset + m_frameDuration - t;
                m_seekPending = false;
                if (pendingAudio && pendingAudio->size > 0) postAudio();
            }
            CMediaPacket* picture = pendingVideo.release();
            picture->size = m_frameSize;
            picture->format = MEDIA_FORMAT_YUV420P;
            picture->count = 1;
            picture->width = m_width;
            picture->height = m_height;
            picture->duration = m_frameDuration;
            picture->timestamp = t + m_timeOffset;
            m_lastVideoTime = t;
            m_lastVideoEnd = t + m_frameDuration;
            auto* marker = new CMediaPacket(nullptr, picture->timestamp, picture->format, picture->duration, 1, m_width,
                                            m_height, 0);
            out.emplace_back(MSG_PLAYER_PACKET, picture, true, ROUTE_LOCAL);
            out.emplace_back(MSG_FRAME_TIME, marker, true, ROUTE_LOCAL);

            const int64_t due = m_startTime + Micros(m_lastVideoTime + m_timeOffset);
            const int64_t now = clock.MonotonicMicros();
            if (now - due > static_cast<int64_t>(kMaxLatenessSeconds * 1e6)) {
                // Too late to catch up: later pictures are due that much later.
                const double late = static_cast<double>(now - due) / 1e6;
                m_timeOffset += late;
                m_lost += late;
            }
            hold.Release();
            if (due > now) SleepUntil(due, generation);
            if (!Running(generation)) out.clear();  // stopped while waiting: the picture is not shown
            postOut();
            continue;
        }
        // Audio: appended to the chunk, which leaves once it holds audioChunkSize bytes; a block
        // larger than the room left is split.
        if (m_seekPending) continue;  // until the first picture sets the new offset
        const double bytesPerSecond = static_cast<double>(m_outRate) * m_outChannels * m_bytesPerSample;
        const uint8_t* src = block.data();
        size_t left = static_cast<size_t>(bytes);
        double at = t;
        m_lastAudioTime = t;
        m_lastAudioEnd = t + static_cast<double>(left) / bytesPerSecond;
        while (left > 0) {
            if (!pendingAudio) {
                pendingAudio = std::make_unique<CMediaPacket>(kAudioChunkCapacity);
                pendingAudio->size = 0;
            }
            CMediaPacket& chunk = *pendingAudio;
            if (chunk.size == 0) {
                chunk.format = m_audioFormatCode;
                chunk.count = 1;
                chunk.timestamp = at + m_timeOffset;
            }
            const size_t room = static_cast<size_t>(kAudioChunkCapacity - chunk.size);
            const size_t take = std::min(left, room);
            std::memcpy(chunk.data + chunk.size, src, take);
            chunk.size += static_cast<int>(take);
            chunk.duration = static_cast<double>(chunk.size) / bytesPerSecond;
            src += take;
            left -= take;
            at += static_cast<double>(take) / bytesPerSecond;
            if (chunk.size >= m_audioChunkSize || chunk.size >= kAudioChunkCapacity) postAudio();
        }
        if (!out.empty()) postPacedAudio(hold);
    }
    postOut();
}
