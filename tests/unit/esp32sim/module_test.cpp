// The module's protocol behaviour, driven without a pseudo-terminal.
#include <openssl/evp.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>

#include "module_harness.h"

namespace esp32sim::testing {
namespace {

// Plays the flashing client against the module and compares replies, flash contents, state and log
// with what the ROM loader or the stub should give. ROM tests use the harness as constructed; stub
// tests call start_stub() first, since the two differ in status length, digest format and error
// codes. The strict tests cover oversized frames, wrong block counts and surplus data, where an
// error may arrive one command late or no reply may come at all. Time-dependent cases move the
// harness clock by hand, so nothing sleeps.
Bytes compress(const Bytes& data) {
    // Holds the buffer's capacity on the way in and the compressed length on the way out, hence
    // the resize afterwards.
    uLongf len = compressBound(static_cast<uLong>(data.size()));
    Bytes out(len);
    EXPECT_EQ(compress2(out.data(), &len, data.data(), static_cast<uLong>(data.size()), 9), Z_OK);
    out.resize(len);
    return out;
}

// EVP_Digest is given no buffer size, so the vector must already have the 16 bytes of an MD5
// digest.
Bytes md5(std::span<const std::uint8_t> data) {
    Bytes d(16);
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), d.data(), &len, EVP_md5(), nullptr);
    return d;
}

// Repeatable pseudo-random bytes from a generator that wraps at 32 bits. From seed 1 the state
// becomes 1103527590; its upper half, 16838, leaves 3 when divided by 7, so the first byte is the
// top one, 0x41. A remainder of 0 gives 0xFF, the value of erased flash, so the data also holds
// bytes that need no programming.
Bytes pattern(std::size_t n, std::uint32_t seed = 1) {
    Bytes b(n);
    for (auto& x : b) {
        seed = seed * 1103515245 + 12345;
        x = static_cast<std::uint8_t>((seed >> 16) % 7 == 0 ? 0xFF : seed >> 24);
    }
    return b;
}

Bytes w(std::initializer_list<std::uint32_t> ws) {
    return ModuleHarness::words(ws);
}

TEST(Rom, SyncIsAnsweredEightTimesWithTheRomValueAndFourStatusBytes) {
    ModuleHarness h;
    // Uses send() because command() would report eight replies as a failure.
    h.send(proto::SYNC, proto::sync_payload());
    auto r = h.take_responses();
    ASSERT_EQ(r.size(), 8u);
    for (const auto& x : r) {
        EXPECT_EQ(x.op, proto::SYNC);
        EXPECT_EQ(x.value, proto::ROM_SYNC_VALUE);
        EXPECT_EQ(x.data, (Bytes{0, 0, 0, 0}));
    }
}

TEST(Rom, UnsupportedCommandAnswersInvalidMessageUnderAnotherOpcode) {
    ModuleHarness h;
    for (std::uint8_t op : {proto::GET_SECURITY_INFO, proto::ERASE_FLASH, proto::READ_FLASH}) {
        h.send(op, {});
        auto r = h.take_responses();
        ASSERT_EQ(r.size(), 8u);
        // A client that matches replies by opcode finds none for its command, although eight
        // arrive.
        EXPECT_NE(r[0].op, op);
        EXPECT_EQ(r[0].data, (Bytes{1, 0x05, 0, 0}));
    }
}

// The harness chip has 4 MiB, so the refusal at 0x200000 comes from the size the ROM was told, not
// from the chip. That address is exactly 2 MiB, the first one outside the default.
TEST(Rom, FlashNeedsAttachAndStaysWithinTheSetSize) {
    ModuleHarness h;
    auto md5_of = [&](std::uint32_t at) {
        return ModuleHarness::failure(h.command(proto::SPI_FLASH_MD5, w({at, 0x1000, 0, 0})),
                                      false);
    };
    EXPECT_EQ(md5_of(0), proto::ROM_INVALID_PARAMETER);  // not attached
    h.command(proto::SPI_ATTACH, w({0, 0}));
    EXPECT_EQ(md5_of(0), 0);
    EXPECT_EQ(md5_of(0x200000), proto::ROM_INVALID_PARAMETER);  // beyond the default 2 MB
    h.command(proto::SPI_SET_PARAMS, w({0, 4u << 20, 0x10000, 0x1000, 0x100, 0xFFFF}));
    EXPECT_EQ(md5_of(0x200000), 0);
}

