#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

// The telnet layer of what a console client sends (RFC 854): takes the commands out of the byte
// stream, so that what is left is the text that was typed, and gives the answers to send back.
// Segments may end anywhere, also inside a command or a subnegotiation.
//
// The console does no option. A request to turn one on (DO, WILL) is refused (WONT, DONT); a
// request to turn one off is already met and gets no answer, as a refusal gets none from the
// peer, so the two sides never answer each other for ever.
class TelnetStream {
public:
    static constexpr uint8_t kSe = 240;
    static constexpr uint8_t kIp = 244;  // interrupt process: a telnet client's Ctrl-C in line mode
    static constexpr uint8_t kSb = 250;
    static constexpr uint8_t kWill = 251;
    static constexpr uint8_t kWont = 252;
    static constexpr uint8_t kDo = 253;
    static constexpr uint8_t kDont = 254;
    static constexpr uint8_t kIac = 255;
    // Ctrl-C as a client in character mode sends it: a plain byte of the text.
    static constexpr uint8_t kCtrlC = 0x03;
    // A client asks again for an option each time it changes its mode; past this many refusals of
    // one option, its requests go unanswered, so that a peer answering every refusal with a new
    // request cannot keep both sides busy.
    static constexpr int kMaxRefusals = 16;

    // Reads one segment: appends its text to data and the answers to replies. An interrupt (IAC
    // IP, or a Ctrl-C byte) ends the reading: what came before it is in data, nothing after it is
    // read, and Interrupted() is true from then on.
    void Feed(const void* bytes, size_t length, std::string& data, std::string& replies);
    bool Interrupted() const { return m_interrupted; }

private:
    enum class State : uint8_t {
        Text,
        Command,     // after IAC
        Option,      // after IAC and DO, DONT, WILL or WONT
        Sub,         // inside SB ... SE
        SubCommand,  // after IAC inside SB ... SE
    };
    void Command(uint8_t byte, std::string& data);
    void Option(uint8_t option, std::string& replies);

    State m_state = State::Text;
    uint8_t m_verb = 0;  // the DO, DONT, WILL or WONT waiting for its option
    bool m_interrupted = false;
    std::array<uint8_t, 256> m_refusals{};  // per option
};
