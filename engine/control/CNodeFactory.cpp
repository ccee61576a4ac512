/*
 * Keeps two tables, node words and source kinds, that map a name to its creator, both guarded by
 * one mutex. Registration fills them; a lookup copies the creator out under the lock and runs it
 * afterwards, and an unknown name gives null. Tables and mutex are built on first use, so
 * registration works even during the static initialization of other files.
 */
#include "engine/control/CNodeFactory.h"

#include <map>
#include <mutex>

namespace {
std::mutex& RegistryMutex() {
    static std::mutex m;
    return m;
}
std::map<std::string, CNodeFactory::Creator>& Creators() {
    static std::map<std::string, CNodeFactory::Creator> r;
    return r;
}
std::map<std::string, CNodeFactory::SourceCreator>& Sources() {
    static std::map<std::string, CNodeFactory::SourceCreator> r;
    return r;
}
}  // namespace

void CNodeFactory::Register(const char* word, Creator creator) {
    if (word == nullptr || creator == nullptr) return;
    std::lock_guard<std::mutex> lock(RegistryMutex());
    // A second registration of a word replaces the first. The map keeps its own copy of the word.
    Creators()[word] = creator;
}

std::unique_ptr<CGraphNode> CNodeFactory::Create(const char* word) {
    if (word == nullptr) return nullptr;
    Creator creator = nullptr;
    {
        std::lock_guard<std::mutex> lock(RegistryMutex());
        auto it = Creators().find(word);
        if (it == Creators().end()) return nullptr;
        creator = it->second;
    }
    // The lock is released by now, so a creator may use the factory itself; one thread cannot lock
    // a std::mutex twice.
    return creator();
}

bool CNodeFactory::IsRegistered(const char* word) {
    if (word == nullptr) return false;
    std::lock_guard<std::mutex> lock(RegistryMutex());
    return Creators().count(word) != 0;
}

std::vector<std::string> CNodeFactory::Words() {
    std::lock_guard<std::mutex> lock(RegistryMutex());
    // A copy in the map's sorted order, unaffected by later registrations.
    std::vector<std::string> words;
    for (auto& [w, c] : Creators()) words.push_back(w);
    return words;
}

void CNodeFactory::RegisterSource(const char* kind, SourceCreator creator) {
    if (kind == nullptr || creator == nullptr) return;
    std::lock_guard<std::mutex> lock(RegistryMutex());
    Sources()[kind] = creator;
}

std::unique_ptr<CGraphNode> CNodeFactory::CreateSource(const char* kind, const KeyValues& keys) {
    if (kind == nullptr) return nullptr;
    SourceCreator creator = nullptr;
    {
        std::lock_guard<std::mutex> lock(RegistryMutex());
        auto it = Sources().find(kind);
        if (it == Sources().end()) return nullptr;
        creator = it->second;
    }
    return creator(keys);
}

bool CNodeFactory::IsSourceRegistered(const char* kind) {
    if (kind == nullptr) return false;
    std::lock_guard<std::mutex> lock(RegistryMutex());
    return Sources().count(kind) != 0;
}

std::vector<std::string> CNodeFactory::SourceKinds() {
    std::lock_guard<std::mutex> lock(RegistryMutex());
    std::vector<std::string> kinds;
    for (auto& [k, c] : Sources()) kinds.push_back(k);
    return kinds;
}
