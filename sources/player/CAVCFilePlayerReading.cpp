// The reading side of the file player: the playlist, opening files and decoders, decoding one
// picture or one block of audio at a time, seeking, and the "list" and "stat" texts.
#include "sources/player/CAVCFilePlayer.h"

#include "engine/control/CGraph.h"
#include "engine/core/MainPrintf.h"
#include "engine/core/MediaFormat.h"
#include "sources/player/PlaylistReading.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace {
// The modification time in nanoseconds; -1 when the path cannot be read.
int64_t ModificationTime(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return -1;
    // Nanoseconds let OpenNextFile notice a playlist saved twice within one second, where the file
    // system records such times.
    return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
}

// Why the entry is no file the player opens, after the player's "Couldn't open file"; empty for a
// plain file.
std::string NotAPlainFile(const std::string& entry) {
    if (entry.empty()) return "no file is named";
    struct stat st;
    if (::stat(entry.c_str(), &st) != 0) {
        // The code is saved before any string is built, since a later library call may overwrite
        // errno.
        const int e = errno;
        std::string why = "\"" + entry + "\": " + (e == ENOENT ? std::string("no such file") : std::strerror(e));
        // Every name is a file: "concat:", "http:" and the like are not read.
        // A playlist puts its folder before the entry, so the name is looked at too.
        const size_t slash = entry.rfind('/');
        // For "/media/films/concat:a.ts" the whole entry has its first slash before the colon and
        // is passed over. The part after the last slash, "concat:a.ts", has its colon at 6 and no
        // slash, so the hint names "concat:".
        for (const std::string& name : {entry, slash == std::string::npos ? entry : entry.substr(slash + 1)}) {
            const size_t colon = name.find(':');
            // A colon at position 0 or 1 gives no hint, which leaves out drive letters such as
            // "C:". The hint also needs ENOENT: with another error the name does exist or could
            // not be looked up.
            if (e != ENOENT || colon == std::string::npos || colon < 2 || name.find('/') < colon) continue;
            why += " (names are files; protocols such as \"" + name.substr(0, colon + 1) + "\" are not read)";
            break;
        }
        return why;
    }
    if (S_ISDIR(st.st_mode)) return "\"" + entry + "\" is a folder, not a plain file";
    if (!S_ISREG(st.st_mode)) return "\"" + entry + "\" is not a plain file (a device, a pipe or a socket)";
    return "";
}

// The format comes from the caller and must hold exactly one conversion for an int. A result
// longer than 127 characters is cut, not overrun.
std::string CodecText(const char* format, int id) {
    char text[128];
    std::snprintf(text, sizeof text, format, id);
    return text;
}

std::string CodecText(const char* format, const char* name) {
    char text[256];
    std::snprintf(text, sizeof text, format, name ? name : "");
    return text;
}

// One tick lasts base seconds: 180000 ticks at 1/90000 give 2.0. Callers must sort out
// AV_NOPTS_VALUE first, as it would turn into a huge negative time.
double Seconds(int64_t ts, AVRational base) { return static_cast<double>(ts) * av_q2d(base); }
}  // namespace

// Only the name changes here: the open file plays on until the next OpenNextFile. A null path
// becomes the empty one, which later fails with "no file is named".
void CAVCFilePlayer::SetPath(const char* path) {
    std::string p = path ? path : "";
    if (p.size() > static_cast<size_t>(kMaxPlayerPath)) p.resize(kMaxPlayerPath);
    while (!p.empty() && (p.back() == '\r' || p.back() == '\n')) p.pop_back();
    m_path = p;
    m_folder = PathFolder(m_path);
    // Zero differs from the -1 of an unreadable path and from an ordinary file's time, so the next
    // OpenNextFile loads the list anew even when the new path has the same modification time as
    // the old one.
    m_playlistTime = 0;
}

