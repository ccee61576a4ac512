/*
 * Keeps the entries of one kind in two forms: a vector that owns them and a chain of links, newest
 * first, that lookups follow. CreateDefaultEntry checks for an existing default, picks an unused
 * path, has the subclass build the entry, and links it before loading and naming it.
 */
#include "liveencoder/config/CConfigList.h"

#include "liveencoder/base/LiveLog.h"

#include <cctype>
#include <cstring>
#include <random>
#include <sys/stat.h>

namespace {

// A path that stat cannot reach for whatever reason counts as free.
bool FileExists(const std::string& path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0;
}

}  // namespace

CConfigList::CConfigList(const char* typeName, const char* folder)
    : m_typeName(typeName), m_folder(folder ? folder : "") {}

CConfigList::~CConfigList() {
    // Newest first, as the links run.
    while (!m_entries.empty()) m_entries.pop_back();
}

CConfigEntry* CConfigList::FindEntry(const char* name) const {
    if (!name) return nullptr;
    for (CConfigEntry* entry = m_first; entry; entry = entry->GetNext()) {
        const char* entryName = entry->GetName();
        // Invalid entries are passed over; of two valid entries with the same name the newest is
        // found.
        if (entry->IsValid() && entryName && std::strcmp(entryName, name) == 0) return entry;
    }
    return nullptr;
}

std::optional<std::string> CConfigList::MakeFileName() const {
    std::string name = "default";
    // The name "default" holds only letters, so it comes through unchanged.
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.') c = '_';
    // With no folder the bare name: "/default" would probe the file system's root.
    std::string path = m_folder.empty() ? name : m_folder + "/" + name;
    if (path.size() > kMaxPathLength) return std::nullopt;
    std::random_device random;
    std::uniform_int_distribution<int> letter('a', 'z');
    // The letters pile up until a path is free: "default" may become "defaultk", then "defaultkq".
    // The length check stops the loop at kMaxPathLength.
    while (FileExists(path)) {
        LogError("file %s exists", path.c_str());
        if (path.size() + 1 > kMaxPathLength) return std::nullopt;
        path += static_cast<char>(letter(random));
    }
    return path;
}

bool CConfigList::CreateDefaultEntry() {
    if (FindEntry("default")) {
        LogError("Config %s already exists", "default");
        return false;
    }
    const std::optional<std::string> path = MakeFileName();
    if (!path) {
        LogError("No file name for the %s entry \"default\" within %zu characters", m_typeName, kMaxPathLength);
        return false;
    }
    // The old head becomes the new entry's next link, so it must be passed before m_first moves
    // on.
    std::unique_ptr<CConfigEntry> entry = CreateEntry(path->c_str(), m_first);
    CConfigEntry* created = entry.get();
    m_entries.push_back(std::move(entry));
    m_first = created;
    // A blank name is accepted here because the name is set on the next line.
    created->ReadConfig(false);
    created->SetName("default");
    // An entry without a usable "name" row stays linked, but is neither counted nor updated, and
    // FindEntry skips it.
    if (created->IsValid()) {
        ++m_count;
        created->Update();
    }
    return true;
}
