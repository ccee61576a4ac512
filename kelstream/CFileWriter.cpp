/*
 * Turns graph messages into recordings on disk. A text command arms one of four recordings with a
 * count and a name; matching items that follow are written and lower the count, and at zero the
 * file is closed. Files are opened by the first item rather than by the command, so an open error
 * shows up only then. A failed write ends its recording. Log lines are gathered in m_logLines
 * while an item is handled and go to the log in one write at the end. The kel path also writes an
 * index entry for each chunk it records.
 */
#include "kelstream/CFileWriter.h"

#include "engine/base/ByteOrder.h"
#include "engine/core/CMediaPacket.h"
#include "engine/core/CStreamChunk.h"
#include "engine/base/Clock.h"
#include "engine/core/MainPrintf.h"
#include "engine/core/MediaFormat.h"
#include "kelstream/KelStreamFormat.h"
#include "engine/core/TextCommand.h"
#include "engine/core/NumberWords.h"
#include "engine/core/Refusal.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

CFileWriter::CFileWriter() {
    m_native.name = "out.N.yuv";
    m_yuv.name = "out.yuv";
    m_bin.name = "out.bin";
    m_kel.name = "out.kel";
}

CFileWriter::~CFileWriter() {
    StopWorker();
    m_native.Close();
    m_yuv.Close();
    m_bin.Close();
    m_kel.Close();
    m_index.Close();
    CloseLog();
}

// Looks at whole path components, so "a/../b" and "a/.." are refused while "a..b" passes. The loop
// runs while start <= size so that the part after the last slash is looked at too, even when it is
// empty.
bool CFileWriter::IsSafeFileName(const std::string& name) {
    if (name.empty() || name[0] == '/') return false;
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = name.find('/', start);
        if (end == std::string::npos) end = name.size();
        if (name.compare(start, end - start, "..") == 0 && end - start == 2) return false;
        start = end + 1;
    }
    return true;
}

int CFileWriter::OnMessage(CMessage msg) {
    switch (msg.type) {
    case MSG_TEXT:
        return msg.data ? OnText(static_cast<const char*>(msg.data)) : 0;
    case MSG_RESTART_WRITER:
        Init();
        return 0;
    case MSG_FRAME_TIME:
        if (msg.data) {
            const auto& p = *static_cast<const CMediaPacket*>(msg.data);
            if (p.format == MEDIA_FORMAT_YUV420P) OnRawPacket(m_native, p, "yuv", false);
        }
        return 0;
    case MSG_MEDIA:
    case MSG_VIDEO_PACKET:
    case MSG_AUDIO_PACKET:
        if (msg.data) {
            const auto& p = *static_cast<const CMediaPacket*>(msg.data);
            const bool picture = p.format == MEDIA_FORMAT_YUV420P;
            const bool coded =
                p.format == MEDIA_FORMAT_THEORA || p.format == MEDIA_FORMAT_H264 || p.format == MEDIA_FORMAT_VORBIS;
            if (picture)
                OnRawPacket(m_yuv, p, "yuv", false);
            else if (coded)
                OnRawPacket(m_bin, p, "bin", true);
            SayWhatIsDropped(p, picture, coded);
        }
        return 0;
    case MSG_STREAM_CHUNK:
        if (msg.data) OnChunk(*static_cast<const CStreamChunk*>(msg.data));
        return 0;
    case MSG_VIDEO_HEADER:
    case MSG_AUDIO_HEADER:
        // Video and audio headers share one buffer, so the later one replaces the earlier. A
        // message without a packet leaves the stored header alone, while a packet without bytes
        // clears it.
        if (msg.data) {
            const auto& p = *static_cast<const CMediaPacket*>(msg.data);
            if (p.data && p.size > 0)
                m_codecHeader.assign(p.data, p.data + p.size);
            else
                m_codecHeader.clear();
        }
        return 0;
    default:
        return 0;
    }
}