TEST(Rom, WritesBeforeReplyingAndAnswersMd5InAsciiHex) {
    ModuleHarness h;
    // Programming cannot turn these zeros back into ones, so the comparison below holds only if
    // the sector was erased before the data was written.
    h.flash.program(0x3000, Bytes(16, 0x00));  // stale data in the first sector
    h.command(proto::SPI_ATTACH, w({0, 0}));
    Bytes data = pattern(0x400);
    ASSERT_EQ(
        ModuleHarness::failure(h.command(proto::FLASH_BEGIN, w({0x400, 1, 0x400, 0x3000})), false),
        0);
    h.data_command(proto::FLASH_DATA, data, 0);
    ASSERT_EQ(ModuleHarness::failure(h.take_responses().at(0), false), 0);
    // Read straight after the data reply, with no FLASH_END, so the block must already be in flash
    // when the reply goes out.
    auto on_flash = h.flash.read(0x3000, 0x400);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), on_flash.begin()));
    auto r = h.command(proto::SPI_FLASH_MD5, w({0x3000, 0x400, 0, 0}));
    // 32 hexadecimal characters and the ROM's four status bytes.
    ASSERT_EQ(r.data.size(), 36u);
    Bytes digest = md5(data);
    std::string hex;
    for (auto b : digest) {
        // Two digits and the terminating zero that snprintf writes.
        char buf[3];
        std::snprintf(buf, sizeof buf, "%02x", b);
        hex += buf;
    }
    EXPECT_EQ(std::string(r.data.begin(), r.data.begin() + 32), hex);
}

TEST(Stub, CorrectUploadRunsTheStubWhichAnswersLikeAStub) {
    ModuleHarness h;
    h.start_stub();
    h.send(proto::SYNC, proto::sync_payload());
    auto r = h.take_responses();
    ASSERT_EQ(r.size(), 8u);
    // Zero here, where the ROM gives ROM_SYNC_VALUE, lets a client tell which of the two is
    // answering.
    EXPECT_EQ(r[0].value, 0u);
    EXPECT_EQ(r[0].data, (Bytes{0, 0}));
    // This opcode has its own failure code, 0xFF, different from the one for the unknown opcode
    // 0x42.
    EXPECT_EQ(ModuleHarness::failure(h.command(proto::GET_SECURITY_INFO, {}), true), 0xFF);
    EXPECT_EQ(ModuleHarness::failure(h.command(0x42, {}), true), proto::STUB_INVALID_COMMAND);
}

TEST(Stub, WrongImageIsRefusedAndTheRomStaysInCharge) {
    const auto& stub = esp::esp32_stub();
    Bytes altered = stub.text;
    // One flipped bit. The upload computes its checksums from the altered bytes, so each block's
    // checksum matches and the refusal has to come from the image itself.
    altered[100] ^= 0x40;
    struct Case {
        const char* what;
        Bytes text;
        std::uint32_t entry;
        bool bad_checksum;
    } cases[] = {
        {"bad MEM_DATA checksum", stub.text, stub.entry, true},
        {"altered text", altered, stub.entry, false},
        {"wrong entry", stub.text, stub.entry + 4, false},
    };
    for (const auto& c : cases) {
        // A fresh module for each case, so that no blocks from an earlier upload remain in its
        // memory.
        ModuleHarness h;
        auto frames = h.upload_stub(c.text, stub.data, c.entry, c.bad_checksum);
        ASSERT_EQ(frames.size(), 1u) << c.what;  // the MEM_END reply, and no OHAI
        auto r = proto::parse_response(frames[0]);
        ASSERT_TRUE(r) << c.what;
        // The ROM's status byte comes first because this reply carries no other data.
        EXPECT_EQ(r->data[0], 1) << c.what;
        EXPECT_EQ(h.module.state(), ModuleState::Rom) << c.what;
    }
}

