#pragma once
// Telnet framing as an RFC 2217 client needs it: 0xFF (IAC) escaping of data both ways,
// option negotiation (WILL/WONT/DO/DONT) and sub-negotiations (IAC SB ... IAC SE), decoded
// incrementally so that a command split across two reads is still understood.
#include <cstdint>
#include <span>
#include <vector>

namespace serial::telnet {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t IAC = 0xFF;
constexpr std::uint8_t DONT = 0xFE;
constexpr std::uint8_t DO = 0xFD;
constexpr std::uint8_t WONT = 0xFC;
constexpr std::uint8_t WILL = 0xFB;
constexpr std::uint8_t SB = 0xFA;
constexpr std::uint8_t SE = 0xF0;

constexpr std::uint8_t OPT_BINARY = 0;
constexpr std::uint8_t OPT_ECHO = 1;
constexpr std::uint8_t OPT_SGA = 3;
constexpr std::uint8_t OPT_COM_PORT = 44;

// COM-PORT-OPTION commands, client to server; the server answers with the code + 100.
enum ComPort : std::uint8_t {
    SIGNATURE = 0,
    SET_BAUDRATE = 1,
    SET_DATASIZE = 2,
    SET_PARITY = 3,
    SET_STOPSIZE = 4,
    SET_CONTROL = 5,
    NOTIFY_LINESTATE = 6,
    NOTIFY_MODEMSTATE = 7,
    PURGE_DATA = 12,
};
constexpr std::uint8_t SERVER_REPLY_OFFSET = 100;

// SET-CONTROL values.
constexpr std::uint8_t CONTROL_NO_FLOW_CONTROL = 1;
constexpr std::uint8_t CONTROL_DTR_ON = 8;
constexpr std::uint8_t CONTROL_DTR_OFF = 9;
constexpr std::uint8_t CONTROL_RTS_ON = 11;
constexpr std::uint8_t CONTROL_RTS_OFF = 12;
// PURGE-DATA value: the access server's receive buffer (data on its way to us).
constexpr std::uint8_t PURGE_RECEIVE = 1;

struct Event {
    enum class Kind { Negotiation, Subnegotiation } kind;
    std::uint8_t verb = 0;    // WILL/WONT/DO/DONT for a negotiation, SB for a sub-negotiation
    std::uint8_t option = 0;  // the telnet option
    Bytes payload;            // sub-negotiation content after the option, unescaped
};

// Sub-negotiation content kept at most (option byte included); longer content is cut off.
constexpr std::size_t MAX_SUBNEGOTIATION = 1024;

class Decoder {
  public:
    // Appends the data bytes found in `in` to `data`; control sequences become events.
    void feed(std::span<const std::uint8_t> in, Bytes& data);
    std::vector<Event> take_events();

  private:
    void keep_sub(std::uint8_t b);

    enum class State { Data, Iac, Verb, Sub, SubIac };
    State state_ = State::Data;
    std::uint8_t verb_ = 0;
    Bytes sub_;
    std::vector<Event> events_;
};

// Data with every 0xFF doubled.
Bytes escape(std::span<const std::uint8_t> data);
// IAC verb option.
Bytes negotiation(std::uint8_t verb, std::uint8_t option);
// IAC SB COM-PORT-OPTION command value... IAC SE, with 0xFF in the value doubled.
Bytes com_port_command(std::uint8_t command, std::span<const std::uint8_t> value);

}  // namespace serial::telnet