void CFileWriter::SayWhatIsDropped(const CMediaPacket& p, bool picture, bool coded) {
    // Only what an armed recording would want in its place: a source's sound beside its pictures
    // is no input of a yuv recording.
    const bool video = (p.format & MEDIA_FORMAT_VIDEO_BIT) != 0;
    const std::string got =
        video ? Printed("video format 0x%x %dx%d", p.format, p.width, p.height)
              : Printed("%s format 0x%x", (p.format & MEDIA_FORMAT_AUDIO_BIT) ? "audio" : "media", p.format);
    if (m_yuv.count > 0 && video && !picture) ReportDropped(m_yuvDrop, got, "YUV 4:2:0 pictures for the yuv recording");
    // An item that another armed recording takes is not reported here: with yuv and bin both
    // armed, a picture goes to yuv and bin stays quiet about it. The kel test below works the same
    // way for pictures and coded packets.
    if (m_bin.count > 0 && !coded && !(picture && m_yuv.count > 0))
        ReportDropped(m_binDrop, got, "Theora, H.264 or Vorbis packets for the bin recording");
    if (m_kel.count > 0 && !(picture && m_yuv.count > 0) && !(coded && m_bin.count > 0))
        ReportDropped(m_kelDrop, got, "Kel stream chunks for the kel recording");
}

// The first call only asks for headers, so a recording armed before it stays armed. A later call,
// by text or by MSG_RESTART_WRITER, disarms all four and forgets the codec header.
void CFileWriter::Init() {
    if (m_initialised) {
        m_native.count = m_yuv.count = m_bin.count = m_kel.count = 0;
        m_firstChunk = true;
        m_codecHeader.clear();
    }
    // Asked after the old header has been cleared; the other way round, a quick answer could be
    // wiped.
    SendToInputs(CMessage(MSG_REQUEST_HEADERS, nullptr, false, ROUTE_LOCAL));
    // Gives the encoders time to answer before the next item arrives.
    CClock::Get().SleepMicros(50 * 1000);
    m_initialised = true;
}

