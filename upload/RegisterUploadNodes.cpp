#include "upload/RegisterUploadNodes.h"

#include "engine/CMessage.h"
#include "engine/CNodeFactory.h"
#include "engine/MessageTypes.h"
#include "upload/CQuessalComm.h"
#include "upload/UploadSetup.h"

namespace {
void ReleaseUploadSetup(void* data) { delete static_cast<UploadSetup*>(data); }
}  // namespace

// qcomm, quessalupload
void RegisterUploadNodes() {
    CNodeFactory::Register("qcomm", &CreateNode<CQuessalComm>);
    CNodeFactory::Register("quessalupload", &CreateNode<CQuessalComm>);
    CMessage::RegisterPayloadRelease(MSG_SETUP_UPLOAD, &ReleaseUploadSetup);
}
