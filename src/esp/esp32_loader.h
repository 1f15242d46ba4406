#pragma once
// The client of an ESP32's ROM loader or of the flasher stub running on it: one class for both,
// since they share commands and differ in status bytes, block sizes and what they offer.
#include <array>
#include <memory>
#include <optional>
#include <string>

#include "common/console.h"
#include "esp/connection.h"
#include "esp/rom_loader.h"

namespace esp {

enum class Personality { Rom, Stub };

std::array<std::uint8_t, 16> md5_of(std::span<const std::uint8_t> data);
// MD5 of `length` bytes of 0xFF, the contents of erased flash.
std::array<std::uint8_t, 16> md5_of_blank(std::uint32_t length);
// Two lower-case hexadecimal digits per byte, as MD5 digests are usually shown.
std::string hex_lower(std::span<const std::uint8_t> bytes);
// The console line for a range of flash that already holds what was asked for (its bytes, or
// blank for an erase) and is therefore left alone: "Skipped 0x190000..0x191000: already on the
// module".
std::string skipped_line(std::uint32_t from, std::uint32_t to);
// The same as a Skipped note, with the range as `address` and `bytes`.
updater::Note skipped_note(std::uint32_t from, std::uint32_t to);
// Long operations stop between blocks when the user interrupted the program (Ctrl-C).
void stop_if_interrupted();

class Esp32Loader : public RomLoader {
  public:
    Esp32Loader(std::unique_ptr<Connection> connection, updater::Console& console,
                Personality personality, ConnectMode mode);
    ~Esp32Loader() override;

    Personality personality() const { return personality_; }
    Connection& connection() { return *connection_; }

    // RomLoader
    void connect(std::optional<ConnectMode> mode = std::nullopt) override;
    std::unique_ptr<Loader> run_stub() override;
    bool reset_reaches_module() const override { return !modem_note_given_; }

    // Loader
    void change_baud(std::uint32_t baud) override;
    void change_baud_and_prove(std::uint32_t baud) override;
    Bytes read_flash(std::uint32_t offset, std::uint32_t length, updater::Reporter& reporter,
                     std::string_view target) override;
    void erase_region(std::uint32_t offset, std::uint32_t length, updater::Reporter& reporter,
                      std::string_view target) override;
    void erase_flash() override;
    std::uint32_t detect_flash_size() override;
    void write_flash(const Args& args, updater::Reporter& reporter) override;
    std::string get_chip_description() override;
    std::array<std::uint8_t, 6> read_mac() override;
    void hard_reset() override;
    void disconnect() override;

    // Checks the magic register and prints what the chip is ("Chip is ...", "MAC: ...").
    void identify_chip();

    std::uint32_t read_reg(std::uint32_t address);
    void write_reg(std::uint32_t address, std::uint32_t value);
    // MD5 of a flash range as 16 bytes (both reply forms).
    std::array<std::uint8_t, 16> flash_md5(std::uint32_t offset, std::uint32_t length);

  private:
    StatusForm form() const {
        return personality_ == Personality::Stub ? StatusForm::Stub : StatusForm::Rom;
    }
    Connection& conn();
    Reply command(std::uint8_t op, std::span<const std::uint8_t> payload, Seconds timeout,
                  std::uint32_t checksum = 0, std::size_t expected = 0);
    // The ROM needs the flash attached (and told its size) before any flash access.
    void prepare_flash_access();
    Bytes read_flash_raw(std::uint32_t offset, std::uint32_t length, updater::Reporter& reporter);
    Bytes read_flash_slow(std::uint32_t offset, std::uint32_t length, updater::Reporter& reporter);
    std::uint32_t read_flash_id();
    // Nothing past the end of the flash is ever erased or read: the stub would wrap the address
    // onto the start of the flash. Throws FlasherError naming the range and the size.
    void check_within_detected_flash(const std::string& verb, std::uint32_t offset,
                                     std::uint32_t length);
    // Writes `data` at the sector-aligned `offset`, leaving out what the flash already holds:
    // the stub is asked for the MD5 of the whole range, and of each 64 KiB block of a larger
    // range, and only the blocks that differ are sent.
    void write_changed(std::uint32_t offset, std::span<const std::uint8_t> data, bool compress,
                       const Args& args, updater::Reporter& reporter);
    // Writes `data` at the sector-aligned `offset`, then verifies it by MD5.
    void write_region(std::uint32_t offset, std::span<const std::uint8_t> data, bool compress,
                      const Args& args, updater::Reporter& reporter);
    void upload_segment(std::uint32_t address, std::span<const std::uint8_t> data);
    // After a garbled reply to `op`: the stub must still answer (a register read), or the
    // failure says that it stopped after `op`.
    void confirm_answering_after_garbled_reply(std::uint8_t op);
    void note_no_modem_lines();
    // CHANGE_BAUDRATE, then the host port follows; the link is not yet checked.
    void switch_speed(std::uint32_t baud);
    // The link check of change_baud_and_prove.
    void prove_link(std::uint32_t baud);
    void println(const std::string& line) { console_.println(line); }

    std::unique_ptr<Connection> connection_;
    updater::Console& console_;
    Personality personality_;
    ConnectMode mode_;
    bool synchronised_ = false;
    bool flash_attached_ = false;
    bool modem_note_given_ = false;
    std::optional<std::uint32_t> flash_size_;
    // How long the last speed change took from request to reply.
    Seconds last_round_trip_{0};
};

}  // namespace esp
