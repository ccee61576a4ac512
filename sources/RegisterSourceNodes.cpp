#include "sources/RegisterSourceNodes.h"

#include "engine/CNodeFactory.h"

void RegisterSourceNodes() {}
