#include "liveencoder/CMediaCodec.h"

CMediaCodec::CMediaCodec(CConfigSet* profile, uint16_t payloadSize, CMediaCodec* nextCodec, bool realTime)
    : m_nextCodec(nextCodec), m_profile(profile), m_realTime(realTime), m_payloadSize(payloadSize) {}

CMediaCodec::~CMediaCodec() {
    // The codec's thread forwards to the transmitter: it ends first.
    StopNodeThread();
    RemoveAllSinks();
    delete m_rtpTransmitterSink;  // its destructor ends its own thread
}
