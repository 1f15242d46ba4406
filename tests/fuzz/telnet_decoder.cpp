// Bytes from an RFC 2217 server: data with doubled 0xFF, option negotiations and COM-PORT
// sub-negotiations, arriving in arbitrary pieces. The decoder must give the same data and
// events however the stream is split, and escaped data must come back unchanged.
#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "serial/telnet_codec.h"

namespace {

using serial::telnet::Bytes;
using serial::telnet::Event;

bool same(const std::vector<Event>& a, const std::vector<Event>& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].kind != b[i].kind || a[i].verb != b[i].verb || a[i].option != b[i].option ||
            a[i].payload != b[i].payload) {
            return false;
        }
    }
    return true;
}

struct Decoded {
    Bytes data;
    std::vector<Event> events;
};

Decoded decode(std::span<const std::uint8_t> stream, std::size_t piece) {
    serial::telnet::Decoder decoder;
    Decoded out;
    for (std::size_t at = 0; at < stream.size(); at += piece) {
        decoder.feed(stream.subspan(at, std::min(piece, stream.size() - at)), out.data);
        for (Event& e : decoder.take_events()) {
            out.events.push_back(std::move(e));
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) {
        return 0;
    }
    const std::size_t piece = data[0] % 13 + 1;
    const std::span<const std::uint8_t> stream(data + 1, size - 1);

    const Decoded whole = decode(stream, stream.size() + 1);
    const Decoded split = decode(stream, piece);
    FUZZ_CHECK(whole.data == split.data);
    FUZZ_CHECK(same(whole.events, split.events));
    // Every data byte costs at least one input byte, every event at least three.
    FUZZ_CHECK(whole.data.size() + 3 * whole.events.size() <= stream.size());

    for (const Event& e : whole.events) {
        if (e.kind == Event::Kind::Negotiation) {
            FUZZ_CHECK(e.verb == serial::telnet::WILL || e.verb == serial::telnet::WONT ||
                       e.verb == serial::telnet::DO || e.verb == serial::telnet::DONT);
            FUZZ_CHECK(e.payload.empty());
        } else {
            FUZZ_CHECK(e.verb == serial::telnet::SB);
        }
    }

    // What we escape, a server's decoder gets back unchanged and without events.
    const Decoded escaped = decode(serial::telnet::escape(stream), piece);
    FUZZ_CHECK(escaped.data == Bytes(stream.begin(), stream.end()));
    FUZZ_CHECK(escaped.events.empty());

    // A COM-PORT command carrying the stream as its value is one sub-negotiation event, whose
    // payload is the stream whole up to the decoder's cap (the option byte counts against it)
    // and cut there beyond it. Command codes are small numbers and are sent unescaped, so 0xFF
    // is no command.
    if (!stream.empty() && stream[0] != serial::telnet::IAC) {
        const Decoded command =
            decode(serial::telnet::com_port_command(stream[0], stream.subspan(1)), piece);
        FUZZ_CHECK(command.data.empty() && command.events.size() == 1);
        const Event& e = command.events[0];
        FUZZ_CHECK(e.kind == Event::Kind::Subnegotiation &&
                   e.option == serial::telnet::OPT_COM_PORT);
        const std::size_t kept = std::min(stream.size(), serial::telnet::MAX_SUBNEGOTIATION - 1);
        FUZZ_CHECK(e.payload == Bytes(stream.begin(), stream.begin() + kept));
    }
    return 0;
}
