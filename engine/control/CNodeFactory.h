#pragma once
#include "engine/core/CGraphNode.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

// The node factory's registry of type words. Each library adds its own words through an explicit
// registration function (RegisterEncodingNodes and the like), which the executable and the test
// programs call; nothing relies on static initialisers.
class CNodeFactory {
public:
    using Creator = std::unique_ptr<CGraphNode> (*)();

    // Adds or replaces a word. Words compare exactly.
    static void Register(const char* word, Creator creator);
    // A new node for the word, or nullptr for a word without a class.
    static std::unique_ptr<CGraphNode> Create(const char* word);
    static bool IsRegistered(const char* word);
    static std::vector<std::string> Words();

    // Source kinds of "addselectedsource" (the key "selecteddevice"). The creator gets every key
    // of the loaded source file, makes and sets up its node ("init" posts and the like) and
    // returns it, or nullptr when it cannot.
    using KeyValues = std::map<std::string, std::string>;
    using SourceCreator = std::unique_ptr<CGraphNode> (*)(const KeyValues& keys);
    static void RegisterSource(const char* kind, SourceCreator creator);
    static std::unique_ptr<CGraphNode> CreateSource(const char* kind, const KeyValues& keys);
    static bool IsSourceRegistered(const char* kind);
    // The kinds "addselectedsource" knows, sorted.
    static std::vector<std::string> SourceKinds();
};

// Helper for registration: CNodeFactory::Register("agg", &CreateNode<CSendDataAggregator>).
template <typename T>
std::unique_ptr<CGraphNode> CreateNode() {
    return std::make_unique<T>();
}
