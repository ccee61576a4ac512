#pragma once
// In: MSG_TEXT commands, MSG_START, MSG_STOP, MSG_CLOSE, MSG_RESTART, its own MSG_PLAYER_PACKET and MSG_FRAME_TIME
// Out: MSG_MEDIA (YUV 4:2:0 pictures, 16-bit PCM chunks) to outputs, MSG_MONITOR and MSG_FRAME_TIME upstream
#include "engine/base/CMutexLock.h"
#include "engine/base/Clock.h"
#include "engine/base/ThreadUtils.h"
#include "engine/core/CGraphNode.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

struct AVFormatContext;
struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwsContext;
struct SwrContext;
class CMediaPacket;

// Plays a media file, or a ".m3u" playlist of them, as a live source. A playback thread decodes
// through ffmpeg, paces the pictures on the clock and posts pictures and audio chunks to the
// node, whose worker forwards them. At the end of a file the next entry follows (a single file
// repeats) and the timestamps run on from where the last file ended.
class CAVCFilePlayer : public CGraphNode {
public:
    static constexpr int kAudioChunkCapacity = 384000;
    static constexpr int kMaxPictureSide = 8192;

    CAVCFilePlayer();
    ~CAVCFilePlayer() override;

    int OnMessage(CMessage msg) override;
    const char* GetName() override { return "AVCodec File Playback"; }

    int Open(const char* path);
    int Close();
    int Start();
    int Stop();
    int Restart();
    int ParseCommand(const char* text);
    // The same; false when an "init", "open" or "seek" changed nothing for want of its argument.
    bool RunTextCommand(const char* text);

    // Reading; callers hold the player lock or own the player alone.
    void SetPath(const char* path);
    void LoadPlaylist();
    bool OpenNextFile(int step);
    int OpenStreams();
    void CloseStreams();
    // 0 end of file, 1 a picture into picture (FrameSize bytes), 2 audio: bytes of 16-bit
    // interleaved samples in audio. time is seconds from the file's start.
    int ReadAndDecode(uint8_t* picture, std::vector<uint8_t>& audio, int* bytes, double* time);
    void SeekPermille(int n);
    void PrintPlaylist();
    void PrintPlayerStatus();

    // The clock the playback thread paces with; nullptr is the process clock.
    void SetClock(const CClock* clock) { m_clock = clock; }
    // Decoder threads for files opened from now on (1 unless set); 0 lets ffmpeg choose.
    void SetDecoderThreads(int threads) {
        CMutexLock lock(m_playerLock);
        m_decoderThreads = threads;
    }

private:
    template <typename F>
    auto Locked(F f) {
        CMutexLock lock(m_playerLock);
        return f();
    }

public:
    // What tests and the status read, each under the player lock.
    int GetState() const { return m_state; }
    bool IsOpened() {
        return Locked([&] { return m_opened; });
    }
    int GetStep() {
        return Locked([&] { return m_step; });
    }
    int Width() {
        return Locked([&] { return m_width; });
    }
    int Height() {
        return Locked([&] { return m_height; });
    }
    int FrameSize() {
        return Locked([&] { return m_frameSize; });
    }
    int AudioFormatCode() {
        return Locked([&] { return m_audioFormatCode; });
    }
    int GetAudioChunkSize() {
        return Locked([&] { return m_audioChunkSize; });
    }
    double FrameDuration() {
        return Locked([&] { return m_frameDuration; });
    }
    int PlaylistIndex() {
        return Locked([&] { return m_playlistIndex; });
    }
    std::vector<std::string> Playlist() {
        return Locked([&] { return m_playlist; });
    }
    std::string OpenError() {
        return Locked([&] { return m_openError; });
    }
    std::string PlaylistError() {
        return Locked([&] { return m_playlistError; });
    }
    double Lost() {
        return Locked([&] { return m_lost; });
    }
    // Entries the player tried to open since it was made; read without the player lock, so
    // that it can be watched while a pass over a playlist runs.
    int64_t OpenAttempts() const { return m_openAttempts.load(); }

private:
    class Hold;
    void LockPlayer();
    void UnlockPlayer();
    // Sets state 0 and waits for the playback thread with the player lock fully released.
    void EndPlaybackThread();
    int StartPlaybackThread();
    struct PlaybackRecord;
    static void PlaybackEntry(void* record);
    void PlaybackLoop(unsigned generation);
    // A playback thread runs while the player plays and no later thread has been started.
    bool Running(unsigned generation) const { return m_state != 0 && m_generation == generation; }
    // Sleeps until the monotonic time due, in slices that end early when the thread should end
    // (or, with forNewPass, when a command asks for a new pass).
    void SleepUntil(int64_t due, unsigned generation, bool forNewPass = false);
    // Between two entries of a pass: lets waiting commands take the player lock, and tells
    // whether the pass is to end (stopped, deleted, or a new path or step asked for).
    bool PassAbandoned();
    // A command changed what the next pass opens: state 2, and a running pass ends at its next entry.
    void NewPass();
    const CClock& UsedClock() const;