// Fills m_playlist from m_path, either with the entries of a playlist or with the path itself as
// the one entry. A playlist that cannot be read leaves the list empty and the reason in
// m_playlistReadError, which OpenNextFile adds to its own message. A single file is not checked
// here; OpenEntry does that on each try.
void CAVCFilePlayer::LoadPlaylist() {
    m_playlist.clear();
    m_skipTold.clear();
    m_playlistReadError.clear();
    if (IsPlaylistPath(m_path)) {
        if (const std::string why = NotAPlainFile(m_path); !why.empty()) {
            m_playlistReadError = "the playlist cannot be read: " + why;
            return;
        }
        std::ifstream in(m_path, std::ios::binary);
        if (!in) {
            m_playlistReadError = "the playlist cannot be read: \"" + m_path + "\": " + std::strerror(errno);
            return;
        }
        m_playlist = ReadPlaylist(in, m_folder);
        if (m_playlist.empty()) m_playlistReadError = "the playlist \"" + m_path + "\" names no file";
    } else {
        m_playlist.push_back(m_path);
    }
}

// Moves step entries from the current one and opens the first entry from there that has playable
// streams, going on in the direction of the step past those that fail. On true the streams are
// open and m_playlistIndex names the entry. On false nothing is open, and m_passAbandoned tells a
// pass given up for a command from one in which no entry opened.
bool CAVCFilePlayer::OpenNextFile(int step) {
    m_passAbandoned = false;
    m_abandonPass = false;  // this pass already sees the path and step asked for
    int64_t mtime = ModificationTime(m_path);
    // A missing file gives -1 each time, so it is loaded once and then again only when it appears
    // or the path is set anew.
    if (mtime != m_playlistTime) {
        m_playlistTime = mtime;
        LoadPlaylist();
    }
    const int64_t n = static_cast<int64_t>(m_playlist.size());
    if (n == 0) {
        CloseStreams();
        m_playlistError = "No file in the playlist could opened";
        if (!m_playlistReadError.empty()) m_playlistError += ": " + m_playlistReadError;
        return false;
    }
    // The sum is made in 64 bits because "skip" accepts any int. The remainder also brings an
    // index from a longer, earlier list back into range. It keeps the sign of the sum: entry 0
    // with step -1 in a list of 3 gives -1, and adding n makes that 2, the last entry.
    int64_t index = (static_cast<int64_t>(m_playlistIndex) + step) % n;
    if (index < 0) index += n;
    m_playlistIndex = static_cast<int>(index);
    // Step 0, used for a start or a new path, searches forward.
    const int direction = step < 0 ? -1 : 1;

    // The next file continues where this one ended.
    m_timeOffset += std::max(m_lastVideoEnd, m_lastAudioEnd);
    // Cleared as soon as they are counted, or the retries after a failed pass would add the same
    // length again each time. With pictures ending at 10.00 and sound at 10.02, the offset grows
    // by 10.02 once.
    m_lastVideoTime = m_lastAudioTime = 0.0;
    m_lastVideoEnd = m_lastAudioEnd = 0.0;

    CloseStreams();
    std::vector<std::pair<int, std::string>> failed;  // entries that did not open in this pass
    // The extra try comes back to the entry the pass began with, so a single file is tried twice
    // before the pass fails.
    for (int64_t tries = 0; tries < n + 1; ++tries) {
        if (OpenEntry(m_playlist[static_cast<size_t>(m_playlistIndex)]) && OpenStreams() == 0) {
            TellSkipped(failed);
            return true;
        }
        // The reason is copied now because the next entry that fails overwrites m_openError.
        if (IsPlaylistPath(m_path)) failed.emplace_back(m_playlistIndex, m_openError);
        // OpenStreams may fail with the container and a decoder already open. They must go before
        // the next OpenEntry, which needs m_formatContext to be null.
        CloseStreams();
        m_playlistIndex += direction;
        if (m_playlistIndex >= n) m_playlistIndex = 0;
        if (m_playlistIndex < 0) m_playlistIndex = static_cast<int>(n - 1);
        // The lock is not held across the pass: stop, delete, a new path and the shutdown get
        // in between two entries, and end the pass.
        if (PassAbandoned()) {
            // The index has already moved on, so a following pass with step 0 would not start with
            // the entry that just failed. PlaybackLoop reads this flag to start over at once,
            // without a message or a pause.
            m_passAbandoned = true;
            return false;
        }
    }
    m_playlistError = "No file in the playlist could opened";
    if (IsPlaylistPath(m_path)) {
        // One line for the whole playlist ("cannot play"); "stat" shows the last entry's reason.
        m_playlistError += ": none of its " + std::to_string(n) + (n == 1 ? " entry" : " entries") + " opened";
    }
    return false;
}

