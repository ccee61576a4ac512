/*
 * Ties streams to the profile lists they look names up in, by handing the same three pointers to
 * every entry it creates; those lists must outlive the streams.
 */
#pragma once
#include "liveencoder/config/CConfigList.h"
#include "liveencoder/config/CMediaStream.h"

class CAudioProfileList;
class CVideoProfileList;

// The streams, over the profile lists they resolve against (not owned).
class CMediaStreamList : public CConfigList {
public:
    // Without a text profile list, a stream that has text enabled fails its ReadConfig.
    CMediaStreamList(CVideoProfileList* videoProfiles, CAudioProfileList* audioProfiles,
                     CConfigList* textProfiles = nullptr, const char* folder = "")
        : CConfigList("stream", folder), m_videoProfiles(videoProfiles), m_audioProfiles(audioProfiles),
          m_textProfiles(textProfiles) {}
    ~CMediaStreamList() override = default;

    std::unique_ptr<CConfigEntry> CreateEntry(const char* filePath, CConfigEntry* next) override;
    // The cast relies on CreateEntry making nothing but CMediaStream objects.
    CMediaStream* FindStream(const char* name) const { return static_cast<CMediaStream*>(FindEntry(name)); }
    CMediaStream* GetFirstStream() const { return static_cast<CMediaStream*>(m_first); }

private:
    CVideoProfileList* m_videoProfiles;
    CAudioProfileList* m_audioProfiles;
    CConfigList* m_textProfiles;
};
