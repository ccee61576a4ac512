/*
 * Registers the source name "kelfile" with a creator that builds a CKelFileTrickler and posts it
 * an init line.
 */
#include "kelstream/RegisterKelstreamNodes.h"

#include "engine/control/CNodeFactory.h"
#include "kelstream/CKelFileTrickler.h"

namespace {
std::unique_ptr<CGraphNode> CreateKelFileSource(const CNodeFactory::KeyValues& keys) {
    auto node = std::make_unique<CKelFileTrickler>();
    auto it = keys.find("file");
    // With file set to a.kel this is "init a.kel"; without the key, "init " alone.
    std::string line = "init " + (it == keys.end() ? std::string() : it->second);
    node->PostText(line.c_str());
    return node;
}
}  // namespace

void RegisterKelReaderSource() { CNodeFactory::RegisterSource("kelfile", &CreateKelFileSource); }