TEST(Stub, CompressedWriteAcrossChunksAtAnUnalignedOffset) {
    ModuleHarness h;
    h.start_stub();
    // Old contents around the target: the sectors the write touches are erased whole.
    h.flash.program(0x10000, Bytes(0x4000, 0x11));
    // The write covers 0x10800 to 0x120FF and so touches three sectors, 0x10000 to 0x12FFF. The
    // old contents reach to 0x13FFF, one sector further, to show where erasing stops.
    const std::uint32_t offset = 0x10800;
    Bytes data = pattern(0x1900);
    Bytes z = compress(data);
    const std::uint32_t chunk = 100;  // many small chunks: the zlib stream spans them
    // Rounds up, so a last chunk shorter than 100 bytes is counted too.
    std::uint32_t blocks = static_cast<std::uint32_t>((z.size() + chunk - 1) / chunk);
    ASSERT_EQ(ModuleHarness::failure(
                  h.command(proto::FLASH_DEFL_BEGIN,
                            w({static_cast<std::uint32_t>(data.size()), blocks, chunk, offset})),
                  true),
              0);
    for (std::uint32_t i = 0; i < blocks; ++i) {
        std::span<const std::uint8_t> part(z.data() + i * chunk,
                                           std::min<std::size_t>(chunk, z.size() - i * chunk));
        h.data_command(proto::FLASH_DEFL_DATA, part, i);
        // Each chunk's reply is taken before the next is sent; at(0) throws if there is none.
        ASSERT_EQ(ModuleHarness::failure(h.take_responses().at(0), true), 0);
    }
    EXPECT_EQ(ModuleHarness::failure(h.command(proto::FLASH_DEFL_END, w({1})), true), 0);
    auto on_flash = h.flash.read(offset, static_cast<std::uint32_t>(data.size()));
    EXPECT_TRUE(std::equal(data.begin(), data.end(), on_flash.begin()));
    EXPECT_TRUE(h.flash.is_blank(0x10000, 0x800));  // erased with its sector
    // From the end of the data at 0x12100 to the end of its sector, 0xF00 bytes that were 0x11
    // before.
    EXPECT_TRUE(h.flash.is_blank(offset + 0x1900, 0x13000 - (offset + 0x1900)));
    EXPECT_EQ(h.flash.read(0x13000, 1)[0], 0x11);  // the next sector was not touched
    auto r =
        h.command(proto::SPI_FLASH_MD5, w({offset, static_cast<std::uint32_t>(data.size()), 0, 0}));
    // The stub sends the digest as 16 raw bytes, followed by its two status bytes, where the ROM
    // sends 32 characters.
    EXPECT_EQ(Bytes(r.data.begin(), r.data.begin() + 16), md5(data));
    EXPECT_EQ(r.data.size(), 18u);
}

TEST(Stub, LazyEraseSkipsBlankSectors) {
    ModuleHarness h;
    h.start_stub();
    // The write covers four sectors, 0x20000 to 0x23FFF, and only the second needs an erase.
    h.flash.program(0x21000, Bytes{0x00});  // one dirty sector among blank ones
    Bytes data = pattern(0x4000);
    h.command(proto::FLASH_BEGIN, w({0x4000, 1, 0x4000, 0x20000}));
    h.data_command(proto::FLASH_DATA, data, 0);
    h.take_responses();
    EXPECT_EQ(ModuleHarness::failure(h.command(proto::FLASH_END, w({1})), true), 0);
    // The counters belong to this test's own flash, and uploading the stub goes to memory, so the
    // single erase is the one for the dirty sector.
    EXPECT_EQ(h.flash.stats().sector_erases, 1u);
    EXPECT_EQ(h.flash.stats().block_erases, 0u);
    auto on_flash = h.flash.read(0x20000, 0x4000);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), on_flash.begin()));
}