// Parses the whole line into locals and touches the recording only after the last check. For "kel
// 6 a.kel" the count is 6 and the name "a.kel"; for "kel 6" the name stays empty and the default
// is filled in.
int CFileWriter::OnText(const char* text) {
    TextCommand cmd(text);
    if (cmd.word == "init") {
        Init();
        return 0;
    }
    Recording* rec = nullptr;
    if (cmd.word == "native" || cmd.word == "yuvn")
        rec = &m_native;
    else if (cmd.word == "yuv")
        rec = &m_yuv;
    else if (cmd.word == "bin")
        rec = &m_bin;
    else if (cmd.word == "kel")
        rec = &m_kel;
    if (rec == nullptr) return ReportUnknownWord(text);
    const std::string form = cmd.word + " COUNT [NAME], one name without blanks, as in: " + cmd.word + " 6 " +
                             (rec == &m_kel   ? "out.kel"
                              : rec == &m_bin ? "out.bin"
                                              : "out.yuv");
    // A refused line leaves the recording as it was.
    if (!cmd.hasRest) return Refusal("no count", form).Print(ReceiverName(), text);

    int count = kDefaultCount;
    std::string name;
    {
        NumberWords words(cmd.args);
        const NumberWords::Result r = words.Int(count);
        if (r == NumberWords::Result::TooLarge)
            return Refusal("count " + words.NextWord() + " is too large", form).Print(ReceiverName(), text);
        if (r == NumberWords::Result::Read) {
            // The name is the one word after the count; a second word would be cut off it.
            std::string rest = words.Rest();
            while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n')) rest.pop_back();
            // With "kel 6 a b.kel" the name is "a" and the tail " b.kel", which is refused; a tail
            // of blanks alone is accepted.
            const size_t start = rest.find_first_not_of(" \t\r\n\v\f");
            const size_t end =
                start == std::string::npos ? std::string::npos : rest.find_first_of(" \t\r\n\v\f", start);
            if (start != std::string::npos) name = rest.substr(start, end == std::string::npos ? end : end - start);
            const std::string tail = end == std::string::npos ? std::string() : rest.substr(end);
            if (!name.empty() && tail.find_first_not_of(" \t\r\n\v\f") != std::string::npos)
                return Refusal("the file name would end at the blank after \"" + name + "\"", form)
                    .Print(ReceiverName(), text);
        } else if (!words.AtEnd()) {
            // "kel out.kel" would record 10 items into the default file, not into the one named.
            return Refusal("\"" + words.NextWord() + "\" is no count", form).Print(ReceiverName(), text);
        }
    }
    if (!name.empty()) {
        // A name of exactly 127 bytes still passes.
        if (name.size() > kMaxNameLength)
            return Refusal("the file name is longer than " + std::to_string(kMaxNameLength) + " bytes", form)
                .Print(ReceiverName(), text);
        if (!IsSafeFileName(name))
            return Refusal("the file name \"" + name + "\" is outside the current folder",
                           "a name relative to the current folder, without \"..\"")
                .Print(ReceiverName(), text);
    } else {
        // The default is set afresh because rec->name may still hold the name from an earlier
        // command.
        if (rec == &m_native)
            name = "out.N.yuv";
        else if (rec == &m_yuv)
            name = "out.yuv";
        else if (rec == &m_bin)
            name = "out.bin";
        else
            name = "out.kel";
    }
    // A kel recording still under way already has its configuration records, so only one that
    // starts from a count of 0 asks for them again.
    if (rec == &m_kel && m_kel.count == 0) m_firstChunk = true;
    // A count of 0 or less disarms the recording; a file still open is then closed when its next
    // item arrives.
    rec->count = count > 0 ? count : 0;
    rec->name = name;
    rec->openReported = false;
    m_logReported = false;
    return 0;
}

// A log that cannot be opened does not stop a recording: the writers carry on and their log lines
// are dropped. The message is printed once until the next accepted command clears m_logReported.
void CFileWriter::OpenLog() {
    if (m_log.IsOpen()) return;
    std::string error;
    if (!m_log.Open(kLogName, true, &error) && !m_logReported) {
        MainPrintf("ERROR: opening %s failed: %s\n", kLogName, error.c_str());
        m_logReported = true;
    }
}

void CFileWriter::CloseLog() {
    if (m_log.IsOpen() && !m_logLines.empty()) {
        std::string error;
        if (!m_log.Write(m_logLines.data(), m_logLines.size(), &error) && !m_logReported) {
            MainPrintf("ERROR: writing %s failed: %s\n", kLogName, error.c_str());
            m_logReported = true;
        }
    }
    // Cleared even when the write failed, so lines that could not be written are not kept for the
    // next item.
    m_logLines.clear();
    m_log.Close();
}

void CFileWriter::Log(const char* format, ...) {
    if (!m_log.IsOpen()) return;
    char line[256];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    // vsnprintf returns the length the full text would have had, so the minimum keeps the append
    // inside the buffer: a text of 300 characters adds the 255 that fit.
    if (n > 0) m_logLines.append(line, std::min(static_cast<size_t>(n), sizeof(line) - 1));
}

