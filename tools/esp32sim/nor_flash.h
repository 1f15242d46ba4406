#pragma once
// SPI NOR flash of the virtual module: erase sets whole sectors to 0xFF, programming can only
// clear bits. Backed by a file mapped shared (so other processes see every change at once) or by
// memory when no file is given.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <random>
#include <span>
#include <vector>

namespace esp32sim {

constexpr std::uint32_t FLASH_SECTOR = 0x1000;
constexpr std::uint32_t FLASH_BLOCK = 0x10000;
constexpr std::uint32_t FLASH_PAGE = 0x100;

// Thrown by the flash operation that a power cut interrupted.
struct PowerCut {};

struct FlashStats {
    std::size_t sector_erases = 0;
    std::size_t block_erases = 0;
    std::size_t chip_erases = 0;
    std::size_t programmed_bytes = 0;
};

class NorFlash {
  public:
    // In memory, erased.
    explicit NorFlash(std::uint32_t size);
    // Mapped from `path`; a missing file is created erased, a shorter one is extended with
    // erased bytes. A longer file is refused (std::runtime_error) so nothing is cut off.
    NorFlash(const std::filesystem::path& path, std::uint32_t size);
    ~NorFlash();
    NorFlash(const NorFlash&) = delete;
    NorFlash& operator=(const NorFlash&) = delete;

    std::uint32_t size() const { return size_; }
    bool contains(std::uint32_t offset, std::uint32_t length) const {
        return offset <= size_ && length <= size_ - offset;
    }
    std::span<const std::uint8_t> read(std::uint32_t offset, std::uint32_t length) const;
    bool is_blank(std::uint32_t offset, std::uint32_t length) const;

    // Offset and length must be sector-aligned and inside the chip.
    void erase_sector(std::uint32_t offset);
    void erase_block(std::uint32_t offset);
    void erase_chip();
    // NOR programming: every byte becomes old AND new.
    void program(std::uint32_t offset, std::span<const std::uint8_t> data);
    // Power fails during the next erase or program, at byte `at` of it (a seeded random byte
    // when not given), and PowerCut is thrown. As on real NOR flash the operation is left partly
    // done, only ever toward its result:
    // - a program leaves its chunks (the parts of 256-byte pages it covers) before the cut
    //   done; the chunk holding byte `at` keeps its bytes before `at`, and from `at` on a random
    //   part of the bits it was clearing; nothing after that chunk is programmed;
    // - an erase sets a random part of the unit's 0-bits, over the whole unit at once (each
    //   with the chance `at` / unit size; one half without `at`).
    // At or past the operation's end, the operation completes and power fails right after it.
    // disarm_power_cut() forgets a cut that found no work.
    void arm_power_cut(std::optional<std::uint32_t> at = std::nullopt) {
        power_cut_armed_ = true;
        power_cut_at_ = at;
    }
    void disarm_power_cut() { power_cut_armed_ = false; }
    // Seeds the random bits that cuts leave: the same seed, the same remains.
    void seed_power_cuts(std::uint64_t seed) { random_.seed(seed); }
    // Fault injection: change a byte behind the chip's back.
    void poke(std::uint32_t offset, std::uint8_t value);

    // Push everything to the file (no-op in memory).
    void sync();
    const FlashStats& stats() const { return stats_; }

  private:
    std::uint32_t size_;
    std::uint8_t* bytes_ = nullptr;
    std::vector<std::uint8_t> memory_;
    bool mapped_ = false;
    bool power_cut_armed_ = false;
    std::optional<std::uint32_t> power_cut_at_;
    std::mt19937_64 random_{1};
    FlashStats stats_;

    // Erases [offset, offset + length), or a random part of its 0-bits when power fails now.
    void erase_unit(std::uint32_t offset, std::uint32_t length);
    // The byte of an operation of `length` bytes at which an armed cut falls.
    std::uint64_t cut_byte(std::uint32_t length);
    // True with the chance `part` / `whole`.
    bool chance(std::uint64_t part, std::uint64_t whole);
};

}  // namespace esp32sim
