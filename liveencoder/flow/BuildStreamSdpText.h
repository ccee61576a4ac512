#pragma once
// The session description of one live encoder stream.
#include "liveencoder/lib/sdp/SdpKit.h"

#include <string>

class CConfigSet;
class CMediaStream;

// Fills one connection for address (dotted IPv4, IPv6 text, else taken as IPv4): multicast
// addresses get the TTL; a source-specific group (232/8) adds its a=incl line to media, or to
// the session when media is null.
void SetSdpConnection(SdpSession& session, SdpConnection& connection, SdpMedia* media, const char* address, int ttl);

// The session of the stream as text (replacing text) and the number of sessions encoded (1).
// The session id and version come from the wall time of the engine clock.
int BuildStreamSdpText(std::string& text, int& count, const CConfigSet& main, CMediaStream& stream);

// The same session record with the local host as origin, built and dropped (a start runs it).
void BuildStreamSdp(const CConfigSet& main, CMediaStream& stream);
