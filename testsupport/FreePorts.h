#pragma once
// Ports for tests that must name a port to another program before anything listens on it (an SDP
// for ffmpeg, "opentelnet N"). A port merely found free can be taken in the meantime: the kernel
// hands ephemeral ports to every socket bound to port 0 in the tests running beside this one. So
// these ports come from below the ephemeral range, and each is reserved for the life of this process
// by a lock that the other test processes respect.
#include <cstdint>

// An even port P above 1024 with P and P + 1 free for UDP on 127.0.0.1 (RTP and RTCP), reserved
// until this process ends; 0 when none was found.
uint16_t FreeUdpPortPair();

// A port free for TCP on 127.0.0.1, reserved likewise; 0 when none was found.
uint16_t FreeTcpPort();
