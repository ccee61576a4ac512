#pragma once
#include "liveencoder/config/CConfigSet.h"

#include <optional>
#include <string>

// A named configuration set kept in a CConfigList: a profile or a stream. Its file path names
// it (the base of a stream's default file names); the set itself has no file, so reading and
// writing touch none.
class CConfigEntry : public CConfigSet {
public:
    CConfigEntry(const char* filePath, const char* typeName, CConfigEntry* next);
    ~CConfigEntry() override;

    // Loads the entry once (a second call does nothing): sets the index cells, reads the file,
    // finds the "name" row. Invalid without a "name" row, or, with nameRequired, with a blank name.
    virtual bool ReadConfig(bool nameRequired);
    // Appends the rows of this kind at their defaults.
    virtual void LoadVariables() = 0;
    // Recomputes what derives from the values; called whenever they change.
    virtual void Update() {}

    // The value of the "name" row, or null.
    const char* GetName() const;
    void SetName(const char* name);

    bool IsLoaded() const { return m_loaded; }
    bool IsValid() const { return m_valid; }
    const char* GetEntryPath() const { return m_entryPath ? m_entryPath->c_str() : nullptr; }
    const char* GetTypeName() const { return m_typeName; }
    CConfigEntry* GetNext() const { return m_next; }

protected:
    bool m_loaded = false;
    bool m_valid = false;
    int m_nameIndex = -1;
    std::optional<std::string> m_entryPath;
    const char* m_typeName;  // "video", "audio" or "stream"
    CConfigEntry* m_next;    // the list's link; the list owns the entries
};

// A text for a "%s" of a log line: "(null)" for null.
inline const char* LogText(const char* text) { return text ? text : "(null)"; }
