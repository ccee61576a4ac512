/*
 * Turns a stream's rows into something the flow can use. ReadConfig lets the base load the file,
 * then looks up a profile for each enabled medium, falling back to the one named "default", and
 * last derives the output file names and caption left unset. The Set...Profile methods store a
 * name and look it up in one step, so row and pointer stay together. PrepareSrtpKeys works apart
 * from reading: it puts the key texts in the stream's own members and leaves the configured rows
 * unchanged.
 */
#include "liveencoder/config/CMediaStream.h"

#include "liveencoder/config/CAudioProfileList.h"
#include "liveencoder/config/CVideoProfileList.h"
#include "liveencoder/config/ConfigTables.h"
#include "liveencoder/base/LiveLog.h"

#include <cerrno>
#include <cstring>
#include <sys/random.h>

namespace {

bool IsUnset(const char* text) { return !text || !*text; }

// count strong random bytes as lowercase hex digits; nullopt when the source fails.
std::optional<std::string> RandomHex(size_t count) {
    // The buffer bounds count at 32; the callers here ask for 16 and 14.
    unsigned char bytes[32];
    size_t filled = 0;
    while (filled < count) {
        // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
        // resumes after the bytes already filled.
        const ssize_t got = ::getrandom(bytes + filled, count - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            LogError("No random bytes for an SRTP key: %s", std::strerror(errno));
            return std::nullopt;
        }
        filled += static_cast<size_t>(got);
    }
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < count; ++i) {
        // High half first, so the byte 0xA7 becomes "a7" and the text is twice count long.
        text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 15];
    }
    return text;
}

std::optional<std::string> Copy(const char* text) {
    // Null stays distinct from an empty text, and a std::string must not be built from a null
    // pointer.
    if (!text) return std::nullopt;
    return std::string(text);
}

}  // namespace

CMediaStream::CMediaStream(const char* filePath, CConfigEntry* next, CVideoProfileList* videoProfiles,
                           CAudioProfileList* audioProfiles, CConfigList* textProfiles)
    : CConfigEntry(filePath, "stream", next), m_videoProfiles(videoProfiles), m_audioProfiles(audioProfiles),
      m_textProfiles(textProfiles) {}

void CMediaStream::LoadVariables() { AppendVariables(StreamConfigTable()); }

bool CMediaStream::ReadConfig(bool nameRequired) {
    // Once loaded, the stored verdict is the answer and no profile is looked up again.
    if (m_loaded) return m_valid;
    if (!CConfigEntry::ReadConfig(nameRequired)) return false;
    const char* streamName = LogText(GetName());

    if (GetBoolValue(StreamVar::videoEnabled)) {
        if (!m_videoProfiles) {
            LogError("No video profiles to read");
            m_valid = false;
            return false;
        }
        m_videoProfile = m_videoProfiles->FindProfile(GetStringValue(StreamVar::videoProfile));
        // The fallback replaces the stored name too, so the row holds "default" from here on, and
        // the message below prints that name if this lookup also fails.
        if (!m_videoProfile) SetVideoProfile("default");
        if (!m_videoProfile) {
            LogError("Video profile \"%s\" could not be found in stream %s",
                     LogText(GetStringValue(StreamVar::videoProfile)), streamName);
            m_valid = false;
            return false;
        }
    }
    if (GetBoolValue(StreamVar::audioEnabled)) {
        if (!m_audioProfiles) {
            LogError("No audio profiles to read");
            m_valid = false;
            return false;
        }
        m_audioProfile = m_audioProfiles->FindProfile(GetStringValue(StreamVar::audioProfile));
        if (!m_audioProfile) SetAudioProfile("default");
        if (!m_audioProfile) {
            LogError("Audio profile \"%s\" could not be found in stream %s",
                     LogText(GetStringValue(StreamVar::audioProfile)), streamName);
            m_valid = false;
            return false;
        }
    }
    if (GetBoolValue(StreamVar::textEnabled)) {
        if (!m_textProfiles) {
            LogError("No text profiles to read");
            m_valid = false;
            return false;
        }
        // Text profiles have no class of their own here; the plain entry from the list is kept.
        m_textProfile = m_textProfiles->FindEntry(GetStringValue(StreamVar::textProfile));
        if (!m_textProfile) SetTextProfile("default");
        if (!m_textProfile) {
            LogError("Text profile \"%s\" could not be found in stream %s",
                     LogText(GetStringValue(StreamVar::textProfile)), streamName);
            m_valid = false;
            return false;
        }
    }

    // Only the part after the last slash is used: an entry path "streams/news" gives "news.sdp"
    // and "news.mp4", without a folder. A path with no slash is taken whole.
    const std::string path = GetEntryPath() ? GetEntryPath() : "";
    const size_t slash = path.rfind('/');
    const std::string baseName = slash == std::string::npos ? path : path.substr(slash + 1);
    if (IsUnset(GetStringValue(StreamVar::sdpFile))) {
        SetStringValue(StreamVar::sdpFile, (baseName + ".sdp").c_str());
        LogDebug("Setting stream %s sdp file to \"%s\"", streamName, GetStringValue(StreamVar::sdpFile));
    }
    if (IsUnset(GetStringValue(StreamVar::recordFile))) {
        SetStringValue(StreamVar::recordFile, (baseName + ".mp4").c_str());
        LogDebug("Setting stream %s file to \"%s\"", streamName, GetStringValue(StreamVar::recordFile));
    }
    if (IsUnset(GetStringValue(StreamVar::caption))) {
        const char* name = GetName();
        // SetStringValue stores a copy, so the caption does not follow a later change of the name.
        SetStringValue(StreamVar::caption, IsUnset(name) ? "default" : name);
        LogDebug("Setting stream %s caption to \"%s\"", streamName, GetStringValue(StreamVar::caption));
    }
    return true;
}