void CAVCFilePlayer::TellSkipped(const std::vector<std::pair<int, std::string>>& failed) {
    // Once per entry until the playlist is read again: a looping playlist would say it every round.
    // A long list of bad entries is told by its first few.
    for (const auto& [index, why] : failed) {
        // With a limit of 10, the first ten bad entries get a line each. The eleventh brings the
        // set to 11 and prints the closing line, and from then on the size alone keeps the rest
        // quiet. LoadPlaylist empties the set.
        if (m_skipTold.count(index) || m_skipTold.size() > kSkipsTold) continue;
        m_skipTold.insert(index);
        if (m_skipTold.size() > kSkipsTold)
            MainPrintf("%s [%d]: %s: more entries skipped; they are not told until the playlist changes\n", GetName(),
                       id, m_path.c_str());
        else
            MainPrintf("%s [%d]: %s: entry %d skipped: %s\n", GetName(), id, m_path.c_str(), index, why.c_str());
    }
}

bool CAVCFilePlayer::OpenEntry(const std::string& entry) {
    ++m_openAttempts;
    // Only regular files, and only through the file protocol: a name is never a URL, a pipe or
    // a device, and nested opens inherit the same list.
    if (const std::string why = NotAPlainFile(entry); !why.empty()) {
        m_openError = "Couldn't open file: " + why;
        return false;
    }
    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    // The prefix makes ffmpeg take the rest as a path, so a colon inside a file name is not read
    // as a protocol.
    std::string url = "file:" + entry;
    int r = avformat_open_input(&m_formatContext, url.c_str(), nullptr, &options);
    // ffmpeg leaves the options it did not use in the dictionary, which must be freed whether or
    // not the open worked.
    av_dict_free(&options);
    if (r < 0) {
        m_formatContext = nullptr;
        char error[AV_ERROR_MAX_STRING_SIZE] = {};
        av_strerror(r, error, sizeof error);
        m_openError = "Couldn't open file: \"" + entry + "\": " + error;
        return false;
    }
    return true;
}

