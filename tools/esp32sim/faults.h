#pragma once
// Fault injection rules (--fault). Each rule fires once, at the Nth time its command arrives;
// commands are counted per process, so a rule can make "fail once, then succeed" happen.
//
//   drop:CMD:N             no response to the Nth CMD (SYNC: none of its 8 replies)
//   error:CMD:N[:CODE]     answer the Nth CMD with a failing status instead of carrying it out
//                          (CODE in hex: the ROM's error byte, or the stub's status byte;
//                          default 0x06 for the ROM, 0xC4 for the stub)
//   corrupt-flash:CMD:N    flip a bit of one flash byte written by the Nth CMD
//   corrupt-reply:CMD:N    flip a bit of the Nth CMD's response data (READ_FLASH: its first
//                          data packet)
//   stall:CMD:N:MS         wait MS milliseconds before answering the Nth CMD
//   disconnect:CMD:N       drop the connection when the Nth CMD arrives, without answering
//   disconnect-after:BYTES drop the connection once BYTES bytes have arrived from the host
//   write-error:CMD:N      the flash refuses the write/erase of the Nth CMD (ROM: 01 08; stub:
//                          0xC4, for data blocks reported with the next command)
//   garble-tail:CMD:N      the last 3 bytes of the reply frame to the Nth CMD, its closing 0xC0
//                          included, arrive as junk
//   power-loss:CMD:N[:BYTE]
//                          the module loses power while carrying out the Nth CMD: its first
//                          flash erase or program is cut at byte BYTE of it (decimal; a seeded
//                          random byte without it) and left partly done as NorFlash describes,
//                          nothing is answered, the connection drops and the chip stays off
//                          until the next reset
// CMD is a command name (FLASH_DEFL_DATA, SYNC, ...), an opcode (0x11) or * for any command.
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace esp32sim {

enum class FaultKind {
    Drop,
    Error,
    CorruptFlash,
    CorruptReply,
    Stall,
    Disconnect,
    DisconnectAfter,
    WriteError,
    GarbleTail,
    PowerLoss
};

struct FaultRule {
    FaultKind kind = FaultKind::Drop;
    std::optional<std::uint8_t> op;  // empty: any command
    std::uint64_t nth = 1;           // Nth command, or a byte count for DisconnectAfter
    std::uint32_t arg = 0;           // CODE, MS or BYTE
    bool has_arg = false;
    std::string text;  // the rule as given, for the log
};

// Throws std::invalid_argument with a message naming the rule.
FaultRule parse_fault(std::string_view text);

// What the module must do about one command.
struct FaultActions {
    bool drop = false;
    std::optional<std::uint8_t> error;  // set: fail with this code (0 = module default)
    bool corrupt_flash = false;
    bool corrupt_reply = false;
    std::uint32_t stall_ms = 0;
    bool disconnect = false;
    bool write_error = false;
    bool garble_tail = false;
    bool power_loss = false;
    std::optional<std::uint32_t> power_cut_at;  // the byte of the operation the cut falls on
    std::vector<std::string> fired;             // rule texts, for the log
};

class FaultPlan {
  public:
    FaultPlan() = default;
    explicit FaultPlan(std::vector<FaultRule> rules) : rules_(std::move(rules)) {}

    // Counts the command and returns what the rules say for this occurrence.
    FaultActions on_command(std::uint8_t op);
    // Bytes the host may still send before a disconnect-after rule fires; empty when none is
    // pending.
    std::optional<std::uint64_t> bytes_before_disconnect() const;
    // Counts received bytes; returns the text of a disconnect-after rule that fires now.
    std::optional<std::string> count_bytes(std::size_t count);
    bool empty() const { return rules_.empty(); }

  private:
    std::vector<FaultRule> rules_;
    std::vector<bool> used_;
    std::map<std::uint8_t, std::uint64_t> counts_;
    std::uint64_t all_commands_ = 0;
    std::uint64_t bytes_ = 0;
};

}  // namespace esp32sim