// Does nothing for a file that is already open, so it can be called for each item. After an
// ordinary open failure the count is kept and the next item tries again; only a file held by
// another writer disarms the recording.
bool CFileWriter::OpenRecording(Recording& rec) {
    std::string error;
    const bool kel = &rec == &m_kel;
    if (!rec.file.IsOpen() && !rec.file.Open(rec.name, false, &error)) {
        if (rec.file.HeldByAnother()) return RefuseHeldFile(rec, rec.name);
        if (!rec.openReported) MainPrintf("ERROR: opening %s failed: %s\n", rec.name.c_str(), error.c_str());
        rec.openReported = true;
        return false;
    }
    // Tested apart from the main file: if only the index failed last time, the kel file is still
    // open and just the index is tried again.
    if (kel && !m_index.IsOpen()) {
        const std::string indexName = rec.name + ".index";
        if (!m_index.Open(indexName, false, &error)) {
            if (m_index.HeldByAnother()) return RefuseHeldFile(rec, indexName);
            if (!rec.openReported) MainPrintf("ERROR: opening %s failed: %s\n", indexName.c_str(), error.c_str());
            rec.openReported = true;
            return false;
        }
        // Offsets count from the start of the recording, so they begin again with each newly
        // opened index.
        m_indexOffset = 0;
    }
    return true;
}

bool CFileWriter::RefuseHeldFile(Recording& rec, const std::string& file) {
    // Not tried again: once the other writer is done, this one would cut its whole recording.
    MainPrintf("ERROR: opening %s failed: another recording is writing it; this recording is not made\n",
               file.c_str());
    rec.count = 0;
    rec.Close();
    // The kel file may have been opened a moment ago when it is the index that is held, so both
    // are closed together.
    if (&rec == &m_kel) m_index.Close();
    return false;
}

// Closes the file, so a caller that wants to cut off a partial item must call TruncateTo first.
void CFileWriter::FailRecording(Recording& rec, const std::string& file, const std::string& reason) {
    MainPrintf("ERROR: writing %s failed: %s\n", file.c_str(), reason.c_str());
    rec.count = 0;
    rec.Close();
    if (&rec == &m_kel) m_index.Close();
}

void CFileWriter::OnRawPacket(Recording& rec, const CMediaPacket& packet, const char* logTag, bool withHeader) {
    OpenLog();
    if (rec.count > 0) {
        // Must be read before OpenRecording, after which the file is open either way. It limits
        // the codec header to the start of the file.
        const bool opened = !rec.file.IsOpen();
        if (OpenRecording(rec)) {
            std::string error;
            const uint64_t start = rec.file.Size();
            bool ok = true;
            if (opened && withHeader && !m_codecHeader.empty())
                ok = rec.file.Write(m_codecHeader.data(), m_codecHeader.size(), &error);
            // A packet without data writes nothing but still gets a log line and uses up one of
            // the count.
            int size = packet.data ? packet.size : 0;
            if (ok && size > 0) ok = rec.file.Write(packet.data, static_cast<size_t>(size), &error);
            if (ok) {
                Log("%s: time %.5lf size %d\n", logTag, packet.timestamp, size);
                --rec.count;
            } else {
                // A header without its first packet is cut too: the file holds whole items only.
                rec.file.TruncateTo(start);
                FailRecording(rec, rec.name, error);
            }
        }
    }
    // Also closes a file whose recording was disarmed by a command or a restart since the last
    // item.
    if (rec.count == 0) rec.Close();
    CloseLog();
}