// Picks the streams of the file that OpenEntry opened, opens both decoders and fixes the picture
// and sound format for the whole file. A file needs both a video and an audio stream. On -1 the
// reason is in m_openError, unless no file was open, and the caller has to run CloseStreams,
// because what was opened so far stays.
int CAVCFilePlayer::OpenStreams() {
    if (m_formatContext == nullptr) return -1;
    {
        // Probing the streams can open decoders inside ffmpeg, so it takes the same lock as
        // opening and freeing them.
        CMutexLock codecs(GetCodecLock());
        if (avformat_find_stream_info(m_formatContext, nullptr) < 0) {
            m_openError = "Couldn't find stream info";
            return -1;
        }
    }
    m_videoStream = m_audioStream = -1;
    // The last fitting stream of each kind wins: with video 0, audio 1 and audio 2, sound comes
    // from stream 2.
    for (unsigned i = 0; i < m_formatContext->nb_streams; ++i) {
        const AVStream* st = m_formatContext->streams[i];
        // A cover picture is not a video: nothing would pace the audio after it.
        if (st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && !(st->disposition & AV_DISPOSITION_ATTACHED_PIC))
            m_videoStream = static_cast<int>(i);
        else if (st->codecpar->codec_type == AVMEDIA_TYPE_AUDIO)
            m_audioStream = static_cast<int>(i);
    }
    if (m_videoStream < 0) {
        m_openError = "No video stream found";
        return -1;
    }
    if (m_audioStream < 0) {
        m_openError = "No audio stream found";
        return -1;
    }
    AVStream* vs = m_formatContext->streams[m_videoStream];
    AVStream* as = m_formatContext->streams[m_audioStream];
    {
        CMutexLock codecs(GetCodecLock());
        const AVCodec* vcodec = avcodec_find_decoder(vs->codecpar->codec_id);
        if (vcodec == nullptr) {
            m_openError = CodecText("Couldn't find video codec %d", static_cast<int>(vs->codecpar->codec_id));
            return -1;
        }
        m_videoDecoder = avcodec_alloc_context3(vcodec);
        bool ok = m_videoDecoder != nullptr && avcodec_parameters_to_context(m_videoDecoder, vs->codecpar) >= 0;
        if (ok) {
            m_videoDecoder->pkt_timebase = vs->time_base;
            // The thread count and the packet time base have to be set before avcodec_open2, which
            // reads them.
            m_videoDecoder->thread_count = m_decoderThreads;
            ok = avcodec_open2(m_videoDecoder, vcodec, nullptr) >= 0;
        }
        // The picture layout is fixed here; every later picture is scaled to it.
        if (ok) {
            const int w = m_videoDecoder->width, h = m_videoDecoder->height;
            // The limit also keeps the buffer size within an int: 8192 x 8192 at 1.5 bytes a pixel
            // is 100663296.
            ok = w > 0 && h > 0 && w <= kMaxPictureSide && h <= kMaxPictureSide;
        }
        if (!ok) {
            m_openError = CodecText("Couldn't open video codec %s", vcodec->name);
            return -1;
        }
        const AVCodec* acodec = avcodec_find_decoder(as->codecpar->codec_id);
        if (acodec == nullptr) {
            m_openError = CodecText("Couldn't find audio codec %d", static_cast<int>(as->codecpar->codec_id));
            return -1;
        }
        m_audioDecoder = avcodec_alloc_context3(acodec);
        ok = m_audioDecoder != nullptr && avcodec_parameters_to_context(m_audioDecoder, as->codecpar) >= 0;
        if (ok) {
            m_audioDecoder->pkt_timebase = as->time_base;
            ok = avcodec_open2(m_audioDecoder, acodec, nullptr) >= 0;
        }
        if (ok) ok = m_audioDecoder->sample_rate > 0 && m_audioDecoder->ch_layout.nb_channels > 0;
        if (!ok) {
            m_openError = CodecText("Couldn't open audio codec %s", acodec->name);
            return -1;
        }
    }

    m_width = m_videoDecoder->width;
    m_height = m_videoDecoder->height;
    // ffmpeg rounds the chroma up for odd sizes: 5 x 3 gives 15 + 6 + 6 = 27 bytes. ReceivePicture
    // fills only 19 of them with samples and zeroes the rest.
    m_frameSize = av_image_get_buffer_size(AV_PIX_FMT_YUV420P, m_width, m_height, 1);

    // Every sample leaves as 16-bit; rates and layouts outside the format table become
    // 48000 Hz stereo, which downstream can read.
    m_bytesPerSample = 2;
    m_outRate = m_audioDecoder->sample_rate;
    m_outChannels = m_audioDecoder->ch_layout.nb_channels;
    m_audioFormatCode = AudioFormatFromRate(m_outRate, m_outChannels);
    if (m_audioFormatCode == 0) {
        m_outRate = 48000;
        m_outChannels = 2;
        m_audioFormatCode = MEDIA_FORMAT_PCM_STEREO_48000;
    }

    AVRational fps = av_guess_frame_rate(m_formatContext, vs, nullptr);
    m_audioChunkSize = AudioChunkSize(fps.num, fps.den, m_outRate, m_bytesPerSample);
    // The duration is the inverse of the rate: 25/1 gives 0.04 s, 30000/1001 about 0.0334 s. An
    // unknown rate counts as 25 pictures a second.
    m_frameDuration = (fps.num > 0 && fps.den > 0) ? av_q2d(av_inv_q(fps)) : 0.04;
    // Many containers do not start at zero. This start is taken off each timestamp, so the times
    // ReadAndDecode returns count from the beginning of the file.
    m_fileStart =
        m_formatContext->start_time != AV_NOPTS_VALUE ? Seconds(m_formatContext->start_time, AV_TIME_BASE_Q) : 0.0;
    ResetDecodeState();
    m_haveVideoTime = false;
    m_nextAudioTime = 0.0;
    // A seek still waiting for its picture belonged to the previous file. Left set, it would
    // replace the offset OpenNextFile has just worked out.
    m_seekPending = false;
    return 0;
}

