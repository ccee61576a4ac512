#include "encoding/RegisterEncodingNodes.h"

#include "engine/CNodeFactory.h"

// resizer, frconv, smoother
void RegisterProcessingNodes() {}
