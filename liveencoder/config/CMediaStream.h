#pragma once
#include "liveencoder/config/CConfigEntry.h"

#include <optional>
#include <string>

class CAudioEncoder;
class CAudioProfile;
class CAudioProfileList;
class CConfigList;
class CMp4Recorder;
class CVideoEncoder;
class CVideoProfile;
class CVideoProfileList;

// One stream: which video, audio and text profiles it uses (the 56 stream rows, StreamVar
// cells), where each medium goes, whether it is transmitted and recorded. The profiles, lists,
// recorder and encoders are not owned.
class CMediaStream : public CConfigEntry {
public:
    CMediaStream(const char* filePath, CConfigEntry* next, CVideoProfileList* videoProfiles,
                 CAudioProfileList* audioProfiles, CConfigList* textProfiles);

    void LoadVariables() override;
    // The base, then resolves the enabled media's profiles and fills in the unset sdpFile,
    // recordFile and caption.
    bool ReadConfig(bool nameRequired) override;

    // Store the profile's name and resolve it again.
    void SetVideoProfile(const char* name);
    void SetAudioProfile(const char* name);
    void SetTextProfile(const char* name);

    CVideoProfile* GetVideoProfile() const { return m_videoProfile; }
    CAudioProfile* GetAudioProfile() const { return m_audioProfile; }
    CConfigEntry* GetTextProfile() const { return m_textProfile; }

    // Set by the flow.
    CMp4Recorder* m_recorder = nullptr;
    CVideoEncoder* m_videoEncoder = nullptr;
    CAudioEncoder* m_audioEncoder = nullptr;

    // The SRTP texts made by PrepareSrtpKeys; null until then.
    const char* GetVideoSrtpKey() const { return Text(m_videoKey); }
    const char* GetVideoSrtpSalt() const { return Text(m_videoSalt); }
    const char* GetAudioSrtpKey() const { return Text(m_audioKey); }
    const char* GetAudioSrtpSalt() const { return Text(m_audioSalt); }
    const char* GetTextSrtpKey() const { return Text(m_textKey); }
    const char* GetTextSrtpSalt() const { return Text(m_textSalt); }

    friend void PrepareSrtpKeys(CMediaStream& stream);

private:
    static const char* Text(const std::optional<std::string>& text) { return text ? text->c_str() : nullptr; }

    CVideoProfile* m_videoProfile = nullptr;
    CAudioProfile* m_audioProfile = nullptr;
    CConfigEntry* m_textProfile = nullptr;
    CVideoProfileList* m_videoProfiles;
    CAudioProfileList* m_audioProfiles;
    CConfigList* m_textProfiles;  // absent in this system
    std::optional<std::string> m_videoKey, m_videoSalt, m_audioKey, m_audioSalt, m_textKey, m_textSalt;
};

// For each medium with SRTP on: with fixed keys, the key and salt become copies of the
// configured ones; otherwise a missing key becomes 16 random bytes as 32 lowercase hex digits
// and a missing salt 14 as 28 (from getrandom). Texts present already stay.
void PrepareSrtpKeys(CMediaStream& stream);
