/*
 * Separates telnet commands from serial data on the way in and builds escaped commands on the way
 * out. The decoder is a byte-wise state machine whose state, verb and partial sub-negotiation
 * survive between feed() calls, so input may be split anywhere. Plain data goes straight to the
 * caller's buffer, while finished commands queue up until take_events() collects them. Their
 * position relative to the data is not recorded.
 */
#include "serial/telnet_codec.h"

namespace serial::telnet {

void Decoder::keep_sub(std::uint8_t b) {
    // A peer that never ends its sub-negotiation must not grow memory without bound; what a
    // serial port server sends is a few bytes, so the rest is cut off.
    if (sub_.size() < MAX_SUBNEGOTIATION) {
        sub_.push_back(b);
    }
}

void Decoder::feed(std::span<const std::uint8_t> in, Bytes& data) {
    for (std::uint8_t b : in) {
        switch (state_) {
            case State::Data:
                if (b == IAC) {
                    state_ = State::Iac;
                } else {
                    data.push_back(b);
                }
                break;
            case State::Iac:
                if (b == IAC) {
                    data.push_back(IAC);
                    state_ = State::Data;
                } else if (b == WILL || b == WONT || b == DO || b == DONT) {
                    // The option is the next byte and may arrive in a later call, so the verb is
                    // held until then.
                    verb_ = b;
                    state_ = State::Verb;
                } else if (b == SB) {
                    sub_.clear();
                    state_ = State::Sub;
                } else {
                    // NOP, GA, AYT and friends carry nothing for a serial link.
                    state_ = State::Data;
                }
                break;
            case State::Verb:
                events_.push_back(Event{Event::Kind::Negotiation, verb_, b, {}});
                state_ = State::Data;
                break;
            case State::Sub:
                if (b == IAC) {
                    state_ = State::SubIac;
                } else {
                    keep_sub(b);
                }
                break;
            case State::SubIac:
                // A doubled IAC is one content byte; only IAC SE ends the block.
                if (b == IAC) {
                    keep_sub(IAC);
                    state_ = State::Sub;
                } else if (b == SE) {
                    // The first content byte is the option, so an empty block yields no event. FF
                    // FA 2C 65 00 FF F0 gives option 44 with payload 65 00.
                    if (!sub_.empty()) {
                        Event e{Event::Kind::Subnegotiation, SB, sub_.front(), {}};
                        e.payload.assign(sub_.begin() + 1, sub_.end());
                        events_.push_back(std::move(e));
                    }
                    sub_.clear();
                    state_ = State::Data;
                } else {
                    // Not allowed inside a sub-negotiation; keep the byte and carry on.
                    keep_sub(b);
                    state_ = State::Sub;
                }
                break;
        }
    }
}

std::vector<Event> Decoder::take_events() {
    std::vector<Event> out;
    // Swapping with an empty vector hands over each event exactly once.
    out.swap(events_);
    return out;
}

Bytes escape(std::span<const std::uint8_t> data) {
    Bytes out;
    out.reserve(data.size() + 8);
    for (std::uint8_t b : data) {
        out.push_back(b);
        if (b == IAC) {
            out.push_back(IAC);
        }
    }
    return out;
}

Bytes negotiation(std::uint8_t verb, std::uint8_t option) {
    return {IAC, verb, option};
}

// Only `value` is escaped; the command byte goes out as given. Command 1 with value 00 FF becomes
// FF FA 2C 01 00 FF FF FF F0.
Bytes com_port_command(std::uint8_t command, std::span<const std::uint8_t> value) {
    Bytes out = {IAC, SB, OPT_COM_PORT, command};
    Bytes escaped = escape(value);
    out.insert(out.end(), escaped.begin(), escaped.end());
    out.push_back(IAC);
    out.push_back(SE);
    return out;
}

}  // namespace serial::telnet