void CMediaStream::SetVideoProfile(const char* name) {
    SetStringValue(StreamVar::videoProfile, name);
    // The lookup uses the stored text, not the argument. An unknown name or a missing list clears
    // the pointer, so the former profile is never left behind under a new name.
    m_videoProfile = m_videoProfiles ? m_videoProfiles->FindProfile(GetStringValue(StreamVar::videoProfile)) : nullptr;
}

void CMediaStream::SetAudioProfile(const char* name) {
    SetStringValue(StreamVar::audioProfile, name);
    m_audioProfile = m_audioProfiles ? m_audioProfiles->FindProfile(GetStringValue(StreamVar::audioProfile)) : nullptr;
}

void CMediaStream::SetTextProfile(const char* name) {
    SetStringValue(StreamVar::textProfile, name);
    m_textProfile = m_textProfiles ? m_textProfiles->FindEntry(GetStringValue(StreamVar::textProfile)) : nullptr;
}

void PrepareSrtpKeys(CMediaStream& stream) {
    // One line of the table per medium: the cells of its four rows, and references to the stream's
    // members, so that assigning through them changes the stream itself.
    struct Medium {
        uint32_t use, fixed, key, salt;
        std::optional<std::string>& keyText;
        std::optional<std::string>& saltText;
    };
    Medium media[] = {
        {StreamVar::videoUseSRTP, StreamVar::videoSRTPFixedKeys, StreamVar::videoSRTPKey, StreamVar::videoSRTPSalt,
         stream.m_videoKey, stream.m_videoSalt},
        {StreamVar::audioUseSRTP, StreamVar::audioSRTPFixedKeys, StreamVar::audioSRTPKey, StreamVar::audioSRTPSalt,
         stream.m_audioKey, stream.m_audioSalt},
        {StreamVar::textUseSRTP, StreamVar::textSRTPFixedKeys, StreamVar::textSRTPKey, StreamVar::textSRTPSalt,
         stream.m_textKey, stream.m_textSalt},
    };
    for (Medium& medium : media) {
        // A medium with SRTP off is skipped and keeps the texts it had.
        if (!stream.GetBoolValue(medium.use)) continue;
        if (stream.GetBoolValue(medium.fixed)) {
            // Copied on each call, so a changed row takes effect; a null row makes the getter
            // return null.
            medium.keyText = Copy(stream.GetStringValue(medium.key));
            medium.saltText = Copy(stream.GetStringValue(medium.salt));
            continue;
        }
        // Key and salt are tested separately, so a second call keeps what was generated before. If
        // the random source fails, the text stays absent and a later call tries again.
        if (!medium.keyText) medium.keyText = RandomHex(16);
        if (!medium.saltText) medium.saltText = RandomHex(14);
    }
}
