#pragma once
// SPI NOR flash of the virtual module: erase sets whole sectors to 0xFF, programming can only
// clear bits. Backed by a file mapped shared (so other processes see every change at once) or by
// memory when no file is given.
#include <cstddef>
#include <cstdint>
#include <filesystem>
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
    // Power fails during the next erase or program: as on real NOR flash, the operation is left
    // partly done (the first half of the unit erased, or the first half of the bytes
    // programmed) and PowerCut is thrown. disarm_power_cut() forgets a cut that found no work.
    void arm_power_cut() { power_cut_armed_ = true; }
    void disarm_power_cut() { power_cut_armed_ = false; }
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
    FlashStats stats_;

    // Erases [offset, offset + length), or its first half when power fails now.
    void erase_unit(std::uint32_t offset, std::uint32_t length);
};

}  // namespace esp32sim
