#pragma once
// In: MSG_TEXT "init", "kel|bin|yuv|native N NAME"; chunks, media, packets, headers, frame times, MSG_RESTART_WRITER.
// Out: MSG_REQUEST_HEADERS to its inputs at init; the recordings go to files.
#include "engine/core/CGraphNode.h"
#include "kelstream/CheckedFile.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

struct CStreamChunk;
class CMediaPacket;

// Records what reaches it into files in the current folder: Kel stream chunks as a Kel stream
// file with an index, raw planar YUV frames, or raw coded packets. Each recording is armed by a
// text command with a count of items, and every written item gets a line in "filewriter.log".
// Files are only ever regular files of their own name. A write that fails (a full disk) ends that
// recording with a printed line, keeping only whole items in it and its index.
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
        CheckedFile file;
        bool openReported = false;  // an open failure is printed once per arming
        void Close() { file.Close(); }
    };

    int OnText(const char* text);
    void Init();
    void OnRawPacket(Recording& rec, const CMediaPacket& packet, const char* logTag, bool withHeader);
    void OnChunk(const CStreamChunk& chunk);
    // Says, once and then once a minute, what an armed recording cannot take.
    void SayWhatIsDropped(const CMediaPacket& packet, bool picture, bool coded);
    // Opens the recording's file (and for kel its index); false, printed once, when it cannot.
    bool OpenRecording(Recording& rec);
    // Disarms a recording whose file (or index) another writer holds, with a line naming it; false.
    bool RefuseHeldFile(Recording& rec, const std::string& file);
    // Ends a recording whose write failed: printed, closed, disarmed.
    void FailRecording(Recording& rec, const std::string& file, const std::string& reason);
    void OpenLog();
    void CloseLog();
    void Log(const char* format, ...) __attribute__((format(printf, 2, 3)));

    Recording m_native;
    Recording m_yuv;
    Recording m_bin;
    Recording m_kel;
    CheckedFile m_index;
    uint32_t m_indexOffset = 0;
    CheckedFile m_log;
    std::string m_logLines;  // written when the message has been handled
    bool m_logReported = false;
    bool m_firstChunk = true;
    bool m_kelHoldsText = false;  // the kel recording's file holds a session description
    // The last codec header received; written at the start of a bin recording. Grows as needed.
    std::vector<uint8_t> m_codecHeader;
    bool m_initialised = false;
    DropNotice m_yuvDrop;
    DropNotice m_binDrop;
    DropNotice m_kelDrop;
};
