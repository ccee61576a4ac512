#include "encoding/RegisterEncodingNodes.h"

#include "encoding/CAVCAudioResampler.h"
#include "engine/CNodeFactory.h"

// enc21, avcconv
void RegisterAudioNodes() {
    CNodeFactory::Register("avcconv", &CreateNode<CAVCAudioResampler>);
    CNodeFactory::Register("audioconverter", &CreateNode<CAVCAudioResampler>);
}
