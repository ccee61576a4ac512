#pragma once
// In: MSG_TEXT "init", "kel|bin|yuv|native N NAME"; chunks, media, packets, headers, frame times, MSG_RESTART_WRITER.
// Out: MSG_REQUEST_HEADERS to its inputs at init; the recordings go to files.
#include "engine/core/CGraphNode.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

struct CStreamChunk;
class CMediaPacket;

// Records what reaches it into files in the current folder: Kel stream chunks as a Kel stream
// file with an index, raw planar YUV frames, or raw coded packets. Each recording is armed by a
// text command with a count of items, and every written item gets a line in "filewriter.log".
class CFileWriter : public CGraphNode {
public:
    static constexpr const char* kLogName = "filewriter.log";
    static constexpr int kDefaultCount = 10;
    static constexpr size_t kMaxNameLength = 127;

    CFileWriter();
    ~CFileWriter() override;

    int OnMessage(CMessage msg) override;
    const char* GetName() override { return "File writer"; }

    // Whether a file name may be used: relative, not empty, no ".." component.
    static bool IsSafeFileName(const std::string& name);

private:
    struct Recording {
        int count = 0;
        std::string name;
        std::FILE* file = nullptr;
        void Close();
    };

    int OnText(const char* text);
    void Init();
    void OnRawPacket(Recording& rec, const CMediaPacket& packet, const char* logTag, bool withHeader);
    void OnChunk(const CStreamChunk& chunk);
    void OpenLog();
    void CloseLog();
    void Log(const char* format, ...) __attribute__((format(printf, 2, 3)));

    Recording m_native;
    Recording m_yuv;
    Recording m_bin;
    Recording m_kel;
    std::FILE* m_index = nullptr;
    uint32_t m_indexOffset = 0;
    std::FILE* m_log = nullptr;
    bool m_firstChunk = true;
    // The last codec header received; written at the start of a bin recording. Grows as needed.
    std::vector<uint8_t> m_codecHeader;
    bool m_initialised = false;
};
