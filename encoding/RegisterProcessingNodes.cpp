/*
 * Makes the picture-processing nodes available by type word. The resizer and the frame rate
 * converter each answer to a short and a long word, the smoother to one.
 */
#include "encoding/RegisterEncodingNodes.h"

#include "encoding/CAVCVideoResizer.h"
#include "encoding/CFrameRateConverter.h"
#include "encoding/CSmoothFeeder.h"
#include "engine/CNodeFactory.h"

void RegisterProcessingNodes() {
    CNodeFactory::Register("resizer", &CreateNode<CAVCVideoResizer>);
    CNodeFactory::Register("videoresizer", &CreateNode<CAVCVideoResizer>);
    CNodeFactory::Register("frconv", &CreateNode<CFrameRateConverter>);
    CNodeFactory::Register("framerateconverter", &CreateNode<CFrameRateConverter>);
    CNodeFactory::Register("smoother", &CreateNode<CSmoothFeeder>);
}
