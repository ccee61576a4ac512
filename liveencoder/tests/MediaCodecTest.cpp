/*
 * Checks how a stream's settings become an RTP destination record, and how destinations gather in
 * a codec's transmitter. The first test fills the record directly through CMediaCodec's static
 * function; the second goes through AddRtpDestinations on a real G.711 encoder. In both, the
 * stream gets LoadVariables and then SetIndexCells before any value is set.
 */
#include "liveencoder/config/CAudioProfile.h"
#include "liveencoder/audio/CG711AudioEncoder.h"
#include "liveencoder/codec/CMediaCodec.h"
#include "liveencoder/lib/rtp/CRtpDestination.h"
#include "liveencoder/lib/rtp/CRtpTransmitter.h"
#include "liveencoder/config/CMediaStreamList.h"
#include "liveencoder/config/ConfigTables.h"
#include "liveencoder/lib/rtp/RtpStreamParams.h"

#include <gtest/gtest.h>

#include <cstring>

// The destination record from a stream's audio or video fields.
TEST(MediaCodec, RtpStreamParamsFromTheStream) {
    CMediaStream stream("stream", nullptr, nullptr, nullptr, nullptr);
    stream.LoadVariables();
    stream.SetIndexCells();
    using namespace StreamVar;
    stream.SetStringValue(audioDestAddress, "127.0.0.2");
    stream.SetIntegerValue(audioDestPort, 30002);
    stream.SetStringValue(audioRtcpDestAddress, "127.0.0.3");
    // Deliberately not 30003, the port after the RTP one: the record must take the RTCP port from
    // the stream, not derive it.
    stream.SetIntegerValue(audioRtcpDestPort, 30009);
    stream.SetBoolValue(audioUseSRTP, true);
    stream.SetIntegerValue(audioSRtpEncAlgorithm, 2);
    stream.SetIntegerValue(audioSRtpAuthAlgorithm, 3);
    stream.SetBoolValue(audioSrtpRtcpEnc, false);
    stream.SetStringValue(videoDestAddress, "127.0.0.4");
    stream.SetIntegerValue(videoDestPort, 30000);

    RtpStreamParams audio;
    // The flag picks the audio fields (false picks the video ones); time to live and source port
    // come from the arguments, not from the stream.
    CMediaCodec::FillRtpStreamParams(stream, true, 15, 0, audio);
    EXPECT_STREQ("127.0.0.2", audio.destinationAddress);
    EXPECT_EQ(30002, audio.destinationPort);
    EXPECT_EQ(0, audio.sourcePort);
    EXPECT_EQ(15, audio.ttl);
    EXPECT_STREQ("127.0.0.3", audio.rtcpAddress);
    EXPECT_EQ(30009, audio.rtcpDestinationPort);
    EXPECT_EQ(0, audio.rtcpSourcePort);
    EXPECT_EQ(1, audio.initialRtcp);
    EXPECT_EQ(-1, audio.reserved1);
    EXPECT_EQ(-1, audio.reserved2);
    EXPECT_EQ(2, audio.srtpEncryptionAlgorithm);
    EXPECT_EQ(3, audio.srtpAuthenticationAlgorithm);
    // Nothing above sets RTP encryption or authentication by name: both follow from audioUseSRTP,
    // while RTCP encryption has its own setting, which is off here.
    EXPECT_EQ(1, audio.rtpEncryption);
    EXPECT_EQ(1, audio.rtpAuthentication);
    EXPECT_EQ(0, audio.rtcpEncryption);
    EXPECT_EQ(1, audio.useSrtp);
    // The tag length also depends on SRTP: 10 with it, 0 for the video record below.
    EXPECT_EQ(10u, audio.authenticationTagLength);
    EXPECT_EQ(0.0, audio.rtcpBandwidth);

    RtpStreamParams video;
    CMediaCodec::FillRtpStreamParams(stream, false, 7, 4000, video);
    EXPECT_STREQ("127.0.0.4", video.destinationAddress);
    EXPECT_EQ(30000, video.destinationPort);
    EXPECT_EQ(4000, video.sourcePort);
    EXPECT_EQ(7, video.ttl);
    // An RTCP address that was never set gives a null pointer, not an empty string.
    EXPECT_EQ(nullptr, video.rtcpAddress);
    EXPECT_EQ(0, video.useSrtp);
    EXPECT_EQ(0u, video.authenticationTagLength);
}

// The transmitter comes with the first destination; a second stream adds its destination to it.
TEST(MediaCodec, OneTransmitterForEveryDestination) {
    auto profile = std::make_unique<CAudioProfile>("audio", nullptr);
    profile->LoadVariables();
    profile->ReadConfig(false);
    profile->SetStringValue(AudioVar::audioEncoder, "g711");
    profile->SetStringValue(AudioVar::audioEncoding, "ULAW");
    // The codec is given a plain pointer to the profile, which is declared first and so outlives
    // it.
    CG711AudioEncoder codec(profile.get(), nullptr, 1, 8000, 1460);
    ASSERT_TRUE(codec.Init());
    EXPECT_EQ(nullptr, codec.GetRtpTransmitter());
    CMediaStream stream("stream", nullptr, nullptr, nullptr, nullptr);
    stream.LoadVariables();
    stream.SetIndexCells();
    stream.SetStringValue(StreamVar::audioDestAddress, "127.0.0.1");
    stream.SetIntegerValue(StreamVar::audioDestPort, 30100);
    EXPECT_EQ(0, codec.AddRtpDestinations(stream, true, 15, 0));
    CRtpTransmitter* first = codec.GetRtpTransmitter();
    ASSERT_NE(nullptr, first);
    // Adding the destination has started the transmitter's thread as well; no separate call is
    // needed.
    EXPECT_TRUE(first->IsNodeThreadRunning());
    EXPECT_EQ(1, codec.GetSinkCount());
    stream.SetIntegerValue(StreamVar::audioDestPort, 30102);
    EXPECT_EQ(0, codec.AddRtpDestinations(stream, false, 15, 0));
    EXPECT_EQ(first, codec.GetRtpTransmitter());
    // Still one sink: the codec feeds the transmitter once, and the second destination hangs in
    // the transmitter's own list, counted below.
    EXPECT_EQ(1, codec.GetSinkCount());
    int destinations = 0;
    for (CRtpDestination* d = first->GetDestinations(); d; d = d->next) ++destinations;
    EXPECT_EQ(2, destinations);
}