TEST(Stub, WriteProtocolErrors) {
    ModuleHarness h;
    h.start_stub();
    Bytes block = pattern(0x4000);
    // The checks share one stub session and their order matters: the first two need a stub with no
    // write begun, the later ones an open write.
    auto status = [&](std::uint8_t op, const Bytes& payload, std::uint32_t chk = 0) {
        return ModuleHarness::failure(h.command(op, payload, chk), true);
    };
    EXPECT_EQ(status(proto::FLASH_DATA, proto::data_payload(block, 0), proto::checksum(block)),
              proto::STUB_NOT_IN_FLASH_MODE);
    EXPECT_EQ(status(proto::FLASH_END, w({1})), proto::STUB_NOT_IN_FLASH_MODE);
    // The sum is 0x400000, the first address after a 4 MiB chip.
    EXPECT_EQ(status(proto::FLASH_BEGIN, w({0x1000, 1, 0x4000, 0x3FF000 + 0x1000})),
              proto::STUB_FAILED_SPI_OP);  // past the end of the chip
    ASSERT_EQ(status(proto::FLASH_BEGIN, w({0x8000, 2, 0x4000, 0})), 0);
    EXPECT_EQ(
        status(proto::FLASH_DATA, proto::data_payload(block, 0), proto::checksum(block) ^ 0x5A),
        proto::STUB_BAD_DATA_CHECKSUM);
    // The same block with the same sequence number is accepted after the checksum error, so a
    // refused block neither ends the write nor counts towards it.
    EXPECT_EQ(status(proto::FLASH_DATA, proto::data_payload(block, 0), proto::checksum(block)), 0);
    // END before all announced bytes: "bad data length" (the older stub's C8 is gone).
    EXPECT_EQ(status(proto::FLASH_END, w({1})), proto::STUB_BAD_DATA_LEN);
    // The start address 0x800 is not a multiple of the 0x1000-byte sector.
    EXPECT_EQ(status(proto::ERASE_REGION, w({0x800, 0x1000})), proto::STUB_BAD_DATA_LEN);
}

TEST(Stub, ReadFlashKeepsOnePacketInFlightWhateverIsAsked) {
    // Five packets; a packet goes only once every byte sent so far is acknowledged, whatever
    // the request's fourth word says. The digest follows the acknowledgement of the last byte.
    for (std::uint32_t asked : {0u, 1u, 64u, 1024u, 0x40000u}) {
        SCOPED_TRACE("in flight asked: " + std::to_string(asked));
        ModuleHarness h;
        h.start_stub();
        Bytes data = pattern(0x4800);
        h.flash.program(0x1000, data);
        // Sent without command(), since a data packet follows the reply and take_responses() is
        // not meant for raw data.
        h.send(proto::READ_FLASH, w({0x1000, 0x4800, 0x1000, asked}));
        auto frames = h.take_frames();
        ASSERT_EQ(frames.size(), 2u);  // the reply and one packet
        EXPECT_EQ(ModuleHarness::failure(*proto::parse_response(frames[0]), true), 0);
        Bytes got = frames[1];
        // Acknowledgements are running byte totals, framed in SLIP but without a command header.
        h.module.receive(esp::slip_encode(w({0x800})));  // half a packet: nothing more
        EXPECT_TRUE(h.take_frames().empty());
        // Runs for 0x1000, 0x2000, 0x3000 and 0x4000, each releasing one packet. The last of them
        // carries the remaining 0x800 bytes.
        for (std::uint32_t acked = 0x1000; acked < 0x4800; acked += 0x1000) {
            h.module.receive(esp::slip_encode(w({acked})));
            auto next = h.take_frames();
            ASSERT_EQ(next.size(), 1u) << "after the acknowledgement of " << acked;
            got.insert(got.end(), next[0].begin(), next[0].end());
        }
        ASSERT_EQ(got, data);
        // The total of all bytes; it releases the digest instead of another packet.
        h.module.receive(esp::slip_encode(w({0x4800})));
        auto digest = h.take_frames();
        ASSERT_EQ(digest.size(), 1u);
        EXPECT_EQ(digest[0], md5(data));
    }
}

