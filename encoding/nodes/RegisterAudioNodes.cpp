/*
 * Makes the audio encoder and the audio resampler known to the node factory, each under a short
 * and a long name for the same class.
 */
#include "encoding/RegisterEncodingNodes.h"

#include "encoding/adapters/AudioEncoderSettings.h"
#include "encoding/processing/CAVCAudioResampler.h"
#include "encoding/nodes/CAudio0x21Encoder.h"
#include "engine/core/CMessage.h"
#include "engine/control/CNodeFactory.h"

namespace {
// The payload travels as a void pointer, so the cast must name its real type for the right
// destructor to run.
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
