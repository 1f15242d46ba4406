#include "esp/esp32_loader.h"

#include <algorithm>

#include <fmt/format.h>

#include "common/digest.h"
#include "common/encoding.h"
#include "common/format.h"
#include "common/interrupt.h"
#include "esp/chip_info.h"
#include "esp/flash_range.h"
#include "esp/reset.h"
#include "esp/stub_image.h"
#include "esp/sync.h"
#include "esp/timeouts.h"

namespace esp {
namespace {

using namespace std::chrono_literals;
using proto::put_u32;

constexpr int CONNECT_ATTEMPTS = 7;
constexpr int SYNC_TRIES = 5;
constexpr std::size_t MAX_BOOT_LOG = 16 * 1024;

// The words are appended in list order, so the order of the arguments at each call is the layout
// of the payload.
Bytes words(std::initializer_list<std::uint32_t> values) {
    Bytes out;
    for (std::uint32_t v : values) {
        put_u32(out, v);
    }
    return out;
}

}  // namespace

// Gives the digest that erased flash of this length must have, to compare with flash_md5(). One
// sector of 0xFF is hashed repeatedly, so memory use does not grow with the length: 10000 bytes
// are hashed as 4096 + 4096 + 1808. A length of 0 gives the MD5 of empty input.
std::array<std::uint8_t, 16> md5_of_blank(std::uint32_t length) {
    static const Bytes blank(proto::SECTOR_SIZE, 0xFF);
    std::array<std::uint8_t, 16> digest{};
    try {
        updater::Digest md5(updater::DigestAlgorithm::md5);
        for (std::uint32_t done = 0; done < length; done += proto::SECTOR_SIZE) {
            const std::size_t n = std::min<std::size_t>(blank.size(), length - done);
            md5.update(std::span(blank).first(n));
        }
        md5.finish(digest);
    } catch (const updater::DigestError&) {
        throw FlasherError("MD5 computation failed");
    }
    return digest;
}

namespace {

double seconds_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

// The advice when no loader answered on a port whose reset lines could not be driven (a
// pseudo-terminal, a raw TCP port): nothing put the module into its loader, so only a person can,
// or, for the virtual module, its reset signal or its RFC 2217 port with modelled reset lines.
std::string no_reset_lines_hint() {
    return "Hint: this port cannot drive the reset lines (DTR/RTS), so the module was not reset "
           "into its loader: put it there by hand (hold BOOT (IO0) down while you press and "
           "release EN (RESET)), then run the command again; for esp32sim, send it SIGUSR1 "
           "(kill -USR1 PID) before each command, or serve it with --rfc2217 HOST:PORT.";
}

}  // namespace

// Two digits per byte with leading zeros kept, so 0x0a becomes "0a" and a 16-byte digest has 32
// characters.
std::string hex_lower(std::span<const std::uint8_t> bytes) {
    std::string out;
    for (std::uint8_t b : bytes) {
        out += fmt::format("{:02x}", b);
    }
    return out;
}

std::string skipped_line(std::uint32_t from, std::uint32_t to) {
    return fmt::format("Skipped 0x{:x}..0x{:x}: already on the module", from, to);
}

// `to` is exclusive: from 0x1000 to 0x3000 the note carries address 4096 and 8192 bytes. The
// subtraction is unsigned, so `to` must not be below `from`.
updater::Note skipped_note(std::uint32_t from, std::uint32_t to) {
    return {updater::NoteKind::Skipped,
            skipped_line(from, to),
            {{"address", std::int64_t{from}}, {"bytes", std::int64_t{to - from}}}};
}

// Called between exchanges with the module, such as before each SYNC try or flash packet, so that
// the exception leaves a long operation at a known point of the loop.
void stop_if_interrupted() {
    if (updater::interrupt_requested()) {
        throw updater::Interrupted();
    }
}

// Turns a digest failure into FlasherError, as md5_of_blank() does, so callers have one error type
// to handle.
std::array<std::uint8_t, 16> md5_of(std::span<const std::uint8_t> data) {
    try {
        return updater::md5(data);
    } catch (const updater::DigestError&) {
        throw FlasherError("MD5 computation failed");
    }
}

Esp32Loader::Esp32Loader(std::unique_ptr<Connection> connection, updater::Console& console,
                         Personality personality, ConnectMode mode)
    : connection_(std::move(connection)),
      console_(console),
      personality_(personality),
      mode_(mode) {}

Esp32Loader::~Esp32Loader() = default;

// Covers both ways of losing the connection: run_stub() moved it away and left a null pointer, or
// it was closed. Methods that talk to the module get it from here and so fail with a clear
// message.
Connection& Esp32Loader::conn() {
    if (!connection_ || !connection_->is_open()) {
        throw FlasherError("The connection to the module is closed");
    }
    return *connection_;
}

// The one path for ordinary request and reply pairs. Callers that index into the reply data pass
// the length they rely on as `expected`. Exchanges whose reply may be lost without that being an
// error use the connection's send() directly, as run_stub() and change_baud() do.
Reply Esp32Loader::command(std::uint8_t op, std::span<const std::uint8_t> payload, Seconds timeout,
                           std::uint32_t checksum, std::size_t expected) {
    return conn().command(op, payload, form(), timeout, checksum, expected);
}

// Given once per session: run_stub() copies the flag, so the loader it returns does not repeat the
// note.
void Esp32Loader::note_no_modem_lines() {
    if (!modem_note_given_) {
        modem_note_given_ = true;
        println("Note: setting DTR/RTS is not supported on this port, the chip was not reset");
    }
}

void Esp32Loader::connect(std::optional<ConnectMode> mode) {
    Connection& c = conn();
    if (synchronised_ && !mode) {
        // Already in step (the chip was just detected): confirm without resetting it again.
        for (int i = 0; i < SYNC_TRIES; ++i) {
            if (auto r = sync_once(c)) {
                if (r->stub_running) {
                    personality_ = Personality::Stub;
                }
                return;
            }
            c.clock().sleep(50ms);
        }
    }
    const ConnectMode use = mode.value_or(mode_);
    std::string boot_log;
    for (int attempt = 0; attempt < CONNECT_ATTEMPTS; ++attempt) {
        if (use == ConnectMode::DefaultReset) {
            c.flush_input();
            // Alternate short and long boot-strap holds: some boards need the longer one.
            auto hold = attempt % 2 == 0 ? 50ms : 550ms;
            if (!reset_into_bootloader(c.port(), c.clock(), hold)) {
                note_no_modem_lines();
            }
        }
        if (attempt == 0) {
            console_.print("Connecting");
        }
        for (int t = 0; t < SYNC_TRIES; ++t) {
            stop_if_interrupted();
            console_.print(".");
            auto result = sync_once(c);
            boot_log += c.take_noise();
            if (boot_log.size() > MAX_BOOT_LOG) {
                boot_log.erase(0, boot_log.size() - MAX_BOOT_LOG);
            }
            if (result) {
                console_.println("");
                synchronised_ = true;
                if (result->stub_running) {
                    personality_ = Personality::Stub;
                }
                return;
            }
            c.clock().sleep(50ms);
        }
    }
    console_.println("");
    // No reset reached the module when this run was to reset it and the port has no lines.
    const bool not_reset = use == ConnectMode::DefaultReset && modem_note_given_;
    std::string reason;
    if (auto diagnosis = boot_log_diagnosis(boot_log)) {
        reason = *diagnosis;
        if (diagnosis->starts_with("Wrong boot mode")) {
            reason += not_reset ? " " + no_reset_lines_hint()
                                : " Hint: hold the BOOT (IO0) button down while you press and "
                                  "release EN (RESET), then run the command again; if the "
                                  "adapter's DTR/RTS lines should do this, check their wiring.";
        }
    } else if (c.bytes_received() == 0) {
        reason = not_reset ? "No serial data received. Check that this is the module's port "
                             "and that the module is powered. " +
                                 no_reset_lines_hint()
                           : "No serial data received. Hint: check that this is the module's "
                             "port, that the module is powered, and that it is in download "
                             "mode (hold BOOT while resetting it).";
    } else {
        reason =
            "Invalid reply to SYNC: data arrived but no loader answered (check that the chip is "
            "in download mode and the line speed).";
        if (not_reset) {
            reason += " " + no_reset_lines_hint();
        }
    }
    throw FlasherError("Failed to connect to ESP32: " + reason);
}

// The magic register is checked before anything else because the registers read afterwards, and
// the way their bits are interpreted, are those of the ESP32. On another chip they would give
// meaningless results.
void Esp32Loader::identify_chip() {
    const std::uint32_t magic = read_reg(proto::CHIP_DETECT_MAGIC_REG);
    if (magic != proto::ESP32_MAGIC) {
        throw ModuleError(
            fmt::format("Unexpected chip id 0x{:08x} in the magic register 0x{:08x}: this is not "
                        "an ESP32 (0x{:08x}); only the ESP32 is supported",
                        magic, proto::CHIP_DETECT_MAGIC_REG, proto::ESP32_MAGIC));
    }
    println("Detecting chip type... ESP32");
    println("Chip is " + get_chip_description());
    const auto feats = chip::features(read_reg(chip::efuse_word(3)), read_reg(chip::efuse_word(4)),
                                      read_reg(chip::efuse_word(6)));
    std::string joined;
    for (const auto& f : feats) {
        joined += (joined.empty() ? "" : ", ") + f;
    }
    println("Features: " + joined);
    // A clock divider gives a frequency only together with the line speed it produces, so the
    // port's current speed is passed along with the register value.
    println(fmt::format("Crystal is {}MHz",
                        chip::crystal_mhz(read_reg(proto::UART_CLKDIV), conn().port().baud())));
    println("MAC: " + chip::mac_text(read_mac()));
}

// Announces the segment with its size, block count, block size and load address, then sends the
// blocks numbered from 0, each with its own checksum. The count is rounded up, so one byte beyond
// a full block takes another block, and that last block is sent short, without padding. Empty data
// would send the announcement alone.
void Esp32Loader::upload_segment(std::uint32_t address, std::span<const std::uint8_t> data) {
    const std::uint32_t size = static_cast<std::uint32_t>(data.size());
    const std::uint32_t blocks = (size + proto::RAM_BLOCK - 1) / proto::RAM_BLOCK;
    command(proto::MEM_BEGIN, words({size, blocks, proto::RAM_BLOCK, address}), timeouts::DEFAULT);
    for (std::uint32_t seq = 0; seq < blocks; ++seq) {
        auto block = data.subspan(
            seq * proto::RAM_BLOCK,
            std::min<std::size_t>(proto::RAM_BLOCK, data.size() - seq * proto::RAM_BLOCK));
        command(proto::MEM_DATA, proto::data_payload(block, seq), timeouts::DEFAULT,
                proto::checksum(block));
    }
}

// Returns a loader that speaks to the stub and owns the connection. On success this object is left
// without one, so its further commands throw from conn(). If starting the stub fails, the
// exception comes before the move and the connection stays here.
std::unique_ptr<Loader> Esp32Loader::run_stub() {
    if (personality_ == Personality::Stub) {
        println("Stub is already running. No upload is necessary.");
    } else {
        Connection& c = conn();
        const StubImage& stub = esp32_stub();
        println("Uploading stub...");
        upload_segment(stub.text_start, stub.text);
        if (!stub.data.empty()) {
            upload_segment(stub.data_start, stub.data);
        }
        println("Running stub...");
        // Sent without waiting for a reply, because command() would treat a lost or garbled answer
        // as a failure although the stub may have started.
        c.send(proto::MEM_END, words({0, stub.entry}));
        // The ROM's MEM_END reply may come first, be lost, or leave garbled: the stub switches
        // its clock before it sets up the UART again, so the reply's tail (closing 0xC0
        // included) can turn into junk. The reader resynchronises on every 0xC0, and OHAI is
        // taken however it is preceded.
        const auto deadline =
            c.clock().now() +
            std::chrono::duration_cast<Clock::time_point::duration>(timeouts::STUB_GREETING);
        for (;;) {
            auto now = c.clock().now();
            // The remaining time is worked out anew for each frame, so a stream of junk frames
            // cannot push the wait past the deadline. Once the deadline has passed, the result is
            // the same as for a read that timed out.
            auto frame = now < deadline ? c.read_frame(deadline - now) : std::nullopt;
            if (!frame) {
                throw FlasherError(fmt::format(
                    "Failed to start stub flasher: timed out waiting for its OHAI greeting after "
                    "{:.1f} s",
                    timeouts::STUB_GREETING.count()));
            }
            if (*frame == Bytes{'O', 'H', 'A', 'I'}) {
                break;
            }
            // A refusal is reported at once; a frame that is not exactly a reply is junk.
            auto response = proto::parse_response(*frame);
            // The exact length matters: junk that merely begins like a MEM_END reply must not be
            // taken for a refusal. A reply that reports success does not end the loop; only the
            // greeting does.
            if (response && response->op == proto::MEM_END &&
                frame->size() == proto::HEADER_LEN + response->data.size()) {
                check_status(*response, StatusForm::Rom, 0);
            }
        }
        println("Stub running...");
    }
    auto stub =
        std::make_unique<Esp32Loader>(std::move(connection_), console_, Personality::Stub, mode_);
    // What is known about the session goes with the connection: connect() on the new loader can
    // take its short path, and the flash size is not asked for again. flash_attached_ is not
    // carried over because it is consulted only for the ROM.
    stub->synchronised_ = true;
    stub->modem_note_given_ = modem_note_given_;
    stub->flash_size_ = flash_size_;
    return stub;
}

// The result is the reply's value word, not its data, so no data length is passed.
std::uint32_t Esp32Loader::read_reg(std::uint32_t address) {
    return command(proto::READ_REG, words({address}), timeouts::DEFAULT).value;
}

// The mask of all ones makes the write replace the whole register, so a caller who wants to keep
// some bits must read them first.
void Esp32Loader::write_reg(std::uint32_t address, std::uint32_t value) {
    command(proto::WRITE_REG, words({address, value, 0xFFFFFFFF, 0}), timeouts::DEFAULT);
}

void Esp32Loader::switch_speed(std::uint32_t baud) {
    Connection& c = conn();
    Bytes payload;
    if (personality_ == Personality::Rom) {
        // The ROM times its UART from an estimate of its internal oscillator.
        const std::uint32_t word =
            chip::rom_baud_word(baud, read_reg(proto::RTC_CALI), read_reg(chip::efuse_word(4)));
        payload = words({word, 0});
    } else {
        payload = words({baud, c.port().baud()});
    }
    println(fmt::format("Changing baud rate to {}", baud));
    // The reply still comes at the old speed; only then does the host port follow.
    const auto asked = c.clock().now();
    command(proto::CHANGE_BAUDRATE, payload, timeouts::DEFAULT);
    last_round_trip_ = std::chrono::duration_cast<Seconds>(c.clock().now() - asked);
    c.port().set_baud(baud);
    // Nothing may be sent while the module reprograms its UART after the reply: a stub takes
    // up to about 11 ms (the older stub waits 10 ms, then 1 ms), so 25 ms leave a margin; the
    // ROM is given the 50 ms that esptool waits.
    c.clock().sleep(personality_ == Personality::Rom ? 50ms : 25ms);
    c.flush_input();
    c.take_noise();  // whatever arrived during the switch is garbage
}

void Esp32Loader::change_baud(std::uint32_t baud) {
    Connection& c = conn();
    switch_speed(baud);
    bool answered = false;
    for (int i = 0; i < 2 && !answered; ++i) {
        Bytes probe = words({proto::CHIP_DETECT_MAGIC_REG});
        c.send(proto::READ_REG, probe);
        answered = c.try_receive(proto::READ_REG, timeouts::BAUD_PROBE).has_value();
    }
    if (!answered) {
        throw FlasherError(fmt::format(
            "No answer from the module at {} baud after changing the speed. Hint: use -s auto "
            "or choose a lower speed; not every USB-serial adapter manages {} baud.",
            baud, baud));
    }
    println("Changed.");
}

void Esp32Loader::change_baud_and_prove(std::uint32_t baud) {
    switch_speed(baud);
    prove_link(baud);
    println("Changed.");
}

void Esp32Loader::prove_link(std::uint32_t baud) {
    // The proof: rounds of READ_REG requests of the chip's magic register, sent back to back
    // and answered in order. Each request is 14 bytes on the line and each reply 12, so the
    // rounds carry about 5 KiB each way; every reply must arrive whole, with a good status and
    // the magic value. A batch stays under the 128 bytes of the UART's receive FIFO, so a stub
    // that reads one frame at a time loses nothing. One bad or missing reply fails the speed:
    // a line that corrupts one byte in a few thousand fails here rather than in a write.
    constexpr int ROUNDS = 48;
    constexpr int BATCH = 8;
    Connection& c = conn();
    const Bytes request = words({proto::CHIP_DETECT_MAGIC_REG});
    // A line that garbles answers nothing, so the wait for a reply is what a failing speed
    // costs: short, but ten times the round trip the speed change itself took, so that a
    // loaded host or a network port is not taken for a bad line.
    const Seconds wait(std::clamp(10.0 * last_round_trip_.count(), timeouts::LINK_PROOF.count(),
                                  timeouts::LINK_PROOF_MAX.count()));
    for (int round = 0; round < ROUNDS; ++round) {
        stop_if_interrupted();
        for (int i = 0; i < BATCH; ++i) {
            c.send(proto::READ_REG, request);
        }
        for (int i = 0; i < BATCH; ++i) {
            auto response = c.try_receive(proto::READ_REG, wait);
            if (!response) {
                throw FlasherError(fmt::format(
                    "The link check at {} baud failed: reply {} of {} did not arrive whole", baud,
                    round * BATCH + i + 1, ROUNDS * BATCH));
            }
            const Reply reply = check_status(*response, form(), 0);
            if (reply.value != proto::ESP32_MAGIC) {
                throw FlasherError(fmt::format(
                    "The link check at {} baud failed: reply {} of {} carried 0x{:08x}, not the "
                    "chip's magic value",
                    baud, round * BATCH + i + 1, ROUNDS * BATCH, reply.value));
            }
        }
    }
}

void Esp32Loader::prepare_flash_access() {
    if (personality_ == Personality::Stub || flash_attached_) {
        return;
    }
    // Default SPI pins (efuse pads blank on modules), then the real size: the ROM assumes
    // 2 MB until told otherwise.
    command(proto::SPI_ATTACH, words({0, 0}), timeouts::DEFAULT);
    flash_attached_ = true;
    const std::uint32_t size = detect_flash_size();
    command(proto::SPI_SET_PARAMS, words({0, size, 0x10000, 0x1000, 0x100, 0xFFFF}),
            timeouts::DEFAULT);
}

// Has the chip's SPI controller send the flash a raw RDID command, by writing the controller's
// registers one at a time over the serial link. The registers must be set up before the start bit
// in SPI_CMD is written.
std::uint32_t Esp32Loader::read_flash_id() {
    if (personality_ == Personality::Rom && !flash_attached_) {
        command(proto::SPI_ATTACH, words({0, 0}), timeouts::DEFAULT);
        flash_attached_ = true;
    }
    // These two registers define the shape of a transaction and are put back after the id has been
    // read, so that later flash access finds its own settings.
    const std::uint32_t saved_user = read_reg(proto::SPI_USER);
    const std::uint32_t saved_user2 = read_reg(proto::SPI_USER2);
    // The length is stored as bits minus one: the three id bytes are 24 bits, hence 23. The 7 in
    // SPI_USER2 likewise stands for an 8-bit command.
    write_reg(proto::SPI_MISO_DLEN, 24 - 1);
    write_reg(proto::SPI_USER, 0x90000000);          // command phase + data in
    write_reg(proto::SPI_USER2, (7u << 28) | 0x9F);  // 8-bit command RDID
    // Cleared first, so that no old contents of the buffer can be taken for an id.
    write_reg(proto::SPI_W0, 0);
    write_reg(proto::SPI_CMD, proto::SPI_CMD_USR);
    bool done = false;
    // The controller clears the start bit when the transaction is over. Each poll is a full
    // exchange over the serial line, which spaces out the polls without a sleep.
    for (int i = 0; i < 10 && !done; ++i) {
        done = (read_reg(proto::SPI_CMD) & proto::SPI_CMD_USR) == 0;
    }
    if (!done) {
        throw FlasherError("Reading the flash id failed: SPI command did not complete in time");
    }
    // The first byte from the flash ends up lowest. An id of 0x1640ef is therefore printed by
    // detect_flash_size() as manufacturer ef and device 4016.
    const std::uint32_t id = read_reg(proto::SPI_W0) & 0xFFFFFF;
    write_reg(proto::SPI_USER, saved_user);
    write_reg(proto::SPI_USER2, saved_user2);
    return id;
}

// The first call may query the flash and print its id; later ones use the cached size.
void Esp32Loader::check_within_detected_flash(const std::string& verb, std::uint32_t offset,
                                              std::uint32_t length) {
    check_within_flash(verb, offset, length, detect_flash_size());
}

std::uint32_t Esp32Loader::detect_flash_size() {
    if (flash_size_) {
        return *flash_size_;
    }
    const std::uint32_t id = read_flash_id();
    println(fmt::format("Manufacturer: {:02x}", id & 0xFF));
    println(fmt::format("Device: {:02x}{:02x}", (id >> 8) & 0xFF, (id >> 16) & 0xFF));
    if (auto size = chip::flash_size_from_id(id)) {
        flash_size_ = *size;
        println("Detected flash size: " + updater::flash_size_text(*size));
    } else {
        // 4u << 20 is 4194304 bytes. The fallback is cached like a detected size, so the warning
        // appears once and later range checks use 4 MB.
        flash_size_ = 4u << 20;
        println(
            fmt::format("Warning: Could not auto-detect Flash size (FlashID=0x{:06x}, "
                        "SizeID=0x{:02x}), defaulting to 4MB",
                        id, (id >> 16) & 0xFF));
    }
    return *flash_size_;
}

void Esp32Loader::erase_region(std::uint32_t offset, std::uint32_t length,
                               updater::Reporter& reporter, std::string_view target) {
    if (offset % proto::SECTOR_SIZE != 0) {
        throw FlasherError("Offset to erase from must be a multiple of 4096.");
    }
    if (length % proto::SECTOR_SIZE != 0) {
        throw FlasherError("Size of data to erase must be a multiple of 4096.");
    }
    if (length == 0) {
        return;
    }
    Connection& c = conn();
    c.flush_input();
    check_within_detected_flash("erase", offset, length);
    // A region that already reads blank needs no erase: asking its MD5 costs a flash read,
    // far less than erasing it again. It is reported as skipped, not as an erase that never
    // gets past its start.
    if (personality_ == Personality::Stub && flash_md5(offset, length) == md5_of_blank(length)) {
        reporter.note(skipped_note(offset, offset + length));
        return;
    }
    reporter.begin(updater::Phase::Erase, target, length);
    reporter.advance(0,
                     fmt::format("Erasing at 0x{:08x}... ({})", offset, updater::hr_size(length)));
    const auto started = c.clock().now();
    const Seconds timeout = timeouts::per_mb(timeouts::ERASE_REGION_PER_MB, length);
    if (personality_ == Personality::Stub) {
        try {
            command(proto::ERASE_REGION, words({offset, length}), timeout);
        } catch (const GarbledReply&) {
            // Whether the region was erased shows in the check below.
            confirm_answering_after_garbled_reply(proto::ERASE_REGION);
        }
    } else {
        // The ROM has no erase command; FLASH_BEGIN erases the announced range.
        prepare_flash_access();
        command(proto::FLASH_BEGIN,
                words({length, (length + proto::ROM_FLASH_BLOCK - 1) / proto::ROM_FLASH_BLOCK,
                       proto::ROM_FLASH_BLOCK, offset}),
                timeout);
    }
    // A sector that did not erase shows only when its data is used: check that the region
    // reads blank now, so that a failed erase is reported (and retried) like a failed write.
    if (flash_md5(offset, length) != md5_of_blank(length)) {
        throw FlashVerifyError(fmt::format(
            "Erase verification failed: 0x{:x} bytes at 0x{:08x} are not blank after the erase",
            length, offset));
    }
    reporter.advance(length, {});
    reporter.finish();
    println(fmt::format("Erased {} bytes at 0x{:08x} in {:.1f} seconds.", length, offset,
                        seconds_between(started, c.clock().now())));
}

// Needs the stub, and refuses the ROM before anything is sent. After an intact reply the contents
// are not read back; only the garbled case spends the time on an MD5 of the whole flash.
void Esp32Loader::erase_flash() {
    if (personality_ == Personality::Rom) {
        throw FlasherError("ESP32 ROM does not support function erase_flash.");
    }
    // The wait grows with the chip (asked once per connection, usually known already).
    const std::uint32_t flash_bytes = detect_flash_size();
    Connection& c = conn();
    c.flush_input();
    println("Erasing flash (this may take a while)...");
    const auto started = c.clock().now();
    try {
        command(proto::ERASE_FLASH, {}, timeouts::chip_erase(flash_bytes));
    } catch (const GarbledReply&) {
        // The stub answers only once the chip is erased, so a reply that came at all, however
        // garbled, most likely means it is done: the flash itself tells.
        confirm_answering_after_garbled_reply(proto::ERASE_FLASH);
        const auto digest = flash_md5(0, flash_bytes);
        const auto blank = md5_of_blank(flash_bytes);
        if (digest != blank) {
            throw FlashVerifyError(fmt::format(
                "The reply to ERASE_FLASH arrived garbled and the flash does not read erased "
                "afterwards (MD5 of 0x{:x} bytes at 0x00000000 is {}, erased flash gives {})",
                flash_bytes, hex_lower(digest), hex_lower(blank)));
        }
        println("The reply to ERASE_FLASH arrived garbled; the whole flash reads erased.");
    }
    println(fmt::format("Chip erase completed successfully in {:.1f} seconds.",
                        seconds_between(started, c.clock().now())));
}

// Shows only that the link works again, not that `op` did its job: callers must check the flash
// themselves afterwards. Another failure is reported together with the name of the command that
// was garbled.
void Esp32Loader::confirm_answering_after_garbled_reply(std::uint8_t op) {
    Connection& c = conn();
    // What is left of the garbled frame must not swallow the next reply.
    c.flush_input();
    c.take_noise();
    try {
        // A read changes nothing on the module, so it can follow any command. Its value is not
        // looked at.
        read_reg(proto::CHIP_DETECT_MAGIC_REG);
    } catch (const FlasherError& e) {
        throw FlasherError(fmt::format(
            "The reply to {} arrived garbled and the module did not answer afterwards: {}",
            proto::op_name(op), e.what()));
    }
}

std::string Esp32Loader::get_chip_description() {
    return chip::description(read_reg(chip::efuse_word(3)), read_reg(chip::efuse_word(5)),
                             read_reg(proto::APB_CTL_DATE));
}

// The address is spread over two efuse words. Nothing is cached, so each call asks the module
// again, and so does get_chip_description().
std::array<std::uint8_t, 6> Esp32Loader::read_mac() {
    return chip::mac(read_reg(chip::efuse_word(1)), read_reg(chip::efuse_word(2)));
}

void Esp32Loader::hard_reset() {
    Connection& c = conn();
    println("Hard resetting via RTS pin...");
    // On a port without DTR/RTS support the chip simply keeps running what it runs now; that is
    // noted, not treated as a failure.
    if (!reset_to_run(c.port(), c.clock())) {
        note_no_modem_lines();
    }
}

void Esp32Loader::disconnect() {
    // Null after run_stub() has handed the connection on, in which case the new loader's
    // connection stays open. Otherwise the closed object is kept, and conn() reports it on the
    // next use.
    if (connection_) {
        connection_->close();
    }
}

}  // namespace esp
