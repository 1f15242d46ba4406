// SLIP framing, the data checksum and the status bytes of ROM and stub replies.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "esp/connection.h"
#include "esp/protocol.h"
#include "esp/slip.h"

namespace {

using esp::Bytes;
namespace proto = esp::proto;

// SLIP marks frame ends with 0xC0, so inside a frame 0xC0 travels as DB DC and 0xDB as DB DD. The
// payload DB DC is the telling one: it must be sent as DB DD DC, or it would decode to a single
// 0xC0.
TEST(Slip, RoundTripsEveryAwkwardPayload) {
    const Bytes payloads[] = {
        {}, {0xC0}, {0xDB}, {0xDB, 0xDC}, {0xDB, 0xDD, 0xC0, 0xC0}, {0x01, 0xC0, 0x02, 0xDB, 0x03},
    };
    for (const Bytes& p : payloads) {
        Bytes wire = esp::slip_encode(p);
        EXPECT_EQ(wire.front(), 0xC0);
        EXPECT_EQ(wire.back(), 0xC0);
        EXPECT_EQ(std::count(wire.begin() + 1, wire.end() - 1, 0xC0), 0);
        // Fed one byte at a time, as a slow line delivers it.
        esp::SlipDecoder d;
        for (std::uint8_t b : wire) {
            // Single-byte feeds split escape pairs across calls, so the decoder has to remember a
            // pending 0xDB from one call to the next.
            d.feed(std::span(&b, 1));
        }
        auto frame = d.next_frame();
        if (p.empty()) {
            EXPECT_FALSE(frame.has_value()) << "an empty frame is dropped";
        } else {
            ASSERT_TRUE(frame.has_value());
            EXPECT_EQ(*frame, p);
        }
    }
}

TEST(Slip, KeepsTextBetweenFramesAndDropsBadEscapes) {
    esp::SlipDecoder d;
    const std::string boot = "rst:0x1 (POWERON_RESET),boot:0x13\r\n";
    Bytes wire(boot.begin(), boot.end());
    // The stream is boot text, a good frame, "xy", a frame with the invalid escape DB 00, and
    // another good frame.
    for (Bytes part : {esp::slip_encode(Bytes{1, 2}), Bytes{'x', 'y'},
                       Bytes{0xC0, 9, 0xDB, 0x00, 9, 0xC0}, esp::slip_encode(Bytes{3})}) {
        wire.insert(wire.end(), part.begin(), part.end());
    }
    d.feed(wire);
    EXPECT_EQ(d.next_frame(), (Bytes{1, 2}));
    EXPECT_EQ(d.next_frame(), (Bytes{3}));
    EXPECT_FALSE(d.next_frame().has_value());
    // The frame with the bad escape is only counted: none of its bytes may appear as a frame or in
    // the text below.
    EXPECT_EQ(d.bad_frames(), 1u);
    EXPECT_EQ(d.take_noise(), boot + "xy");
}

// The limit is inclusive: a payload of SLIP_MAX_FRAME bytes passes and one more byte drops the
// frame. The short frame after it proves that the decoder finds the next boundary again.
TEST(Slip, AFrameLongerThanAnyReplyIsDroppedAndTheNextOneKept) {
    esp::SlipDecoder d;
    Bytes largest(esp::SLIP_MAX_FRAME, 0x5A);
    Bytes garbage(esp::SLIP_MAX_FRAME + 1, 0x5A);
    for (const Bytes& payload : {largest, garbage, Bytes{7}}) {
        d.feed(esp::slip_encode(payload));
    }
    EXPECT_EQ(d.next_frame(), largest);
    EXPECT_EQ(d.next_frame(), (Bytes{7}));
    EXPECT_FALSE(d.next_frame().has_value());
    EXPECT_EQ(d.bad_frames(), 1u);
}

TEST(Slip, ResyncKeepsTheFrameThatFollowsAGarbledEnd) {
    // The ROM's MEM_END reply with its last 3 bytes (closing 0xC0 included) garbled, then OHAI,
    // then a clean frame with text before it.
    const Bytes reply = proto::response_packet(proto::MEM_END, 0, Bytes{0, 0, 0, 0});
    Bytes wire = esp::slip_encode(reply);
    // Overwrites the last two status bytes and the closing 0xC0, so the first 0xC0 after the reply
    // is the one that opens OHAI.
    std::copy_n(Bytes{0x3A, 0x91, 0x07}.begin(), 3, wire.end() - 3);
    const Bytes ohai = {'O', 'H', 'A', 'I'};
    for (Bytes part : {esp::slip_encode(ohai), Bytes{'x'}, esp::slip_encode(Bytes{5, 6})}) {
        wire.insert(wire.end(), part.begin(), part.end());
    }
    auto frames_of = [&](bool resync) {
        esp::SlipDecoder d(resync);
        d.feed(wire);
        std::vector<Bytes> frames;
        while (auto f = d.next_frame()) {
            frames.push_back(*f);
        }
        return frames;
    };
    // The frame as decoded: the reply without its last two bytes, then the three garbled bytes,
    // ended by OHAI's opening 0xC0.
    Bytes garbled(reply.begin(), reply.end() - 2);
    garbled.insert(garbled.end(), {0x3A, 0x91, 0x07});
    // With resync a 0xC0 that ends a frame may also start the next, so OHAI survives. The price is
    // that text between frames, here "x", comes out as a frame too, and callers must be ready to
    // skip such frames.
    EXPECT_THAT(frames_of(true), ::testing::ElementsAre(garbled, ohai, Bytes{'x'}, Bytes{5, 6}));
    // Without resynchronisation OHAI is lost: taken for text between frames.
    EXPECT_THAT(frames_of(false), ::testing::ElementsAre(garbled, Bytes{'x'}));

    // A clean stream gives the same frames either way.
    esp::SlipDecoder clean(true);
    // Back-to-back frames put two 0xC0 side by side. With resync on, nothing may come out between
    // them, and the escaped 0xC0 in the second payload must not count as a boundary.
    for (const Bytes& p : {Bytes{1}, Bytes{0xC0, 0xDB}, Bytes{2}}) {
        clean.feed(esp::slip_encode(p));
    }
    EXPECT_EQ(clean.next_frame(), (Bytes{1}));
    EXPECT_EQ(clean.next_frame(), (Bytes{0xC0, 0xDB}));
    EXPECT_EQ(clean.next_frame(), (Bytes{2}));
    EXPECT_FALSE(clean.next_frame().has_value());
}

TEST(Checksum, SeedIsEfAndCoversTheDataOnly) {
    // The bytes are XORed onto the seed: EF ^ 00 ^ FF = 10. With no data the seed itself remains.
    EXPECT_EQ(proto::checksum(Bytes{0x00, 0xFF}), 0x10);
    EXPECT_EQ(proto::checksum(Bytes{}), 0xEF);
    Bytes payload = proto::data_payload(Bytes{0x00, 0xFF}, 3);
    // Sixteen header bytes precede the data: its length 2, the sequence number 3 and two zero
    // words, each a little-endian 32-bit value. The checksum leaves these out.
    EXPECT_EQ(payload, (Bytes{2, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0xFF}));
}

// A ROM reply ends in 4 status bytes and a stub reply in 2; the first one being non-zero means
// failure and the second gives the reason. `expected` counts only the data bytes before the
// status. A failing reply may omit that data, so {1, 64, 0, 0} must report its status and not its
// length. With a good status, too few bytes are an error of their own: 16 + 2 = 18 expected, 2
// received.
TEST(Status, RomAndStubFormsOkAndFailing) {
    struct Case {
        const char* name;
        esp::StatusForm form;
        std::uint8_t op;
        Bytes data;
        std::size_t expected;
        std::string error;  // empty: success
        Bytes result;
    };
    const Bytes digest(16, 0xAB);
    // The digest arrives in two shapes: 16 raw bytes plus 2 status bytes from the stub, 32
    // characters plus 4 status bytes from the ROM.
    Bytes stub_md5 = digest;
    stub_md5.insert(stub_md5.end(), {0, 0});
    Bytes rom_md5(32, 'a');
    rom_md5.insert(rom_md5.end(), {0, 0, 0, 0});
    const Case cases[] = {
        {"rom ok", esp::StatusForm::Rom, proto::FLASH_BEGIN, {0, 0, 0, 0}, 0, "", {}},
        {"rom checksum",
         esp::StatusForm::Rom,
         proto::MEM_DATA,
         {1, 7, 0, 0},
         0,
         "MEM_DATA failed: checksum error (status 01 07)",
         {}},
        {"stub ok", esp::StatusForm::Stub, proto::ERASE_REGION, {0, 0}, 0, "", {}},
        {"stub deferred inflate error",
         esp::StatusForm::Stub,
         proto::FLASH_DEFL_END,
         {0xC7, 0},
         0,
         "FLASH_DEFL_END failed: inflate error (status C7 00)",
         {}},
        {"stub md5", esp::StatusForm::Stub, proto::SPI_FLASH_MD5, stub_md5, 16, "", digest},
        {"rom md5", esp::StatusForm::Rom, proto::SPI_FLASH_MD5, rom_md5, 32, "", Bytes(32, 'a')},
        {"rom md5 failing without data",
         esp::StatusForm::Rom,
         proto::SPI_FLASH_MD5,
         {1, 0x64, 0, 0},
         32,
         "SPI_FLASH_MD5 failed: invalid parameter (status 01 64)",
         {}},
        {"too short and no error",
         esp::StatusForm::Stub,
         proto::SPI_FLASH_MD5,
         {0, 0},
         16,
         "SPI_FLASH_MD5 failed: only got 2 bytes of response, expected 18",
         {}},
    };
    for (const auto& c : cases) {
        proto::Response r{c.op, 0x1234, c.data};
        if (c.error.empty()) {
            EXPECT_EQ(esp::check_status(r, c.form, c.expected).data, c.result) << c.name;
        } else {
            try {
                esp::check_status(r, c.form, c.expected);
                // Without this line a call that wrongly returns would pass the test unnoticed.
                ADD_FAILURE() << c.name << ": no failure";
            } catch (const esp::FlasherError& e) {
                EXPECT_EQ(e.what(), c.error) << c.name;
            }
        }
    }
}

}  // namespace