// Works in two stages: it first collects the records to keep, their log lines and the smallest
// time in memory, then writes the records and the index entry. The count, the flags and the offset
// change only after both writes succeed.
void CFileWriter::OnChunk(const CStreamChunk& chunk) {
    if (m_kel.count > 0) {
        OpenLog();
        if (OpenRecording(m_kel)) {
            if (m_kel.file.Size() == 0) m_kelHoldsText = false;  // a new file
            const uint8_t* data = chunk.data;
            const size_t length = data ? chunk.length : 0;
            // The maximum stands for "no time seen yet" and becomes 0 in the index entry.
            uint32_t smallest = std::numeric_limits<uint32_t>::max();
            // The records kept and their log lines; nothing is written or logged unless all of
            // the chunk and its index entry are.
            std::vector<uint8_t> kept;
            std::string lines;
            char line[128];
            size_t at = 0;
            // A session description (an "sdp" chunk) holds no record. A file that holds no Kel
            // record yet takes it as its text, the latest replacing the one before, so that a
            // player can open the file; a Kel file leaves it out.
            const bool sessionText = std::strncmp(chunk.tag, "sdp", sizeof(chunk.tag)) == 0;
            const bool asText = sessionText && m_firstChunk;
            // Skips the record loop, which would otherwise read the text's characters as record
            // lengths.
            if (sessionText) at = length;
            if (asText) {
                const char* text = reinterpret_cast<const char*>(data);
                kept.assign(data, data + strnlen(text, length));
                std::snprintf(line, sizeof(line), "kel: session description: size %zu\n", kept.size());
                lines += line;
            }
            while (at + KEL20_RECORD_HEADER_SIZE <= length) {
                uint32_t recordLength = GetLE32(data + at);
                // A length below the header size, 0 included, would stall or misalign the loop.
                // Comparing with length - at cannot wrap, because at never exceeds length; adding
                // at to recordLength could. Whatever follows a bad or cut record is left out.
                if (recordLength < KEL20_RECORD_HEADER_SIZE || recordLength > length - at) break;
                uint8_t kind = data[at + KEL20_RH_KIND];
                uint32_t time = GetLE32(data + at + KEL20_RH_TIME);
                // A time of 0 counts as unset: records at 0, 80 and 40 give 40. Configuration
                // records that are not kept still take part.
                if (time != 0 && time < smallest) smallest = time;
                // m_firstChunk does not change inside this loop, so all configuration records of
                // the first chunk are kept, and those of later chunks are dropped.
                if (m_firstChunk || (kind & KEL_PACKET_CONFIG) == 0) {
                    kept.insert(kept.end(), data + at, data + at + recordLength);
                    if (kind & KEL_PACKET_AUDIO)
                        std::snprintf(line, sizeof(line), "kel: audio: time %d size %d, duration: %d\n",
                                      static_cast<int>(time), static_cast<int>(recordLength),
                                      GetLE16(data + at + KEL20_RH_RATE));
                    else
                        std::snprintf(line, sizeof(line), "kel: non-audio: time %d size %d\n", static_cast<int>(time),
                                      static_cast<int>(recordLength));
                    lines += line;
                }
                at += recordLength;
            }
            uint8_t entry[8];
            PutLE32(entry, smallest == std::numeric_limits<uint32_t>::max() ? 0 : smallest);
            PutLE32(entry + 4, m_indexOffset);
            // A text gives way to what comes after it: the next text, or the first Kel chunk.
            if ((asText || (m_kelHoldsText && !kept.empty())) && m_kel.file.Size() > 0) m_kel.file.TruncateTo(0);
            // Taken after a text has been cut away. If the index write then fails, the file goes
            // back to 0 bytes rather than to the old text's length.
            const uint64_t kelStart = m_kel.file.Size();
            std::string error;
            if (!m_kel.file.Write(kept.data(), kept.size(), &error)) {
                FailRecording(m_kel, m_kel.name, error);
            } else if (!m_index.Write(entry, sizeof(entry), &error)) {
                // The chunk goes too, so that the index lists every chunk in the file.
                m_kel.file.TruncateTo(kelStart);
                FailRecording(m_kel, m_kel.name + ".index", error);
            } else {
                if (m_log.IsOpen()) m_logLines += lines;
                // A chunk from which no record was kept counts as well.
                --m_kel.count;
                // The file keeps wanting its header until a chunk with records has been written whole.
                if (!kept.empty() && !asText) m_firstChunk = false;
                // A chunk without kept records leaves the text in place and the flag set, so in
                // the order text, empty chunk, records, it is the records that replace the text.
                m_kelHoldsText = asText || (m_kelHoldsText && kept.empty());
                m_indexOffset += chunk.length;
            }
        }
    }
    if (m_kel.count == 0) {
        m_kel.Close();
        m_index.Close();
    }
    CloseLog();
}
