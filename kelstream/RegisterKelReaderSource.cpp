#include "kelstream/RegisterKelstreamNodes.h"

#include "engine/CNodeFactory.h"

// the "kelfile" source kind
void RegisterKelReaderSource() {}