    bool OpenEntry(const std::string& entry);
    // One line for each entry of a playable playlist that was skipped (index, why).
    void TellSkipped(const std::vector<std::pair<int, std::string>>& failed);
    bool ReceivePicture(uint8_t* picture, double* time);
    int ReceiveAudio(std::vector<uint8_t>& audio, int* bytes, double* time);
    int ConvertAudio(const AVFrame* frame, std::vector<uint8_t>& audio);
    void ResetDecodeState();

    OrvMutex m_playerLock;
    int m_lockDepth = 0;  // holds of the owner; touched only while holding the lock
    std::atomic<std::thread::id> m_lockOwner{};
    std::atomic<int> m_lockWaiters{0};  // threads blocked on the player lock

    std::atomic<const CClock*> m_clock{nullptr};
    int m_decoderThreads = 1;

    bool m_opened = false;
    std::atomic<int> m_state{0};
    int m_step = 0;
    ThreadId m_threadId = 0;
    // Counts the playback threads started: one whose stop is still being waited for may meet
    // its successor, and then leaves the file to it.
    std::atomic<unsigned> m_generation{0};
    int64_t m_startTime = 0;  // monotonic microseconds of the last restart
    double m_timeOffset = 0.0;
    double m_lastVideoTime = 0.0;
    double m_lastAudioTime = 0.0;
    double m_lastVideoEnd = 0.0;
    double m_lastAudioEnd = 0.0;
    double m_lost = 0.0;
    std::atomic<int64_t> m_openAttempts{0};
    // Set by commands that change the path or step while playing; a pass gives up at its next
    // entry, and the pause after a failed pass ends.
    std::atomic<bool> m_abandonPass{false};
    bool m_passAbandoned = false;  // the last OpenNextFile gave up for it

    // Reading state.
    std::string m_path;
    std::string m_folder;
    std::vector<std::string> m_playlist;
    int m_playlistIndex = 0;
    int64_t m_playlistTime = 0;
    AVFormatContext* m_formatContext = nullptr;
    int m_videoStream = -1;
    int m_audioStream = -1;
    AVCodecContext* m_videoDecoder = nullptr;
    AVCodecContext* m_audioDecoder = nullptr;
    AVFrame* m_picture = nullptr;
    AVFrame* m_audioFrame = nullptr;
    AVPacket* m_packet = nullptr;
    SwsContext* m_sws = nullptr;
    SwrContext* m_swr = nullptr;
    int m_swrInFormat = -1;
    int m_swrInRate = 0;
    int m_swrInChannels = 0;
    int m_bytesPerSample = 0;
    int m_audioFormatCode = 0;
    int m_outRate = 0;
    int m_outChannels = 0;
    int m_width = 0;
    int m_height = 0;
    std::vector<uint8_t> m_oddPicture;  // swscale's planes of an odd-size picture
    int m_frameSize = 0;
    int m_audioChunkSize = 0;
    double m_frameDuration = 0.0;
    double m_fileStart = 0.0;  // the file's start time, seconds
    std::string m_openError;
    std::string m_playlistError;
    std::string m_playlistReadError;  // why the playlist gave no entries
    std::set<int> m_skipTold;         // entries whose skip was told since the playlist was read
    static constexpr size_t kSkipsTold = 10;

    // Decoding progress of the open file.
    bool m_videoReady = false;  // the video decoder may hold a picture to receive
    bool m_audioReady = false;
    bool m_endOfFile = false;
    bool m_drained = false;  // end of file sent to the decoders
    bool m_resamplerFlushed = false;
    bool m_haveVideoTime = false;
    double m_prevVideoTime = 0.0;
    double m_nextAudioTime = 0.0;
    bool m_seekPending = false;
};
