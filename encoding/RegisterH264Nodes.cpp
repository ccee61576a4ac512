#include "encoding/RegisterEncodingNodes.h"

#include "engine/CNodeFactory.h"

// enc16
void RegisterH264Nodes() {}
