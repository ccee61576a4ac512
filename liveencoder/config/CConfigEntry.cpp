/*
 * Loads a configuration entry once and gives access to its name through the row index found while
 * loading. Until ReadConfig has found a string row called "name", GetName gives null and SetName
 * does nothing.
 */
#include "liveencoder/config/CConfigEntry.h"

#include "liveencoder/base/LiveLog.h"

CConfigEntry::CConfigEntry(const char* filePath, const char* typeName, CConfigEntry* next)
    : m_typeName(typeName), m_next(next) {
    // Kept apart from the base class's file path, which stays unset here, so ReadFile and
    // WriteToFile return at once.
    if (filePath) m_entryPath = filePath;
}

CConfigEntry::~CConfigEntry() { WriteToFile(); }

bool CConfigEntry::ReadConfig(bool nameRequired) {
    if (m_loaded) return m_valid;
    // Set before the work, so a failed load is not repeated: later calls return the stored result.
    m_loaded = true;
    SetIndexCells();
    ReadFile();
    m_nameIndex = FindConfigVariable("name");
    // A "name" row of another type counts as missing, since GetStringValue would throw on it.
    if (m_nameIndex < 0 || m_variables[static_cast<size_t>(m_nameIndex)].type != CONFIG_TYPE_STRING) {
        m_nameIndex = -1;
        LogError("No \"name\" variable found in configuration file type %s %s", m_typeName, LogText(GetEntryPath()));
        m_valid = false;
        return false;
    }
    const char* name = GetName();
    if (nameRequired && (!name || !*name)) {
        LogError("Config name for config type %s in %s is blank", m_typeName, LogText(GetEntryPath()));
        m_valid = false;
        return false;
    }
    m_valid = true;
    return true;
}

const char* CConfigEntry::GetName() const {
    if (m_nameIndex < 0) return nullptr;
    return GetStringValue(static_cast<uint32_t>(m_nameIndex));
}

void CConfigEntry::SetName(const char* name) {
    if (m_nameIndex >= 0) SetStringValue(static_cast<uint32_t>(m_nameIndex), name);
}
