/*
 * Makes three video encoder nodes known to the factory, each under a short and a long name for the
 * same class, and sets how the payloads of their setup messages are released.
 */
#include "encoding/RegisterEncodingNodes.h"

#include "encoding/nodes/CVideo0x12Encoder.h"
#include "encoding/nodes/CVideo0x13Encoder.h"
#include "encoding/nodes/CVideo0x15Encoder.h"
#include "encoding/kelbo/VideoEncoderSettings.h"
#include "engine/core/CMessage.h"
#include "engine/control/CNodeFactory.h"

namespace {
// One function serves the three setup messages, so each of them must carry a VideoEncoderSettings
// made with new; another payload type would need a release function of its own.
void ReleaseVideoEncoderSettings(void* data) { delete static_cast<VideoEncoderSettings*>(data); }
}  // namespace

// enc12, enc13, enc15
void RegisterVideoEncoderNodes() {
    CNodeFactory::Register("enc12", &CreateNode<CVideo0x12Encoder>);
    CNodeFactory::Register("videoencoder12", &CreateNode<CVideo0x12Encoder>);
    CNodeFactory::Register("enc13", &CreateNode<CVideo0x13Encoder>);
    CNodeFactory::Register("videoencoder13", &CreateNode<CVideo0x13Encoder>);
    CNodeFactory::Register("enc15", &CreateNode<CVideo0x15Encoder>);
    CNodeFactory::Register("videoencoder15", &CreateNode<CVideo0x15Encoder>);
    CMessage::RegisterPayloadRelease(MSG_SETUP_ENC12, &ReleaseVideoEncoderSettings);
    CMessage::RegisterPayloadRelease(MSG_SETUP_ENC13, &ReleaseVideoEncoderSettings);
    CMessage::RegisterPayloadRelease(MSG_SETUP_ENC15, &ReleaseVideoEncoderSettings);
}