TEST(Stub, OversizedReadPacketFailsWithTheNextCommand) {
    ModuleHarness h;
    h.start_stub();
    // The request is answered with success and no data, as command() accepts exactly one response.
    // The failure takes the place of the next command's result.
    EXPECT_EQ(ModuleHarness::failure(h.command(proto::READ_FLASH, w({0, 0x2000, 0x2000, 1})), true),
              0);
    EXPECT_EQ(ModuleHarness::failure(h.command(proto::READ_REG, w({proto::ESP32_MAGIC})), true),
              proto::STUB_BAD_DATA_LEN);
}

// Sends a zlib stream in blocks of `block` bytes after FLASH_DEFL_BEGIN(size, blocks, block,
// offset); returns the status of each reply in order (BEGIN first, no END).
std::vector<std::uint8_t> deflate_write(ModuleHarness& h, std::uint32_t offset, std::uint32_t size,
                                        const Bytes& stream, std::uint32_t blocks,
                                        std::uint32_t block = 0x4000) {
    std::vector<std::uint8_t> statuses;
    statuses.push_back(ModuleHarness::failure(
        h.command(proto::FLASH_DEFL_BEGIN, w({size, blocks, block, offset})), true));
    // Driven by the length of the stream, not by the announced count, so a test can announce too
    // many or too few blocks and still send the whole stream.
    for (std::uint32_t i = 0; i * block < stream.size(); ++i) {
        std::span<const std::uint8_t> part(stream.data() + i * block,
                                           std::min<std::size_t>(block, stream.size() - i * block));
        h.data_command(proto::FLASH_DEFL_DATA, part, i);
        auto r = h.take_responses();
        // 0xEE stands for a missing reply and keeps each status at the position of its block.
        statuses.push_back(r.empty() ? 0xEE : ModuleHarness::failure(r[0], true));
    }
    return statuses;
}

TEST(StrictStub, MalformedAndOversizedFrames) {
    ModuleHarness h;
    h.start_stub();
    struct Case {
        const char* what;
        Bytes frame;
        std::uint8_t status;  // 0: no reply at all
    };
    Bytes wrong_length = proto::command_packet(proto::READ_REG, w({proto::ESP32_MAGIC}));
    // The length field now claims eight bytes of payload where four follow.
    wrong_length[2] = 8;
    // The opcode is unknown on purpose: an error reply shows that the frame was taken in, while
    // silence shows that it was dropped for its size. The limit lies between payloads of 0x40FF
    // and 0x4100 bytes.
    Bytes largest = proto::command_packet(0x42, Bytes(0x4000 + 0xFF, 0));
    Bytes oversized = proto::command_packet(0x42, Bytes(0x4000 + 0xFF + 1, 0));
    const Case cases[] = {
        {"too short", {0x00, proto::READ_REG, 4}, proto::STUB_BAD_DATA_LEN},
        {"length field disagrees", wrong_length, proto::STUB_BAD_DATA_LEN},
        {"response direction", proto::response_packet(proto::READ_REG, 0, Bytes{0, 0}),
         proto::STUB_INVALID_COMMAND},
        {"largest frame the stub takes", largest, proto::STUB_INVALID_COMMAND},
        {"one byte more", oversized, 0},
    };
    // All cases share one stub, so each also shows that the frame before it did not stop the stub
    // from answering.
    for (const Case& c : cases) {
        h.module.receive(esp::slip_encode(c.frame));
        auto r = h.take_responses();
        if (c.status == 0) {
            EXPECT_TRUE(r.empty()) << c.what;
        } else {
            ASSERT_EQ(r.size(), 1u) << c.what;
            EXPECT_EQ(ModuleHarness::failure(r[0], true), c.status) << c.what;
        }
    }
    // A large block size at BEGIN is not refused; its blocks are simply never answered.
    Bytes block = pattern(0x8000);
    // Also shows that the stub still answers after the oversized frame. The 0x8000-byte block that
    // follows is above the same frame limit.
    EXPECT_EQ(
        ModuleHarness::failure(h.command(proto::FLASH_BEGIN, w({0x8000, 1, 0x8000, 0})), true), 0);
    h.data_command(proto::FLASH_DATA, block, 0);
    EXPECT_TRUE(h.take_responses().empty());
}