// Works from any state, half opened or already closed, since each free call accepts null. The
// frames and the packet are kept for the next file, and so are the sizes and formats until
// OpenStreams sets new ones.
void CAVCFilePlayer::CloseStreams() {
    {
        CMutexLock codecs(GetCodecLock());
        avcodec_free_context(&m_audioDecoder);
        avcodec_free_context(&m_videoDecoder);
    }
    if (m_formatContext) avformat_close_input(&m_formatContext);
    m_videoStream = m_audioStream = -1;
    sws_freeContext(m_sws);
    // Unlike the other free calls, sws_freeContext gets the pointer by value and cannot clear it.
    // A stale one would be handed to sws_getCachedContext for the next file.
    m_sws = nullptr;
    swr_free(&m_swr);
    m_swrInFormat = -1;
    ResetDecodeState();
}

void CAVCFilePlayer::ResetDecodeState() {
    m_videoReady = m_audioReady = false;
    m_endOfFile = m_drained = m_resamplerFlushed = false;
}

// Gives back one picture or one block of sound per call. Decoders are emptied before another
// packet is read, as a full decoder refuses input and that packet would be lost. At the end of the
// file the order is: drain both decoders, then the resampler, then return 0 on this and later
// calls until a seek or a new file. The picture buffer must hold m_frameSize bytes.
int CAVCFilePlayer::ReadAndDecode(uint8_t* picture, std::vector<uint8_t>& audio, int* bytes, double* time) {
    if (m_formatContext == nullptr || m_videoDecoder == nullptr || m_audioDecoder == nullptr) return 0;
    if (m_packet == nullptr) m_packet = av_packet_alloc();
    if (m_audioFrame == nullptr) m_audioFrame = av_frame_alloc();
    if (m_picture == nullptr) m_picture = av_frame_alloc();
    // Without memory for these the file counts as ended.
    if (m_packet == nullptr || m_audioFrame == nullptr || m_picture == nullptr) return 0;
    while (true) {
        // The flag stays set after a picture, because one packet can yield several; ReceivePicture
        // clears it once the decoder has no more to give.
        if (m_videoReady && ReceivePicture(picture, time)) {
            *bytes = m_frameSize;
            return 1;
        }
        if (m_audioReady && ReceiveAudio(audio, bytes, time) > 0) return 2;
        if (m_drained) {
            // What the resampler still holds ends the file's audio.
            if (!m_resamplerFlushed) {
                // Set before the attempt, so the resampler is flushed once whatever comes of it.
                m_resamplerFlushed = true;
                if (m_swr) {
                    // This is an upper bound. The buffer is cut to the samples really written, at
                    // 2 bytes each: 480 stereo samples make 1920 bytes.
                    int room = swr_get_out_samples(m_swr, 0);
                    if (room > 0) {
                        audio.resize(static_cast<size_t>(room) * m_outChannels * 2);
                        uint8_t* out = audio.data();
                        int got = swr_convert(m_swr, &out, room, nullptr, 0);
                        if (got > 0) {
                            audio.resize(static_cast<size_t>(got) * m_outChannels * 2);
                            *bytes = static_cast<int>(audio.size());
                            *time = m_nextAudioTime;
                            return 2;
                        }
                    }
                }
            }
            return 0;
        }
        if (m_endOfFile) {
            // A null packet tells a decoder that no input follows, and it then hands out the
            // pictures or sound it held back. It takes no packets again until SeekPermille flushes
            // it.
            avcodec_send_packet(m_videoDecoder, nullptr);
            avcodec_send_packet(m_audioDecoder, nullptr);
            m_videoReady = m_audioReady = true;
            m_drained = true;
            continue;
        }
        if (av_read_frame(m_formatContext, m_packet) < 0) {
            // A read error ends the file in the same way as its real end, so what was decoded up
            // to there still plays.
            m_endOfFile = true;
            continue;
        }
        // A packet the decoder refuses is dropped.
        if (m_packet->stream_index == m_videoStream) {
            if (avcodec_send_packet(m_videoDecoder, m_packet) >= 0) m_videoReady = true;
        } else if (m_packet->stream_index == m_audioStream) {
            if (avcodec_send_packet(m_audioDecoder, m_packet) >= 0) m_audioReady = true;
        }
        // Packets of other streams end here too. Without the unref each packet's data would leak.
        av_packet_unref(m_packet);
    }
}

