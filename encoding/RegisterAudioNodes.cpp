#include "encoding/RegisterEncodingNodes.h"

#include "engine/CNodeFactory.h"

// enc21, avcconv
void RegisterAudioNodes() {}
