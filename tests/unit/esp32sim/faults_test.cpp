// Fault rules: parsing, and what each kind does to the module.
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>

#include "module_harness.h"

namespace esp32sim::testing {
namespace {

Bytes w(std::initializer_list<std::uint32_t> ws) {
    return ModuleHarness::words(ws);
}

// Goes through parse_fault, so a mistyped rule throws and fails its test instead of leaving the
// module without a fault.
std::vector<FaultRule> rules(std::initializer_list<const char*> texts) {
    std::vector<FaultRule> out;
    for (auto t : texts) {
        out.push_back(parse_fault(t));
    }
    return out;
}

TEST(FaultRules, ParseGoodAndRejectBad) {
    auto r = parse_fault("error:FLASH_DEFL_DATA:2:C1");
    EXPECT_EQ(r.kind, FaultKind::Error);
    EXPECT_EQ(r.op, proto::FLASH_DEFL_DATA);
    EXPECT_EQ(r.nth, 2u);
    // The argument's base depends on the kind: an error code is read as hex, so C1 gives 0xC1,
    // while the stall below takes decimal milliseconds.
    EXPECT_EQ(r.arg, 0xC1u);
    EXPECT_EQ(parse_fault("stall:0x0A:1:250").arg, 250u);
    // A star leaves op empty, which makes the rule count every command.
    EXPECT_FALSE(parse_fault("drop:*:3").op.has_value());
    // This kind names no command; its number is a count of bytes, kept in nth.
    EXPECT_EQ(parse_fault("disconnect-after:100").nth, 100u);
    EXPECT_EQ(parse_fault("garble-tail:MEM_END:1").kind, FaultKind::GarbleTail);
    EXPECT_EQ(parse_fault("power-loss:FLASH_DEFL_DATA:3").kind, FaultKind::PowerLoss);
    // has_arg tells a cut without a given byte from a cut at byte 0.
    EXPECT_FALSE(parse_fault("power-loss:FLASH_DEFL_DATA:3").has_arg);
    EXPECT_EQ(parse_fault("power-loss:FLASH_DEFL_DATA:3:4095").arg, 4095u);
    // The count starts at 1, so 0 is refused. A kind that takes no argument refuses one, and stall
    // cannot do without its delay.
    for (const char* bad :
         {"", "drop", "drop:SYNC", "drop:SYNC:0", "drop:NOPE:1", "stall:SYNC:1", "drop:SYNC:1:5",
          "melt:SYNC:1", "error:SYNC:1:XYZ", "disconnect-after:", "disconnect-after:0",
          "garble-tail:MEM_END:1:3", "power-loss:SYNC:1:x", "power-loss:SYNC:1:5:6"}) {
        EXPECT_THROW(parse_fault(bad), std::invalid_argument) << bad;
    }
}

TEST(FaultRules, CountPerCommandAndFireOnce) {
    // Each rule keeps its own count: the first sees only READ_REG, the second every command, so
    // the fourth command fires the second rule although it is just the second SYNC.
    FaultPlan plan(rules({"drop:READ_REG:2", "error:*:4"}));
    EXPECT_FALSE(plan.on_command(proto::READ_REG).drop);          // READ_REG #1, command #1
    EXPECT_FALSE(plan.on_command(proto::SYNC).drop);              // command #2
    EXPECT_TRUE(plan.on_command(proto::READ_REG).drop);           // READ_REG #2
    EXPECT_TRUE(plan.on_command(proto::SYNC).error.has_value());  // command #4
    // The third READ_REG and the sixth command overall: both rules are spent and stay quiet.
    EXPECT_FALSE(plan.on_command(proto::READ_REG).drop);
    EXPECT_FALSE(plan.on_command(proto::SYNC).error.has_value());
}

TEST(Faults, DropLosesOnlyTheNthResponse) {
    ModuleHarness h(rules({"drop:SYNC:1"}));
    h.send(proto::SYNC, proto::sync_payload());
    EXPECT_TRUE(h.take_responses().empty());
    h.send(proto::SYNC, proto::sync_payload());
    // One SYNC is answered eight times. The drop above took the whole set, since a rule counts
    // commands and not single responses.
    EXPECT_EQ(h.take_responses().size(), 8u);
}

TEST(Faults, ErrorAnswersWithAFailingStatusAndSkipsTheWork) {
    ModuleHarness h(rules({"error:ERASE_REGION:1", "error:READ_REG:1:05"}));
    // Runs before start_stub, so the ROM answers and failure gets false; after start_stub it gets
    // true. The rule's own code 05 comes back here, while the ERASE_REGION rule names none and
    // yields STUB_FAILED_SPI_OP.
    EXPECT_EQ(ModuleHarness::failure(h.command(proto::READ_REG, w({proto::CHIP_DETECT_MAGIC_REG})),
                                     false),
              0x05);
    h.start_stub();
    // A programmed byte makes the erase visible: it stays 0x00 if the work was skipped and reads
    // 0xFF once the sector is erased.
    h.flash.program(0, Bytes{0x00});
    EXPECT_EQ(ModuleHarness::failure(h.command(proto::ERASE_REGION, w({0, 0x1000})), true),
              proto::STUB_FAILED_SPI_OP);
    EXPECT_EQ(h.flash.read(0, 1)[0], 0x00);  // not erased
    EXPECT_EQ(ModuleHarness::failure(h.command(proto::ERASE_REGION, w({0, 0x1000})), true), 0);
    EXPECT_EQ(h.flash.read(0, 1)[0], 0xFF);
}

TEST(Faults, CorruptFlashMakesTheWrittenDataDiffer) {
    ModuleHarness h(rules({"corrupt-flash:FLASH_DATA:1"}));
    h.start_stub();
    Bytes data(0x4000, 0x5A);
    h.command(proto::FLASH_BEGIN, w({0x4000, 1, 0x4000, 0}));
    h.data_command(proto::FLASH_DATA, data, 0);
    h.take_responses();
    // FLASH_END reports success, so the corruption is silent: only reading back or a digest can
    // reveal it.
    EXPECT_EQ(ModuleHarness::failure(h.command(proto::FLASH_END, w({1})), true), 0);
    auto on_flash = h.flash.read(0, 0x4000);
    // The first difference sits at half of the 0x4000 bytes. The count below then proves it is the
    // only one, with 0x3FFF bytes still 0x5A.
    EXPECT_EQ(std::mismatch(data.begin(), data.end(), on_flash.begin()).first - data.begin(),
              0x2000);  // exactly one byte, mid-block, differs
    EXPECT_EQ(std::count(on_flash.begin(), on_flash.end(), 0x5A), 0x4000 - 1);
}

TEST(Faults, CorruptReplyChangesTheAnswer) {
    ModuleHarness h(rules({"corrupt-reply:READ_REG:2"}));
    auto read = [&] { return h.command(proto::READ_REG, w({proto::CHIP_DETECT_MAGIC_REG})).value; };
    EXPECT_EQ(read(), proto::ESP32_MAGIC);
    EXPECT_NE(read(), proto::ESP32_MAGIC);
    EXPECT_EQ(read(), proto::ESP32_MAGIC);
}

TEST(Faults, CorruptReplyOfAFlashReadSpoilsTheDataNotTheStatus) {
    ModuleHarness h(rules({"corrupt-reply:READ_FLASH:1"}));
    h.start_stub();
    // The words are offset, length, block size and the number of blocks allowed in flight. With
    // 0x100 bytes in blocks of up to 0x1000 there is one data frame, so two frames arrive: the
    // reply and the data.
    h.send(proto::READ_FLASH, w({0, 0x100, 0x1000, 1}));
    auto frames = h.take_frames();
    ASSERT_EQ(frames.size(), 2u);
    auto reply = proto::parse_response(frames[0]);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->value, 0u);
    EXPECT_EQ(reply->data, (Bytes{0, 0}));
    // The flash is blank, so without the fault this frame would be 0x100 bytes of 0xFF.
    EXPECT_NE(frames[1], Bytes(0x100, 0xFF));
    // The host acknowledges by sending the total of bytes received so far. The digest comes only
    // after this, which is why the first take_frames held just two frames.
    h.module.receive(esp::slip_encode(w({0x100})));
    auto digest = h.take_frames();
    ASSERT_EQ(digest.size(), 1u);
    // The digest is of the flash itself, so the host finds it does not match what it got.
    Bytes blank(0x100, 0xFF);
    Bytes expected(16);
    unsigned int len = 0;
    EVP_Digest(blank.data(), blank.size(), expected.data(), &len, EVP_md5(), nullptr);
    EXPECT_EQ(digest[0], expected);
}

TEST(Faults, StallDelaysTheAnswer) {
    ModuleHarness h(rules({"stall:READ_REG:1:120"}));
    auto start = std::chrono::steady_clock::now();
    h.command(proto::READ_REG, w({0}));
    // Only a lower bound: a loaded machine may take longer, but the answer must never come before
    // the 120 ms have passed.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(120));
}

TEST(Faults, DisconnectAtACommandAndAfterBytes) {
    {
        ModuleHarness h(rules({"disconnect:READ_REG:2"}));
        h.command(proto::READ_REG, w({0}));
        // send leaves whatever comes back to take_responses, so that the missing answer can be
        // checked.
        h.send(proto::READ_REG, w({0}));
        EXPECT_TRUE(h.take_responses().empty());
        EXPECT_EQ(h.link.disconnects, 1);
    }
    {
        ModuleHarness h(rules({"disconnect-after:20"}));
        // Eight bytes of header, four of address and an END byte at each side make 14, as nothing
        // in it needs escaping. The first frame therefore stays below the limit of 20, and the
        // limit falls on the sixth byte of the second.
        Bytes frame = esp::slip_encode(proto::command_packet(proto::READ_REG, w({0})));  // 14
        h.module.receive(frame);
        EXPECT_EQ(h.take_responses().size(), 1u);
        EXPECT_EQ(h.link.disconnects, 0);
        h.module.receive(frame);  // byte 20 is inside this frame: it never completes
        EXPECT_TRUE(h.take_responses().empty());
        EXPECT_EQ(h.link.disconnects, 1);
        h.module.receive(frame);  // a fresh connection works again
        EXPECT_EQ(h.take_responses().size(), 1u);
    }
}

TEST(Faults, GarbleTailReplacesTheEndOfTheReplyFrameClosingByteIncluded) {
    ModuleHarness h(rules({"garble-tail:READ_REG:2"}));
    const Bytes request =
        esp::slip_encode(proto::command_packet(proto::READ_REG, w({proto::ESP32_MAGIC})));
    h.module.receive(request);
    // The first reply is the reference: the rule fires on the second READ_REG, and the same
    // request would otherwise give the same bytes.
    const Bytes clean = h.link.sent;
    h.link.sent.clear();
    h.module.receive(request);
    const Bytes garbled = h.link.sent;
    // The tail is replaced and not cut off, so the length stays equal; the comparisons by index
    // below rely on it.
    ASSERT_EQ(garbled.size(), clean.size());
    EXPECT_TRUE(std::equal(clean.begin(), clean.end() - 3, garbled.begin()));
    EXPECT_EQ(clean.back(), esp::SLIP_END);
    for (std::size_t i = garbled.size() - 3; i < garbled.size(); ++i) {
        EXPECT_NE(garbled[i], clean[i]);
        // No END may appear among the new bytes, or the host would see a closed frame with bad
        // contents instead of one that never ends.
        EXPECT_NE(garbled[i], esp::SLIP_END);
    }
}

TEST(Faults, WriteErrorIsImmediateFromTheRomAndDeferredFromTheStub) {
    {
        ModuleHarness h(rules({"write-error:FLASH_DATA:1"}));
        // The ROM path attaches the flash before FLASH_BEGIN and sends blocks of 0x400 bytes; the
        // stub path below needs no attach and uses 0x4000.
        h.command(proto::SPI_ATTACH, w({0, 0}));
        h.command(proto::FLASH_BEGIN, w({0x400, 1, 0x400, 0}));
        h.data_command(proto::FLASH_DATA, Bytes(0x400, 0), 0);
        // The ROM writes before it answers, so the reply to the data block itself carries the
        // error.
        EXPECT_EQ(ModuleHarness::failure(h.take_responses().at(0), false),
                  proto::ROM_FLASH_WRITE_ERROR);
    }
    ModuleHarness h(rules({"write-error:FLASH_DATA:1"}));
    h.start_stub();
    h.command(proto::FLASH_BEGIN, w({0x4000, 1, 0x4000, 0}));
    h.data_command(proto::FLASH_DATA, Bytes(0x4000, 0), 0);
    EXPECT_EQ(ModuleHarness::failure(h.take_responses().at(0), true), 0);  // received fine
    // The stub acknowledges a block on receipt and writes it afterwards, so the failure shows up
    // in the answer to the next command, here FLASH_END.
    EXPECT_EQ(ModuleHarness::failure(h.command(proto::FLASH_END, w({1})), true),
              proto::STUB_FAILED_SPI_OP);
    EXPECT_TRUE(h.flash.is_blank(0, 0x4000));
}

TEST(Faults, PowerLossCutsTheFirstFlashOperationAtItsByteAndTurnsTheChipOff) {
    {
        // The second block's first sector erase is cut a quarter in: bits of the old bytes
        // set all over that sector, the first block programmed, the rest old.
        ModuleHarness h(rules({"power-loss:FLASH_DATA:2:1024"}));
        h.start_stub();
        // Zeros everywhere force an erase before each program, and any bit the cut erase sets can
        // be told from the old contents.
        h.flash.program(0, Bytes(0x8000, 0x00));
        h.command(proto::FLASH_BEGIN, w({0x8000, 2, 0x4000, 0}));
        h.data_command(proto::FLASH_DATA, Bytes(0x4000, 0x5A), 0);
        // Takes the answer to the first block, so that the check after the second sees only what
        // came after the cut.
        EXPECT_EQ(h.take_responses().size(), 1u);
        h.data_command(proto::FLASH_DATA, Bytes(0x4000, 0x5A), 1);
        EXPECT_TRUE(h.take_responses().empty()) << "answered after the power cut";
        EXPECT_EQ(h.link.disconnects, 1);
        auto first = h.flash.read(0, 0x4000);
        EXPECT_TRUE(std::all_of(first.begin(), first.end(), [](auto b) { return b == 0x5A; }));
        // The cut sector is 0x4000 to 0x4FFF, and 1024 is a quarter of its 4096 bytes. Both ends
        // of it must show some set bits without being fully erased, as an erase acts on the whole
        // sector at once and not from front to back.
        auto cut = h.flash.read(0x4000, 0x1000);
        for (auto part : {cut.first(0x100), cut.last(0x100)}) {
            EXPECT_TRUE(std::any_of(part.begin(), part.end(), [](auto b) { return b != 0x00; }));
            EXPECT_FALSE(std::all_of(part.begin(), part.end(), [](auto b) { return b == 0xFF; }));
        }
        auto rest = h.flash.read(0x5000, 0x3000);
        EXPECT_TRUE(std::all_of(rest.begin(), rest.end(), [](auto b) { return b == 0x00; }));

        // Off: deaf until a reset powers it again.
        h.send(proto::READ_REG, w({0x3FF5A004}));
        EXPECT_TRUE(h.take_frames().empty());
        h.module.boot(true);
        EXPECT_NE(h.take_text().find("waiting for download"), std::string::npos);
    }
    {
        // On blank flash the first operation is the program: cut at byte 0x2080, the bytes
        // before it land, the rest of that page gets some of its bits, nothing after it.
        ModuleHarness h(rules({"power-loss:FLASH_DATA:1:8320"}));
        h.start_stub();
        h.command(proto::FLASH_BEGIN, w({0x4000, 1, 0x4000, 0}));
        h.data_command(proto::FLASH_DATA, Bytes(0x4000, 0x5A), 0);
        EXPECT_TRUE(h.take_responses().empty());
        auto programmed = h.flash.read(0, 0x2080);
        EXPECT_TRUE(
            std::all_of(programmed.begin(), programmed.end(), [](auto b) { return b == 0x5A; }));
        auto partly = h.flash.read(0x2080, 0x80);
        // Programming only clears bits, so each 1-bit of 0x5A must survive however far the page
        // got.
        EXPECT_TRUE(
            std::all_of(partly.begin(), partly.end(), [](auto b) { return (b & 0x5A) == 0x5A; }));
        // At least one byte must be caught between erased and done, or the page could be wholly
        // blank or wholly programmed.
        EXPECT_TRUE(std::any_of(partly.begin(), partly.end(),
                                [](auto b) { return b != 0x5A && b != 0xFF; }));
        EXPECT_TRUE(h.flash.is_blank(0x2100, 0x1F00));
    }
}

}  // namespace
}  // namespace esp32sim::testing