// Takes the next picture from the decoder and writes it as YUV 4:2:0 in the size fixed by
// OpenStreams. False means the decoder needs more packets or is empty.
bool CAVCFilePlayer::ReceivePicture(uint8_t* picture, double* time) {
    const AVRational base = m_formatContext->streams[m_videoStream]->time_base;
    while (true) {
        if (avcodec_receive_frame(m_videoDecoder, m_picture) < 0) {
            m_videoReady = false;
            return false;
        }
        // A picture without a time follows the one before it.
        const int64_t ts = m_picture->best_effort_timestamp;
        // After a picture at 1.00 s with a duration of 0.04 s, one without a time gets 1.04. The
        // first picture after an open or a seek has none before it and gets 0.
        double t = ts == AV_NOPTS_VALUE ? (m_haveVideoTime ? m_prevVideoTime + m_frameDuration : 0.0)
                                        : Seconds(ts, base) - m_fileStart;
        m_prevVideoTime = t;
        m_haveVideoTime = true;

        // The context is reused while the source size and format stay the same and replaced when
        // they change, so a file that changes resolution midway still fills the same buffer.
        m_sws = sws_getCachedContext(m_sws, m_picture->width, m_picture->height,
                                     static_cast<AVPixelFormat>(m_picture->format), m_width, m_height,
                                     AV_PIX_FMT_YUV420P, SWS_BICUBIC, nullptr, nullptr, nullptr);
        if (m_sws == nullptr || m_picture->width <= 0 || m_picture->height <= 0) {
            av_frame_unref(m_picture);
            continue;
        }
        const int cw = m_width / 2;
        // The planes lie one after another without padding. At 640 x 480 the first chroma plane
        // starts at 307200, the second at 384000, and the picture ends at 460800.
        uint8_t* planes[4] = {
            picture, picture + static_cast<size_t>(m_width) * m_height,
            picture + static_cast<size_t>(m_width) * m_height + static_cast<size_t>(m_height / 2) * cw, nullptr};
        if (m_width % 2 == 0 && m_height % 2 == 0) {
            int strides[4] = {m_width, cw, cw, 0};
            sws_scale(m_sws, m_picture->data, m_picture->linesize, 0, m_picture->height, planes, strides);
        } else {
            // swscale writes rounded-up chroma; the picture keeps (w/2) x (h/2), so the planes go
            // through a spare picture and only the whole chroma samples are copied.
            const int sw = (m_width + 1) / 2, sh = (m_height + 1) / 2;
            const size_t luma = static_cast<size_t>(m_width) * m_height, chroma = static_cast<size_t>(sw) * sh;
            // For 5 x 3 the spare picture takes 15 + 2 * 6 = 27 bytes, with chroma planes 3 wide
            // and 2 high. Written straight into the picture, such planes would not match the 2 x 1
            // layout used there.
            m_oddPicture.resize(luma + 2 * chroma);
            uint8_t* spare[4] = {m_oddPicture.data(), m_oddPicture.data() + luma, m_oddPicture.data() + luma + chroma,
                                 nullptr};
            int strides[4] = {m_width, sw, sw, 0};
            sws_scale(m_sws, m_picture->data, m_picture->linesize, 0, m_picture->height, spare, strides);
            std::memcpy(planes[0], spare[0], luma);
            for (int plane = 1; plane <= 2; ++plane) {
                // Copied row by row because the strides differ: sw in the spare picture, cw in the
                // result.
                for (int y = 0; y < m_height / 2; ++y) {
                    std::memcpy(planes[plane] + static_cast<size_t>(y) * cw, spare[plane] + static_cast<size_t>(y) * sw,
                                static_cast<size_t>(cw));
                }
            }
            // The frame keeps the rounded-up size; what lies past the three planes is zero, not stale.
            const size_t layout = luma + 2 * static_cast<size_t>(cw) * (m_height / 2);
            if (static_cast<size_t>(m_frameSize) > layout) std::memset(picture + layout, 0, m_frameSize - layout);
        }
        av_frame_unref(m_picture);
        *time = t;
        return true;
    }
}

