/*
 * Maps two type words, short and long, to the same H.264 node class.
 */
#include "encoding/RegisterEncodingNodes.h"

#include "encoding/CH264EncoderNode.h"
#include "engine/CNodeFactory.h"

void RegisterH264Nodes() {
    CNodeFactory::Register("enc16", &CreateNode<CH264EncoderNode>);
    CNodeFactory::Register("videoencoder16", &CreateNode<CH264EncoderNode>);
}
