/*
 * Ties the words that name a processing node to the function creating it, so that the node factory
 * can build the resizer, frame rate converter and smoother by word.
 */
#include "encoding/RegisterEncodingNodes.h"

#include "encoding/processing/CAVCVideoResizer.h"
#include "encoding/processing/CFrameRateConverter.h"
#include "encoding/processing/CSmoothFeeder.h"
#include "engine/control/CNodeFactory.h"

void RegisterProcessingNodes() {
    CNodeFactory::Register("resizer", &CreateNode<CAVCVideoResizer>);
    CNodeFactory::Register("videoresizer", &CreateNode<CAVCVideoResizer>);
    CNodeFactory::Register("frconv", &CreateNode<CFrameRateConverter>);
    CNodeFactory::Register("framerateconverter", &CreateNode<CFrameRateConverter>);
    CNodeFactory::Register("smoother", &CreateNode<CSmoothFeeder>);
}
