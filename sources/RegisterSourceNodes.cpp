#include "sources/RegisterSourceNodes.h"

#include "engine/control/CNodeFactory.h"
#include "sources/CTemplate.h"
#include "sources/CTestAVSource.h"
#include "sources/player/CAVCFilePlayer.h"

namespace {
std::unique_ptr<CGraphNode> CreateTestSource(const CNodeFactory::KeyValues&) {
    auto node = std::make_unique<CTestAVSource>();
    node->Configure(176, 144, MEDIA_FORMAT_YUV420P, MEDIA_FORMAT_PCM_STEREO_48000);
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
    CNodeFactory::RegisterSource("file", &CreateFilePlayer);
}