TEST(StrictStub, EraseAndReadPastTheEndOfTheChip) {
    ModuleHarness h;
    h.start_stub();
    // Two sectors are dirtied at each end of the chip. The erase should clear the last and the
    // first and leave their inner neighbours at 0x1000 and 0x3FE000.
    h.flash.program(0, Bytes(0x2000, 0x00));
    h.flash.program(0x3FE000, Bytes(0x2000, 0x00));
    // The erase is not refused: its address wraps onto the start of the chip.
    EXPECT_EQ(ModuleHarness::failure(h.command(proto::ERASE_REGION, w({0x3FF000, 0x2000})), true),
              0);
    EXPECT_TRUE(h.flash.is_blank(0x3FF000, 0x1000));
    EXPECT_TRUE(h.flash.is_blank(0, 0x1000));
    EXPECT_EQ(h.flash.read(0x1000, 1)[0], 0x00);
    EXPECT_EQ(h.flash.read(0x3FE000, 1)[0], 0x00);
    // A size whose end is past 4 GiB covers the chip once and ends.
    EXPECT_EQ(ModuleHarness::failure(h.command(proto::ERASE_REGION, w({0x1000, 0xFFFFF000})), true),
              0);
    EXPECT_TRUE(h.flash.is_blank(0, 4u << 20));

    // A read past the end: an OK reply, no data, the error with the next command.
    h.send(proto::READ_FLASH, w({0x3FF000, 0x2000, 0x1000, 1}));
    // The range starts at 0x3FF000 and runs 0x1000 bytes past the end of the chip. Raw frames are
    // taken so that a data packet, if sent, would be counted.
    auto frames = h.take_frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(ModuleHarness::failure(*proto::parse_response(frames[0]), true), 0);
    EXPECT_EQ(ModuleHarness::failure(h.command(proto::READ_REG, w({proto::ESP32_MAGIC})), true),
              proto::STUB_BAD_DATA_LEN);
}

TEST(StrictStub, InflatedDataPastTheAnnouncedSize) {
    const Bytes data = pattern(0x1800);
    const Bytes z = compress(data);
    const std::uint32_t blocks = 1;
    {
        // The surplus stays inside the last erased sector: written, and END fails.
        ModuleHarness h;
        h.start_stub();
        // 0x1100 announced bytes erase two sectors, up to 0x12000, and the 0x1800 real bytes end
        // at 0x11800. Both statuses, BEGIN and the block, are still zero.
        EXPECT_EQ(deflate_write(h, 0x10000, 0x1100, z, blocks), (std::vector<std::uint8_t>{0, 0}));
        EXPECT_EQ(ModuleHarness::failure(h.command(proto::FLASH_DEFL_END, w({1})), true),
                  proto::STUB_BAD_DATA_LEN);
        auto on_flash = h.flash.read(0x10000, 0x1800);
        EXPECT_TRUE(std::equal(data.begin(), data.end(), on_flash.begin()));
    }
    {
        // Past the last erased sector the stub never answers again.
        ModuleHarness h;
        h.start_stub();
        // 0x1000 announced bytes erase one sector, up to 0x11000, which the 0x1800 real bytes
        // would cross. The block is still answered with success; the silence starts after it.
        EXPECT_EQ(deflate_write(h, 0x10000, 0x1000, z, blocks), (std::vector<std::uint8_t>{0, 0}));
        h.send(proto::FLASH_DEFL_END, w({1}));
        h.send(proto::SYNC, proto::sync_payload());
        EXPECT_TRUE(h.take_responses().empty());
        // Nothing of the stream was written, not even the part that would have fitted into the
        // erased sector.
        EXPECT_TRUE(h.flash.is_blank(0x10000, 0x2000));
    }
}

