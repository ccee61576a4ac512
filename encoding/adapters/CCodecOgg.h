#pragma once
#include "encoding/adapters/CAudioCodecBase.h"

#include <memory>
#include <vector>

#include <ogg/ogg.h>
#include <vorbis/codec.h>

// Ogg Vorbis over libvorbis (managed bit rate) and libogg. Every emitted page is decoded again
// from memory, so that the caller learns exactly how much audio each page holds.
class CCodecOgg : public CAudioCodecBase {
public:
    static constexpr int kSerialNumber = 8521235;

    CCodecOgg();
    ~CCodecOgg() override;

    int GetHeaderBytes() override;
    int GetFrameBytes() override;
    // 0, -4 for a rate and channel pair without a bit rate, E_FAIL when libvorbis refuses.
    int InitCodec(int sampleRate, int channels, int kbps, std::string options) override;
    int EncodeBlock(const void* pcm, int bytes, char* output, int* outputBytes, int* durationMs,
                    int* heldBackBytes) override;
    // The growing form: appends the pages to output. 1 pages written, 0 none, -1 failure.
    int EncodeBlock(const void* pcm, int bytes, std::vector<unsigned char>& output, int* durationMs,
                    int* heldBackBytes);
    // Ends the stream: whatever libvorbis and the page buffer still hold goes out as the last
    // pages (the final one marked end of stream), appended to output. 1 pages written, 0 none,
    // -1 failure. The codec takes no more input afterwards (EncodeBlock gives -1).
    int FinishStream(std::vector<unsigned char>& output, int* durationMs);
    bool IsFinished() const { return m_finished; }
    int DecodeBlock(const void* input, int inputBytes, void* output, int* outputBytes) override;
    std::string DescribeCodec() override;
    void SetOptions(std::string options) override;
    std::string GetOptions() override;

    // The Ogg pages of the three Vorbis headers.
    const unsigned char* GetHeaderData() const { return m_header.empty() ? nullptr : m_header.data(); }
    bool IsOpen() const { return m_open; }
    int GetBitRate() const { return m_bitRate; }
    int GetMaxPageDurationMs() const { return m_maxPageDurationMs; }

    struct MemoryDecoder;

private:
    int SelectVorbisBitrate(int sampleRate, int channels);
    void CloseLibraryStates();
    void AppendPage(const ogg_page& page, std::vector<unsigned char>& output);
    int MeasurePage(const ogg_page& page);
    // Takes every block libvorbis has ready into pages; with flush, the page buffer is emptied
    // too. The decoded bytes of the pages written are added to decodedTotal; false on failure.
    bool DrainBlocks(std::vector<unsigned char>& output, bool flush, int64_t& decodedTotal);

    int m_sampleRate = 44100;
    int m_channels = 2;
    int m_bitRate = 1;
    std::vector<unsigned char> m_header;

    bool m_open = false;
    vorbis_info m_info{};
    vorbis_comment m_comment{};
    vorbis_dsp_state m_dsp{};
    vorbis_block m_block{};
    ogg_stream_state m_stream{};

    std::unique_ptr<MemoryDecoder> m_decoder;
    std::vector<char> m_pcm;  // the memory decoder's output room

    int64_t m_inputSinceLastPage = 0;
    int64_t m_heldBack = 0;
    int64_t m_pendingSamples = 0;
    int m_maxPageDurationMs = 0;
    bool m_decoderPrimed = false;
    bool m_finished = false;
};
