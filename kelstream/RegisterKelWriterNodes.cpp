#include "kelstream/RegisterKelstreamNodes.h"

#include "engine/CNodeFactory.h"

// agg, kel, fwri
void RegisterKelWriterNodes() {}