TEST(StrictStub, BlockCountIsOnlyAHintThatMoreInputFollows) {
    const Bytes data = pattern(0x6000);
    const Bytes z = compress(data);
    const auto needed = static_cast<std::uint32_t>((z.size() + 0x3FFF) / 0x4000);
    // With a single block, the under-estimate below would announce zero blocks and there would be
    // no later block to cut off.
    ASSERT_GE(needed, 2u);
    // Over-estimated: harmless. Under-estimated: the inflater is told that the input has
    // ended while the stream is still open (reported with the command after that block).
    for (std::uint32_t blocks : {needed, needed + 40, needed - 1}) {
        ModuleHarness h;
        h.start_stub();
        auto statuses = deflate_write(h, 0x20000, 0x6000, z, blocks);
        // An inflate error is reported one command late, so the status of END belongs in the list
        // that is searched.
        statuses.push_back(ModuleHarness::failure(h.command(proto::FLASH_DEFL_END, w({1})), true));
        const bool inflate_error = std::find(statuses.begin(), statuses.end(),
                                             proto::STUB_INFLATE_ERROR) != statuses.end();
        EXPECT_EQ(inflate_error, blocks < needed) << blocks << " blocks announced";
    }
}

TEST(StrictStub, StubsBefore081RefuseABlockThatArrivesAfterAllOutput) {
    // A stream that ends with its 4-byte trailer alone in a block of its own.
    const Bytes data = pattern(0x3000);
    const Bytes z = compress(data);
    // Puts everything but the zlib checksum into the first block. A stream of 1000 bytes gives a
    // block of 996 and (1000 + 995) / 996 = 2 blocks, the second of 4 bytes.
    const auto block = static_cast<std::uint32_t>(z.size() - 4);
    const auto blocks = static_cast<std::uint32_t>((z.size() + block - 1) / block);
    for (bool old_stub : {false, true}) {
        ModuleOptions options;
        options.refuses_block_after_output = old_stub;
        ModuleHarness h({}, {}, 4u << 20, options);
        h.start_stub();
        auto statuses = deflate_write(h, 0, 0x3000, z, blocks, block);
        // No END was sent, so the last status is the reply to the block that holds only the
        // trailer.
        EXPECT_EQ(statuses.back(), old_stub ? proto::STUB_TOO_MUCH_DATA : 0);
    }
}

TEST(StrictStub, DeafForAMomentAfterASpeedChange) {
    ModuleHarness h;
    h.start_stub();
    h.command(proto::CHANGE_BAUDRATE, w({921600, 115200}));
    // The deaf period lasts 10 ms: at 9 ms a command is lost, one more millisecond and it is
    // answered.
    h.now += std::chrono::milliseconds(9);
    h.send(proto::READ_REG, w({proto::CHIP_DETECT_MAGIC_REG}));
    EXPECT_TRUE(h.take_responses().empty()) << "bytes sent during the switch are lost";
    h.now += std::chrono::milliseconds(1);
    // command() accepts exactly one reply, which also shows that the lost command was not kept and
    // answered late.
    EXPECT_EQ(h.command(proto::READ_REG, w({proto::CHIP_DETECT_MAGIC_REG})).value,
              proto::ESP32_MAGIC);
}