// Returns the next block of converted sound and its size in bytes, or 0 once the decoder needs
// more packets. Frames that give no output, as when the resampler holds their samples back, are
// passed over.
int CAVCFilePlayer::ReceiveAudio(std::vector<uint8_t>& audio, int* bytes, double* time) {
    const AVRational base = m_formatContext->streams[m_audioStream]->time_base;
    while (true) {
        if (avcodec_receive_frame(m_audioDecoder, m_audioFrame) < 0) {
            m_audioReady = false;
            return 0;
        }
        const int64_t ts = m_audioFrame->best_effort_timestamp;
        double t = ts == AV_NOPTS_VALUE ? m_nextAudioTime : Seconds(ts, base) - m_fileStart;
        // The end of this frame is the time of a following one that carries none, and of the
        // flushed rest in ReadAndDecode. A frame at 2.0 s with 1024 samples at 48000 Hz ends at
        // about 2.0213 s.
        if (m_audioFrame->sample_rate > 0)
            m_nextAudioTime = t + double(m_audioFrame->nb_samples) / m_audioFrame->sample_rate;
        int n = ConvertAudio(m_audioFrame, audio);
        av_frame_unref(m_audioFrame);
        if (n > 0) {
            *bytes = n;
            *time = t;
            return n;
        }
    }
}

int CAVCFilePlayer::ConvertAudio(const AVFrame* frame, std::vector<uint8_t>& audio) {
    const int channels = frame->ch_layout.nb_channels;
    if (frame->nb_samples <= 0 || channels <= 0 || frame->sample_rate <= 0) return 0;
    // The output format stays fixed for the file, so only a change on the input side calls for a
    // new resampler. The first frame after an open or a seek builds one as well.
    if (m_swr == nullptr || frame->format != m_swrInFormat || frame->sample_rate != m_swrInRate ||
        channels != m_swrInChannels) {
        swr_free(&m_swr);
        AVChannelLayout in{};
        // A layout that gives only a channel count cannot be mixed by position, so the usual
        // layout for that count stands in, as it does when the copy fails.
        if (frame->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC || av_channel_layout_copy(&in, &frame->ch_layout) < 0)
            av_channel_layout_default(&in, channels);
        AVChannelLayout out{};
        av_channel_layout_default(&out, m_outChannels);
        int r = swr_alloc_set_opts2(&m_swr, &out, AV_SAMPLE_FMT_S16, m_outRate, &in,
                                    static_cast<AVSampleFormat>(frame->format), frame->sample_rate, 0, nullptr);
        if (r >= 0 && channels == 1 && m_outChannels == 2) {
            // Mono to stereo copies the channel rather than lowering it.
            const double matrix[2] = {1.0, 1.0};
            // The matrix has one gain per output and input pair, here two outputs fed by one
            // input. It has to be set before swr_init, which would otherwise build its own.
            r = swr_set_matrix(m_swr, matrix, 1);
        }
        if (r >= 0) r = swr_init(m_swr);
        av_channel_layout_uninit(&in);
        av_channel_layout_uninit(&out);
        if (r < 0) {
            swr_free(&m_swr);
            m_swrInFormat = -1;
            return 0;
        }
        m_swrInFormat = frame->format;
        m_swrInRate = frame->sample_rate;
        m_swrInChannels = channels;
    }
    // The bound includes samples held from earlier frames, so the output fits even when the rate
    // is raised.
    int room = swr_get_out_samples(m_swr, frame->nb_samples);
    if (room <= 0) return 0;
    audio.resize(static_cast<size_t>(room) * m_outChannels * 2);
    uint8_t* out = audio.data();
    // extended_data rather than data, because planar sound with more than 8 channels has planes
    // that only the former lists.
    int got = swr_convert(m_swr, &out, room, const_cast<const uint8_t**>(frame->extended_data), frame->nb_samples);
    if (got <= 0) {
        audio.clear();
        return 0;
    }
    audio.resize(static_cast<size_t>(got) * m_outChannels * 2);
    return static_cast<int>(audio.size());
}

