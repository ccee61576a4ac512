#pragma once
#include "liveencoder/config/CConfigEntry.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

// The entries of one kind ("video", "audio" or "stream"), found by name. The list owns its
// entries; they are linked newest first. Not thread-safe: built before the flow runs.
class CConfigList {
public:
    static constexpr size_t kMaxPathLength = 259;

    CConfigList(const char* typeName, const char* folder = "");
    virtual ~CConfigList();
    CConfigList(const CConfigList&) = delete;
    CConfigList& operator=(const CConfigList&) = delete;

    // A new entry of this kind over filePath, linked before next, its rows at their defaults.
    virtual std::unique_ptr<CConfigEntry> CreateEntry(const char* filePath, CConfigEntry* next) = 0;

    // The first valid entry whose name equals name exactly; null for a null name or none.
    CConfigEntry* FindEntry(const char* name) const;
    // Creates, reads, names and updates the entry "default"; false when one exists already or
    // no file name can be made.
    bool CreateDefaultEntry();
    // The path for the entry "default": the folder, "/" and the name (the bare name for the
    // empty folder), with a random letter appended while a file of that path exists. Empty
    // (refused) when the path would pass kMaxPathLength characters.
    std::optional<std::string> MakeFileName() const;

    CConfigEntry* GetFirst() const { return m_first; }
    int GetCount() const { return m_count; }
    const char* GetTypeName() const { return m_typeName; }

protected:
    const char* m_typeName;
    CConfigEntry* m_first = nullptr;
    int m_count = 0;
    std::string m_folder;
    std::vector<std::unique_ptr<CConfigEntry>> m_entries;  // ownership; the order is the links'
};
