/*
 * Runs the four family registrations in turn, from one call.
 */
#include "encoding/RegisterEncodingNodes.h"

void RegisterEncodingNodes() {
    RegisterVideoEncoderNodes();
    RegisterAudioNodes();
    RegisterH264Nodes();
    RegisterProcessingNodes();
}
