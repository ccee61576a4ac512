#include "engine/remote/TelnetStream.h"

void TelnetStream::Feed(const void* bytes, size_t length, std::string& data, std::string& replies) {
    const auto* p = static_cast<const uint8_t*>(bytes);
    for (size_t i = 0; i < length && !m_interrupted; ++i) {
        const uint8_t b = p[i];
        switch (m_state) {
        case State::Text:
            if (b == kIac)
                m_state = State::Command;
            else if (b == kCtrlC)
                m_interrupted = true;
            else
                data.push_back(static_cast<char>(b));
            break;
        case State::Command:
            Command(b, data);
            break;
        case State::Option:
            Option(b, replies);
            m_state = State::Text;
            break;
        case State::Sub:
            // The body, however long, is of no option the console does: it is passed over.
            if (b == kIac) m_state = State::SubCommand;
            break;
        case State::SubCommand:
            if (b == kSe)
                m_state = State::Text;
            else if (b == kIac)
                m_state = State::Sub;  // a 0xFF of the body
            else
                Command(b, data);  // a command ends an unfinished subnegotiation, so an interrupt still acts
            break;
        }
    }
}

void TelnetStream::Command(uint8_t byte, std::string& data) {
    m_state = State::Text;
    switch (byte) {
    case kIac:
        data.push_back(static_cast<char>(kIac));
        break;
    case kWill:
    case kWont:
    case kDo:
    case kDont:
        m_verb = byte;
        m_state = State::Option;
        break;
    case kSb:
        m_state = State::Sub;
        break;
    case kIp:
        m_interrupted = true;
        break;
    default:
        // NOP, data mark, break, go ahead, erase, are you there, abort output: nothing the
        // console acts on.
        break;
    }
}

void TelnetStream::Option(uint8_t option, std::string& replies) {
    if (m_verb != kDo && m_verb != kWill) return;
    if (m_refusals[option] >= kMaxRefusals) return;
    ++m_refusals[option];
    replies.push_back(static_cast<char>(kIac));
    replies.push_back(static_cast<char>(m_verb == kDo ? kWont : kDont));
    replies.push_back(static_cast<char>(option));
}
