/*
 * Ties a short and a long type word to each audio node class, and gives CMessage the function that
 * frees the payload of MSG_SETUP_ENC21.
 */
#include "encoding/RegisterEncodingNodes.h"

#include "encoding/AudioEncoderSettings.h"
#include "encoding/CAVCAudioResampler.h"
#include "encoding/CAudio0x21Encoder.h"
#include "engine/CMessage.h"
#include "engine/CNodeFactory.h"

namespace {
// The payload must be an AudioEncoderSettings made with new, since the cast is not checked.
void ReleaseAudioEncoderSettings(void* data) { delete static_cast<AudioEncoderSettings*>(data); }
}  // namespace

// enc21, avcconv
void RegisterAudioNodes() {
    CNodeFactory::Register("enc21", &CreateNode<CAudio0x21Encoder>);
    CNodeFactory::Register("audioencoder21", &CreateNode<CAudio0x21Encoder>);
    CNodeFactory::Register("avcconv", &CreateNode<CAVCAudioResampler>);
    CNodeFactory::Register("audioconverter", &CreateNode<CAVCAudioResampler>);
    CMessage::RegisterPayloadRelease(MSG_SETUP_ENC21, &ReleaseAudioEncoderSettings);
}
