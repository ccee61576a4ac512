/*
 * Makes each of the three writer-side node classes creatable under a short and a long name, and
 * tells CMessage how to free header-info payloads.
 */
#include "kelstream/RegisterKelstreamNodes.h"

#include "engine/core/CMessage.h"
#include "engine/control/CNodeFactory.h"
#include "kelstream/CFileWriter.h"
#include "kelstream/CKelHeaderWrapper.h"
#include "kelstream/CSendDataAggregator.h"
#include "kelstream/HeaderInfoRecord.h"

namespace {
// The payload arrives as void*, so the cast must name the type it was allocated as, or delete
// would be undefined.
void ReleaseHeaderInfo(void* data) { delete static_cast<HeaderInfoRecord*>(data); }
}  // namespace

// agg, kel, fwri
void RegisterKelWriterNodes() {
    CNodeFactory::Register("agg", &CreateNode<CSendDataAggregator>);
    CNodeFactory::Register("dataaggregator", &CreateNode<CSendDataAggregator>);
    CNodeFactory::Register("kel", &CreateNode<CKelHeaderWrapper>);
    CNodeFactory::Register("kelwrapper", &CreateNode<CKelHeaderWrapper>);
    CNodeFactory::Register("fwri", &CreateNode<CFileWriter>);
    CNodeFactory::Register("filewriter", &CreateNode<CFileWriter>);
    CMessage::RegisterPayloadRelease(MSG_HEADER_INFO, &ReleaseHeaderInfo);
}
