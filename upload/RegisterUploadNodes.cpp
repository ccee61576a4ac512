/*
 * Makes the upload node creatable under two words and tells the message system how to free its
 * setup payload.
 */
#include "upload/RegisterUploadNodes.h"

#include "engine/core/CMessage.h"
#include "engine/control/CNodeFactory.h"
#include "engine/core/MessageTypes.h"
#include "upload/CQuessalComm.h"
#include "upload/UploadSetup.h"

namespace {
// The cast restores the type, which delete needs to free the payload.
void ReleaseUploadSetup(void* data) { delete static_cast<UploadSetup*>(data); }
}  // namespace

// qcomm, quessalupload
void RegisterUploadNodes() {
    CNodeFactory::Register("qcomm", &CreateNode<CQuessalComm>);
    CNodeFactory::Register("quessalupload", &CreateNode<CQuessalComm>);
    CMessage::RegisterPayloadRelease(MSG_SETUP_UPLOAD, &ReleaseUploadSetup);
}
