/*
 * Encodes 16-bit PCM to Ogg Vorbis pages and measures each page by decoding it again. InitCodec
 * must come first; it builds the library states and keeps the header pages apart in m_header.
 * EncodeBlock then feeds samples in, and DrainBlocks moves finished packets through the Ogg stream
 * to pages, which MeasurePage decodes from memory. The decoded byte counts give the durations and
 * the input still held inside the encoder. FinishStream ends the stream, after which only a new
 * InitCodec allows more encoding.
 */
#include "encoding/adapters/CCodecOgg.h"

#include "engine/base/Result.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>

#include <vorbis/vorbisenc.h>
#include <vorbis/vorbisfile.h>

namespace {
constexpr int kPcmRoom = 64000;

// A view of bytes owned by someone else, with a read position. Null bytes read as the end of the
// data.
struct MemorySource {
    long position = 0;
    long size = 0;
    const unsigned char* bytes = nullptr;
};

// Returns bytes, which equals the item count that fread would return as long as size is 1.
size_t ReadSource(void* destination, size_t size, size_t count, void* source) {
    auto* src = static_cast<MemorySource*>(source);
    if (src->bytes == nullptr || size == 0) return 0;
    size_t room = static_cast<size_t>(src->size - src->position);
    size_t n = std::min(size * count, room);
    if (n == 0) return 0;
    std::memcpy(destination, src->bytes + src->position, n);
    src->position += static_cast<long>(n);
    return n;
}

// Failing tells vorbisfile that the source cannot seek, so it reads the stream strictly forwards.
int SeekSource(void*, ogg_int64_t, int) { return -1; }

// Only forgets the bytes, since the source does not own them.
int CloseSource(void* source) {
    *static_cast<MemorySource*>(source) = MemorySource{};
    return 0;
}

long TellSource(void* source) { return static_cast<MemorySource*>(source)->position; }

// The decimal number after key in text, read as atoi reads it; false when key is absent.
bool OptionValue(const std::string& text, const char* key, int* value) {
    // A key without digits after it still returns true, with value 0, so callers check the range
    // themselves.
    size_t at = text.find(key);
    if (at == std::string::npos) return false;
    *value = std::atoi(text.c_str() + at + std::strlen(key));
    return true;
}

int ClampToInt(int64_t v) {
    return static_cast<int>(std::clamp<int64_t>(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}
}  // namespace

// Decodes our own pages from memory, one page at a time, to measure their audio.
struct CCodecOgg::MemoryDecoder {
    OggVorbis_File file{};
    MemorySource source;
    bool opened = false;
    // Set once the given bytes are used up; only then does the next Decode take its new bytes.
    bool needsInput = false;

    ~MemoryDecoder() { Reset(); }

    void Reset() {
        // The library may be cleared only if it was opened, and before the struct is wiped, or its
        // memory would leak.
        if (opened) ov_clear(&file);
        opened = false;
        needsInput = false;
        source = MemorySource{};
        file = OggVorbis_File{};
    }

    // One decode step: PCM bytes written to pcm, 0 when the bytes given so far are used up,
    // -1 when the stream cannot be opened.
    int Decode(long size, const unsigned char* bytes, char* pcm, int room) {
        // The bytes passed in are looked at only on opening or after the last ones ran out. Calls
        // in between go on with the same page, so a caller repeats until it gets 0.
        if (!opened) {
            source = MemorySource{0, size, bytes};
            ov_callbacks callbacks{ReadSource, SeekSource, CloseSource, TellSource};
            if (ov_open_callbacks(&source, &file, nullptr, 0, callbacks) != 0) {
                ov_clear(&file);
                file = OggVorbis_File{};
                source = MemorySource{};
                return -1;
            }
            opened = true;
        } else if (needsInput) {
            source = MemorySource{0, size, bytes};
            needsInput = false;
        }
        int stream = 0;
        // Asks for little-endian, 16-bit, signed samples, which is why sizes elsewhere count 2
        // bytes per sample.
        long n = ov_read(&file, pcm, room, 0, 2, 1, &stream);
        if (n > 0) return static_cast<int>(n);
        needsInput = true;
        return 0;
    }
};

CCodecOgg::CCodecOgg() : m_pcm(kPcmRoom) {}

CCodecOgg::~CCodecOgg() { CloseLibraryStates(); }

// The library states are cleared only when all of them were set up, users before what they use:
// the block before the DSP state, the info last. The sample rate, channels and options stay.
void CCodecOgg::CloseLibraryStates() {
    if (m_open) {
        ogg_stream_clear(&m_stream);
        vorbis_block_clear(&m_block);
        vorbis_dsp_clear(&m_dsp);
        vorbis_comment_clear(&m_comment);
        vorbis_info_clear(&m_info);
        m_open = false;
    }
    m_stream = ogg_stream_state{};
    m_block = vorbis_block{};
    m_dsp = vorbis_dsp_state{};
    m_comment = vorbis_comment{};
    m_info = vorbis_info{};
    m_decoder.reset();
    m_decoderPrimed = false;
    m_header.clear();
    m_inputSinceLastPage = 0;
    m_heldBack = 0;
    m_pendingSamples = 0;
    m_finished = false;
}

// Accepts only the rates and channel counts in the table: 8000 Hz stereo and 48000 Hz both fail.
// That check comes first, so a br= option cannot make an unlisted format work.
int CCodecOgg::SelectVorbisBitrate(int sampleRate, int channels) {
    struct Row {
        int rate;
        int mono;
        int stereo;
    };
    static constexpr Row kTable[] = {
        {8000, 8000, -1}, {16000, 16000, 24000}, {22050, 16000, 30000}, {32000, 30000, 36000}, {44100, 32000, 45000},
    };
    m_bitRate = -1;
    for (const Row& row : kTable) {
        if (row.rate != sampleRate) continue;
        if (channels == 1) m_bitRate = row.mono;
        if (channels == 2) m_bitRate = row.stereo;
    }
    if (m_bitRate <= 0) {
        m_bitRate = -1;
        return E_FAIL;
    }
    int value = 0;
    // The option is in thousands: "br=64" gives 64000. The upper limit keeps the product at
    // 2000000000, inside an int.
    if (m_options.size() > 3 && OptionValue(m_options, "br=", &value) && value > 0 && value <= 2000000)
        m_bitRate = value * 1000;
    return 0;
}

int CCodecOgg::InitCodec(int sampleRate, int channels, int kbps, std::string options) {
    // A second initialisation starts from clean library states.
    CloseLibraryStates();
    m_sampleRate = sampleRate;
    m_channels = channels;
    m_maxPageDurationMs = 0;
    SetOptions(std::move(options));

    if (SelectVorbisBitrate(sampleRate, channels) != 0) return -4;
    // A kbps argument overrides the br= option, which in turn overrides the table.
    if (kbps > 0 && kbps <= 2000000) m_bitRate = kbps * 1000;

    vorbis_info_init(&m_info);
    if (vorbis_encode_init(&m_info, channels, sampleRate, -1, -1, m_bitRate) != 0) {
        // Cleared by hand, because m_open is still false and CloseLibraryStates would skip it.
        vorbis_info_clear(&m_info);
        m_info = vorbis_info{};
        return E_FAIL;
    }
    vorbis_comment_init(&m_comment);
    vorbis_comment_add_tag(&m_comment, "ENCODER", "");
    vorbis_analysis_init(&m_dsp, &m_info);
    vorbis_block_init(&m_dsp, &m_block);
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    ogg_stream_init(&m_stream, kSerialNumber);
    // Set only when every library state exists, since CloseLibraryStates clears them all on this
    // flag.
    m_open = true;
    m_decoder = std::make_unique<MemoryDecoder>();

    ogg_packet id{}, comment{}, setup{};
    // A Vorbis stream must begin with these three packets in this order.
    vorbis_analysis_headerout(&m_dsp, &m_comment, &id, &comment, &setup);
    ogg_stream_packetin(&m_stream, &id);
    ogg_stream_packetin(&m_stream, &comment);
    ogg_stream_packetin(&m_stream, &setup);
    // Flushing puts the headers on pages of their own, so no audio shares them and EncodeBlock
    // never returns them.
    ogg_page page;
    while (ogg_stream_flush(&m_stream, &page) != 0) AppendPage(page, m_header);

    int value = 0;
    // Limits outside 500 to 5000 ms become 0, which means no limit: 300 is dropped, 1000 is kept.
    if (m_options.size() > 16 && OptionValue(m_options, "ovmaxdurationms=", &value))
        m_maxPageDurationMs = (value >= 500 && value <= 5000) ? value : 0;
    return 0;
}

int CCodecOgg::GetHeaderBytes() { return static_cast<int>(m_header.size()); }

// 512 samples per channel: 1024 bytes for mono, 2048 for stereo.
int CCodecOgg::GetFrameBytes() { return m_channels * 1024; }

void CCodecOgg::AppendPage(const ogg_page& page, std::vector<unsigned char>& output) {
    output.insert(output.end(), page.header, page.header + page.header_len);
    output.insert(output.end(), page.body, page.body + page.body_len);
}

// Returns the PCM bytes that the page decodes to. On the first call the decoder is fed the header
// pages, without which it could not read audio. One decoder serves the whole stream, as Vorbis
// blocks overlap and a page depends on the one before.
int CCodecOgg::MeasurePage(const ogg_page& page) {
    if (!m_decoder) return 0;
    if (!m_decoderPrimed) {
        m_decoderPrimed = true;
        while (m_decoder->Decode(static_cast<long>(m_header.size()), m_header.data(), m_pcm.data(), kPcmRoom) > 0) {
        }
    }
    if (!m_decoder->opened) return 0;
    std::vector<unsigned char> bytes;
    AppendPage(page, bytes);
    int total = 0;
    int n = 0;
    while ((n = m_decoder->Decode(static_cast<long>(bytes.size()), bytes.data(), m_pcm.data(), kPcmRoom)) > 0)
        total += n;
    // The decoder must not keep a pointer into our local copy.
    m_decoder->source = MemorySource{};
    m_decoder->needsInput = true;
    return total;
}

// Appends to output and returns 1 when pages came out, 0 when the input is only buffered so far,
// and -1 when the call is refused or encoding fails. The duration is written only with a result of
// 1.
int CCodecOgg::EncodeBlock(const void* pcm, int bytes, std::vector<unsigned char>& output, int* durationMs,
                           int* heldBackBytes) {
    const size_t start = output.size();
    auto report = [&](int result) {
        if (heldBackBytes) *heldBackBytes = ClampToInt(m_heldBack);
        return result;
    };
    if (!m_open || m_finished || bytes < 0 || (bytes > 0 && pcm == nullptr)) return report(-1);
    // An empty block would tell libvorbis that the stream ends; the stream never ends here.
    if (bytes == 0) return report(0);

    m_inputSinceLastPage += bytes;
    // Samples per channel: 1024 bytes are 256 in stereo and 512 in mono.
    const int count = (m_channels == 2) ? bytes / 4 : bytes / 2;
    const auto* in = static_cast<const unsigned char*>(pcm);
    if (count > 0) {
        float** channels = vorbis_analysis_buffer(&m_dsp, count);
        for (int i = 0; i < count; ++i) {
            for (int c = 0; c < m_channels; ++c) {
                // Samples are interleaved: in stereo, sample 3 of channel 1 starts at byte (3 * 2
                // + 1) * 2 = 14.
                size_t at = (static_cast<size_t>(i) * m_channels + c) * 2;
                // Put together byte by byte, so neither the alignment of pcm nor the host's byte
                // order matters.
                auto sample = static_cast<int16_t>(in[at] | (in[at + 1] << 8));
                channels[c][i] = sample / 32768.0f;
            }
        }
        vorbis_analysis_wrote(&m_dsp, count);
        m_pendingSamples += count;
    }

    int64_t decodedTotal = 0;
    const bool failed = !DrainBlocks(output, false, decodedTotal);
    if (failed) {
        std::fputs("doEncode FAILED\n\n\n\n", stdout);
        std::fflush(stdout);
        // Drops the pages of this call only; what the caller already had in output stays.
        output.resize(start);
        return report(-1);
    }
    if (output.size() == start) return report(0);

    if (durationMs) {
        // One second is 2 * channels * rate bytes: 88200 decoded bytes at 44100 Hz mono give 1000
        // ms.
        double ms = static_cast<double>(decodedTotal) * 1000.0 / (2.0 * m_channels * m_sampleRate);
        *durationMs = static_cast<int>(std::lround(ms));
    }
    // What went in and has not come out: 20480 bytes in and 16384 decoded leave 4096. It changes
    // only when a page leaves, so calls that return 0 report the previous figure.
    m_heldBack = m_inputSinceLastPage + m_heldBack - decodedTotal;
    m_inputSinceLastPage = 0;
    return report(1);
}

// Returns false as soon as libvorbis reports an error, with the pages made so far still in output;
// both callers cut them off. Decoded bytes are added to decodedTotal.
bool CCodecOgg::DrainBlocks(std::vector<unsigned char>& output, bool flush, int64_t& decodedTotal) {
    while (vorbis_analysis_blockout(&m_dsp, &m_block) == 1) {
        if (vorbis_analysis(&m_block, nullptr) < 0 || vorbis_bitrate_addblock(&m_block) < 0) return false;
        ogg_packet packet;
        while (vorbis_bitrate_flushpacket(&m_dsp, &packet) == 1) {
            ogg_stream_packetin(&m_stream, &packet);
            for (;;) {
                ogg_page page;
                // Once enough audio is waiting, a page is forced out though it is not full: with a
                // limit of 1000 ms at 44100 Hz, from 44100 samples per channel on.
                bool force = m_maxPageDurationMs > 0 && m_pendingSamples * 1000 / m_sampleRate >= m_maxPageDurationMs;
                int got = force ? ogg_stream_flush(&m_stream, &page) : ogg_stream_pageout(&m_stream, &page);
                if (got == 0) break;
                AppendPage(page, output);
                int decoded = MeasurePage(page);
                decodedTotal += decoded;
                // Decoded bytes back to samples per channel, the unit in which EncodeBlock adds
                // them.
                m_pendingSamples -= decoded / (2 * m_channels);
                if (ogg_page_eos(&page)) break;
            }
        }
    }
    if (flush) {
        // The packets not yet on a page, the last one marked end of stream.
        ogg_page page;
        while (ogg_stream_flush(&m_stream, &page) != 0) {
            AppendPage(page, output);
            decodedTotal += MeasurePage(page);
        }
    }
    return true;
}

int CCodecOgg::FinishStream(std::vector<unsigned char>& output, int* durationMs) {
    if (!m_open || m_finished) return -1;
    // Set before the work, so a second call returns -1 even if this one fails, and EncodeBlock
    // refuses further input.
    m_finished = true;
    const size_t start = output.size();
    // A count of 0 tells libvorbis that the stream ends: it hands out its last blocks.
    vorbis_analysis_wrote(&m_dsp, 0);
    int64_t decodedTotal = 0;
    if (!DrainBlocks(output, true, decodedTotal)) {
        output.resize(start);
        return -1;
    }
    m_heldBack = 0;
    m_inputSinceLastPage = 0;
    m_pendingSamples = 0;
    if (output.size() == start) return 0;
    if (durationMs) *durationMs = static_cast<int>(std::lround(decodedTotal * 1000.0 / (2.0 * m_channels * m_sampleRate)));
    return 1;
}

// The pages are collected first and then copied, so output must have room for all of them. With a
// null output the size is still reported but the pages are lost, as the block has already been
// encoded.
int CCodecOgg::EncodeBlock(const void* pcm, int bytes, char* output, int* outputBytes, int* durationMs,
                           int* heldBackBytes) {
    std::vector<unsigned char> pages;
    int result = EncodeBlock(pcm, bytes, pages, durationMs, heldBackBytes);
    if (outputBytes) *outputBytes = static_cast<int>(pages.size());
    if (output && !pages.empty()) std::memcpy(output, pages.data(), pages.size());
    return result;
}

// Decoding is not offered to callers; the inner decoder only measures pages.
int CCodecOgg::DecodeBlock(const void*, int, void*, int*) { return E_NOTIMPL; }

std::string CCodecOgg::DescribeCodec() {
    return "Using audio codec 1, " + std::to_string(m_sampleRate) + " : " + std::to_string(m_channels);
}

// The options are only stored here; InitCodec reads them, so a change during a stream waits for
// the next InitCodec, which replaces them with its own argument.
void CCodecOgg::SetOptions(std::string options) { m_options = std::move(options); }

std::string CCodecOgg::GetOptions() { return m_options; }
