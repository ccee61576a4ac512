/*
 * Fills the node factory: two plain node names and three source kinds, each bound to a function
 * that builds its node. The source creators also configure or open the node from the key values
 * before handing it over, so the caller receives it already set up.
 */
#include "sources/RegisterSourceNodes.h"

#include "engine/control/CNodeFactory.h"
#include "engine/core/MainPrintf.h"
#include "sources/CTemplate.h"
#include "sources/CTestAVSource.h"
#include "sources/DSTunerAnalogDevice.h"
#include "sources/player/CAVCFilePlayer.h"

#include <cstdint>

namespace {
std::unique_ptr<CGraphNode> CreateTestSource(const CNodeFactory::KeyValues&) {
    auto node = std::make_unique<CTestAVSource>();
    node->Configure(176, 144, MEDIA_FORMAT_YUV420P, MEDIA_FORMAT_PCM_STEREO_48000);
    return node;
}

std::string Value(const CNodeFactory::KeyValues& keys, const char* key) {
    auto it = keys.find(key);
    return it == keys.end() ? std::string() : it->second;
}

std::unique_ptr<CGraphNode> CreateCaptureSource(const CNodeFactory::KeyValues& keys) {
    auto node = std::make_unique<DSTunerAnalogDevice>();
    // The temporary strings live until OpenDevices returns, so these pointers are good only during
    // the call. A missing key arrives as an empty string.
    node->OpenDevices(Value(keys, "videocapturedevice").c_str(), Value(keys, "videoinputpin").c_str(),
                      Value(keys, "audiocapturedevice").c_str(), Value(keys, "audioinputpin").c_str(), 0);
    // Asked after OpenDevices, which sets the devices up. The 0 or 1 travels in the pointer field
    // itself, so the receiver must neither dereference nor free it.
    intptr_t flag = node->HasTuner() ? 1 : 0;
    // The controller is the receiver MainPrintf posts to.
    if (CMessageReceiverBase* controller = GetMainPrintfTarget())
        controller->Post(MSG_TUNER_PRESENT, reinterpret_cast<void*>(flag), false, ROUTE_LOCAL);
    return node;
}

std::unique_ptr<CGraphNode> CreateFilePlayer(const CNodeFactory::KeyValues& keys) {
    auto node = std::make_unique<CAVCFilePlayer>();
    auto it = keys.find("file");
    node->Open(it == keys.end() ? "" : it->second.c_str());
    return node;
}
}  // namespace

void RegisterSourceNodes() {
    CNodeFactory::Register("none", &CreateNode<CTemplate>);
    CNodeFactory::Register("template", &CreateNode<CTemplate>);
    CNodeFactory::RegisterSource("test", &CreateTestSource);
    CNodeFactory::RegisterSource("cap", &CreateCaptureSource);
    CNodeFactory::RegisterSource("file", &CreateFilePlayer);
}
