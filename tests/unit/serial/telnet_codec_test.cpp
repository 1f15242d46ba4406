// Telnet framing of the RFC 2217 client: escaping and commands split across reads.
#include <gtest/gtest.h>

#include "serial/telnet_codec.h"

namespace {

using namespace serial::telnet;

Bytes feed_in_pieces(Decoder& d, const std::vector<Bytes>& pieces) {
    Bytes data;
    for (const Bytes& p : pieces) {
        d.feed(p, data);
    }
    return data;
}

TEST(Telnet, DataAndCommandsSplitAnywhere) {
    // 'a', escaped 0xFF, IAC WILL COM-PORT, 'b', SB COM-PORT SET-BAUDRATE-reply 0x0000FFFF with
    // the 0xFF bytes doubled, IAC SE, 'c' -- cut at every position.
    const Bytes wire = {'a', IAC, IAC, IAC, WILL, OPT_COM_PORT, 'b', IAC, SB, OPT_COM_PORT,
                        101, 0,   0,   IAC, IAC,  IAC,          IAC, IAC, SE, 'c'};
    for (std::size_t cut = 0; cut <= wire.size(); ++cut) {
        Decoder d;
        Bytes data = feed_in_pieces(
            d, {Bytes(wire.begin(), wire.begin() + cut), Bytes(wire.begin() + cut, wire.end())});
        EXPECT_EQ(data, (Bytes{'a', 0xFF, 'b', 'c'})) << "cut at " << cut;
        auto events = d.take_events();
        ASSERT_EQ(events.size(), 2u) << "cut at " << cut;
        EXPECT_EQ(events[0].kind, Event::Kind::Negotiation);
        EXPECT_EQ(events[0].verb, WILL);
        EXPECT_EQ(events[0].option, OPT_COM_PORT);
        EXPECT_EQ(events[1].kind, Event::Kind::Subnegotiation);
        EXPECT_EQ(events[1].option, OPT_COM_PORT);
        EXPECT_EQ(events[1].payload, (Bytes{101, 0, 0, 0xFF, 0xFF}));
    }
}

TEST(Telnet, AnEndlessSubnegotiationIsCutOffAndDataAfterItStillFlows) {
    Decoder d;
    Bytes data;
    d.feed(Bytes{IAC, SB, OPT_COM_PORT}, data);
    const Bytes filler(64 * 1024, 'x');
    for (int i = 0; i < 16; ++i) {
        d.feed(filler, data);
    }
    d.feed(Bytes{IAC, SE, 'd'}, data);
    EXPECT_EQ(data, (Bytes{'d'}));
    auto events = d.take_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].option, OPT_COM_PORT);
    EXPECT_EQ(events[0].payload.size(), MAX_SUBNEGOTIATION - 1);
}

TEST(Telnet, OutgoingBytesAreEscaped) {
    EXPECT_EQ(escape(Bytes{1, 0xFF, 2, 0xFF, 0xFF}),
              (Bytes{1, 0xFF, 0xFF, 2, 0xFF, 0xFF, 0xFF, 0xFF}));
    // SET-BAUDRATE 0x0001C2FF: the 0xFF inside the value is doubled too.
    EXPECT_EQ(com_port_command(SET_BAUDRATE, Bytes{0x00, 0x01, 0xC2, 0xFF}),
              (Bytes{IAC, SB, OPT_COM_PORT, SET_BAUDRATE, 0x00, 0x01, 0xC2, 0xFF, 0xFF, IAC, SE}));
}

}  // namespace
