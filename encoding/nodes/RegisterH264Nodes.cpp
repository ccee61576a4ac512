/*
 * Registers the H.264 encoder node with the factory under a short and a long name.
 */
#include "encoding/RegisterEncodingNodes.h"

#include "encoding/nodes/CH264EncoderNode.h"
#include "engine/control/CNodeFactory.h"

void RegisterH264Nodes() {
    CNodeFactory::Register("enc16", &CreateNode<CH264EncoderNode>);
    CNodeFactory::Register("videoencoder16", &CreateNode<CH264EncoderNode>);
}