TEST(Module, BaudChangeRepliesAtTheOldSpeedThenSwitches) {
    ModuleHarness h;
    struct Probe : CapturingLink {
        Module* m = nullptr;
        std::vector<std::uint32_t> speeds;
        // Notes the module's speed at the moment of sending, before the bytes are stored;
        // afterwards the old speed could no longer be seen.
        void send(std::span<const std::uint8_t> b) override {
            speeds.push_back(m->uart_baud());
            CapturingLink::send(b);
        }
    };
    NorFlash flash(2u << 20);
    Probe link;
    FaultPlan faults;
    CommandLog log;
    Module m(flash, link, faults, log);
    // Must be set before boot(), whose text goes through send() and so uses this pointer.
    link.m = &m;
    m.boot(true);
    // Forgets the sends of the boot text, leaving the reply as the only entry.
    link.speeds.clear();
    m.receive(esp::slip_encode(proto::command_packet(proto::CHANGE_BAUDRATE, w({921600, 0}))));
    ASSERT_EQ(link.speeds.size(), 1u);
    EXPECT_EQ(link.speeds[0], 115200u);
    EXPECT_EQ(m.uart_baud(), 921600u);
    // The divider follows the new speed: 40,000,000 / 921,600 is 43.4, cut to 43.
    EXPECT_EQ(m.registers().read(proto::UART_CLKDIV), 40'000'000u / 921600u);
    m.boot(true);  // a reset brings the ROM's speed back
    EXPECT_EQ(m.uart_baud(), 115200u);
}

TEST(Module, AppStatePrintsTheBootLogAndIgnoresSync) {
    ModuleHarness h;
    h.module.boot(false);
    std::string text = h.take_text();
    EXPECT_NE(text.find("rst:0x1 (POWERON_RESET),boot:0x13 (SPI_FAST_FLASH_BOOT)"),
              std::string::npos);
    // The flash has not been written, so the application header reads as erased bytes, all ones.
    EXPECT_NE(text.find("invalid header: 0xffffffff"), std::string::npos);
    EXPECT_EQ(text.find("waiting for download"), std::string::npos);
    h.send(proto::SYNC, proto::sync_payload());
    // Looks at the raw buffer, so even output that is not a valid response would be noticed.
    EXPECT_TRUE(h.link.sent.empty());
}

TEST(Module, HardResetDropsTheStubAndKeepsTheFlash) {
    ModuleHarness h;
    h.start_stub();
    h.flash.program(0, Bytes{0x12});
    h.module.hold_in_reset();
    h.send(proto::SYNC, proto::sync_payload());
    EXPECT_TRUE(h.link.sent.empty());  // held in reset: deaf
    h.module.boot(true);
    EXPECT_NE(h.take_text().find("waiting for download"), std::string::npos);
    h.send(proto::SYNC, proto::sync_payload());
    // The ROM's value instead of the stub's zero proves that the stub did not survive the reset.
    EXPECT_EQ(h.take_responses().at(0).value, proto::ROM_SYNC_VALUE);
    EXPECT_EQ(h.flash.read(0, 1)[0], 0x12);
}

TEST(Module, LogHasOneLinePerCommandWithItsArguments) {
    auto path = std::filesystem::temp_directory_path() / "esp32sim_module_log_test.txt";
    std::filesystem::remove(path);
    {
        // The inner scope destroys the harness, and its log with it, before the file is read.
        ModuleHarness h({}, path.string());
        h.start_stub();
        h.command(proto::CHANGE_BAUDRATE, w({230400, 115200}));
        // Without this step the erase command would fall into the deaf period and be missing from
        // the log.
        h.now += std::chrono::milliseconds(10);  // the UART is set up again
        h.command(proto::ERASE_REGION, w({0x380000, 0x80000}));
    }
    std::ifstream in(path);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::filesystem::remove(path);
    EXPECT_NE(all.find("MEM_BEGIN 0x00001938 0x00000002 0x00001800 0x400A8000\n"),
              std::string::npos);
    // Matching across the line break also checks that the stub starts directly after MEM_END, with
    // no other entry between.
    EXPECT_NE(all.find("MEM_END 0x00000000 0x400A902C\nSTUB running\n"), std::string::npos);
    EXPECT_NE(all.find("CHANGE_BAUDRATE 230400\nBAUD 230400\n"), std::string::npos);
    EXPECT_NE(all.find("ERASE_REGION 0x00380000 0x00080000\n"), std::string::npos);
}

}  // namespace
}  // namespace esp32sim::testing