void CAVCFilePlayer::SeekPermille(int n) {
    if (m_formatContext == nullptr || m_videoDecoder == nullptr || n < 0 || n > 1000) return;
    // Without a length there is nowhere to go.
    const int64_t duration = m_formatContext->duration;
    if (duration == AV_NOPTS_VALUE || duration <= 0) return;
    // Both values are in microseconds: a 60 s file with n = 500 gives 30000000. A file that starts
    // at 1.4 s then needs 31400000, as seeking goes by the container's own times. Stream -1 below
    // selects this unit.
    int64_t target = av_rescale(duration, n, 1000);
    if (m_formatContext->start_time != AV_NOPTS_VALUE) target += m_formatContext->start_time;
    if (av_seek_frame(m_formatContext, -1, target, AVSEEK_FLAG_BACKWARD) < 0) return;
    // The seek lands on a key frame before the target: the decoders start afresh, and the
    // first picture decoded sets the offset so that the timeline runs on.
    avcodec_flush_buffers(m_videoDecoder);
    if (m_audioDecoder) avcodec_flush_buffers(m_audioDecoder);
    // Samples from before the seek go with the resampler, so they cannot run into the sound after
    // it.
    swr_free(&m_swr);
    m_swrInFormat = -1;
    // Also clears the end-of-file flags, so a seek while the last pictures are draining reads
    // packets again.
    ResetDecodeState();
    m_haveVideoTime = false;
    // PlaybackLoop drops sound until that picture comes. If the last one was at 5.00 with offset 0
    // and a duration of 0.04, and the new one is at 29.80, the offset becomes -24.76 and the
    // picture leaves at 5.04.
    m_seekPending = true;
}

void CAVCFilePlayer::PrintPlaylist() {
    // One text for the whole list: line by line, a long list would outrun the print path.
    std::string text;
    // The numbers count from 0, like "file no" in the status and the entry in a skip message.
    for (size_t i = 0; i < m_playlist.size(); ++i) text += "[" + std::to_string(i) + "] " + m_playlist[i] + "\n";
    if (!text.empty()) MainPrintText(text);
}

void CAVCFilePlayer::PrintPlayerStatus() {
    std::string text;
    if (m_formatContext) {
        // The duration is in microseconds and is cut to whole seconds; an unknown length shows as
        // zero.
        int64_t length = m_formatContext->duration != AV_NOPTS_VALUE && m_formatContext->duration > 0
                             ? m_formatContext->duration / AV_TIME_BASE
                             : 0;
        char lost[64];
        std::snprintf(lost, sizeof lost, "%g", m_lost);
        text = "file no: " + std::to_string(m_playlistIndex) +
               ",  pos: " + FormatPlayerClock(static_cast<int64_t>(m_lastVideoTime)) + "/" + FormatPlayerClock(length) +
               ", lost: " + lost + "\n";
    } else {
        // With no file open, the status gives the path and the last reasons for failing instead of
        // a position.
        text = "File: " + m_path + "\nOpen: " + m_openError + "\nPlayList: " + m_playlistError + "\n";
    }
    // The text goes through "%s" because a path may hold percent signs, which must not be read as
    // conversions.
    MainPrintf("%s", text.c_str());
}
