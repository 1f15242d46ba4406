/*
 * Holds the simulated chip's contents as one flat byte array, either in memory or mapped from a
 * file, and changes it the way NOR flash does: erasing sets bits to 1, programming can only clear
 * them. Range checks throw before any byte changes. An armed power cut is used up by the next
 * erase or program, which leaves its work partly done and throws PowerCut for Module::lose_power()
 * to catch.
 */
#include "nor_flash.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace esp32sim {

namespace {

std::runtime_error sys_error(const std::string& what) {
    return std::runtime_error(what + ": " + std::strerror(errno));
}

// Appends erased bytes until the file is `size` long.
void extend_erased(int fd, std::uint32_t from, std::uint32_t size) {
    // New space is written out as 0xFF because a file merely lengthened would read as zeros, which
    // is programmed flash, not erased.
    std::vector<std::uint8_t> chunk(64 * 1024, 0xFF);
    std::uint32_t pos = from;
    while (pos < size) {
        std::size_t n = std::min<std::size_t>(chunk.size(), size - pos);
        ssize_t w = ::pwrite(fd, chunk.data(), n, pos);
        if (w <= 0) {
            throw sys_error("cannot write the flash file");
        }
        pos += static_cast<std::uint32_t>(w);
    }
}

}  // namespace

NorFlash::NorFlash(std::uint32_t size) : size_(size), memory_(size, 0xFF) {
    bytes_ = memory_.data();
}

NorFlash::NorFlash(const std::filesystem::path& path, std::uint32_t size) : size_(size) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        throw sys_error("cannot open the flash file " + path.string());
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        throw sys_error("cannot inspect the flash file " + path.string());
    }
    // A shorter file is padded below, but a longer one is refused rather than cut. The check also
    // keeps the narrowing cast of st_size in range.
    if (static_cast<std::uint64_t>(st.st_size) > size) {
        ::close(fd);
        throw std::runtime_error("the flash file " + path.string() + " holds " +
                                 std::to_string(st.st_size) + " bytes, more than the flash size (" +
                                 std::to_string(size) + " bytes)");
    }
    try {
        extend_erased(fd, static_cast<std::uint32_t>(st.st_size), size);
    } catch (...) {
        ::close(fd);
        throw;
    }
    void* map = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);  // the mapping keeps the file
    if (map == MAP_FAILED) {
        throw sys_error("cannot map the flash file " + path.string());
    }
    bytes_ = static_cast<std::uint8_t*>(map);
    mapped_ = true;
}

NorFlash::~NorFlash() {
    if (mapped_) {
        ::msync(bytes_, size_, MS_SYNC);
        ::munmap(bytes_, size_);
    }
}

// The span views the live array, so later erases and programs show through it.
std::span<const std::uint8_t> NorFlash::read(std::uint32_t offset, std::uint32_t length) const {
    if (!contains(offset, length)) {
        throw std::out_of_range("flash read outside the chip");
    }
    return {bytes_ + offset, length};
}

bool NorFlash::is_blank(std::uint32_t offset, std::uint32_t length) const {
    auto r = read(offset, length);
    return std::all_of(r.begin(), r.end(), [](std::uint8_t b) { return b == 0xFF; });
}

void NorFlash::erase_sector(std::uint32_t offset) {
    if (offset % FLASH_SECTOR != 0 || !contains(offset, FLASH_SECTOR)) {
        throw std::out_of_range("sector erase outside the chip or unaligned");
    }
    // Counted before the erase, so one that a power cut interrupts still counts.
    ++stats_.sector_erases;
    erase_unit(offset, FLASH_SECTOR);
}

void NorFlash::erase_block(std::uint32_t offset) {
    if (offset % FLASH_BLOCK != 0 || !contains(offset, FLASH_BLOCK)) {
        throw std::out_of_range("block erase outside the chip or unaligned");
    }
    ++stats_.block_erases;
    erase_unit(offset, FLASH_BLOCK);
}

void NorFlash::erase_chip() {
    ++stats_.chip_erases;
    erase_unit(0, size_);
}

void NorFlash::program(std::uint32_t offset, std::span<const std::uint8_t> data) {
    if (!contains(offset, static_cast<std::uint32_t>(data.size()))) {
        throw std::out_of_range("flash program outside the chip");
    }
    // Disarmed before any byte changes, so the cut hits one operation only. A range error above
    // leaves it armed.
    const bool cut = power_cut_armed_;
    power_cut_armed_ = false;
    const auto length = static_cast<std::uint32_t>(data.size());
    // A cut at or past the end lets all the data land, yet PowerCut is still thrown below.
    const std::uint64_t at = cut ? cut_byte(length) : length;
    std::uint8_t* p = bytes_ + offset;
    const std::size_t done = static_cast<std::size_t>(std::min<std::uint64_t>(at, length));
    for (std::size_t i = 0; i < done; ++i) {
        p[i] &= data[i];
    }
    if (done < length) {
        // The chunk being programmed when power failed: each bit it was clearing from the cut
        // on is cleared or not; nothing after the chunk's page is touched.
        const std::uint32_t chunk_end = std::min<std::uint32_t>(
            length, (offset + static_cast<std::uint32_t>(done)) / FLASH_PAGE * FLASH_PAGE +
                        FLASH_PAGE - offset);
        for (std::size_t i = done; i < chunk_end; ++i) {
            // Old 0xFF and data 0x0F give clearing 0xF0; a random 0x3C then clears only 0x30,
            // leaving 0xCF.
            const auto clearing = static_cast<std::uint8_t>(p[i] & ~data[i]);
            p[i] &= static_cast<std::uint8_t>(~(clearing & static_cast<std::uint8_t>(random_())));
        }
    }
    stats_.programmed_bytes += done;
    if (cut) {
        throw PowerCut{};
    }
}

void NorFlash::erase_unit(std::uint32_t offset, std::uint32_t length) {
    if (!power_cut_armed_) {
        std::memset(bytes_ + offset, 0xFF, length);
        return;
    }
    power_cut_armed_ = false;
    // An erase works on every cell of the unit at once: a cut leaves some 0-bits set, anywhere.
    const std::uint64_t part =
        power_cut_at_ ? std::min<std::uint64_t>(*power_cut_at_, length) : length / 2;
    std::uint8_t* p = bytes_ + offset;
    for (std::uint32_t i = 0; i < length; ++i) {
        if (p[i] == 0xFF) {
            continue;
        }
        std::uint8_t set = 0;
        for (int bit = 0; bit < 8; ++bit) {
            // For a cut at 1024 in a 4096-byte unit, each 0-bit has a one in four chance of being
            // set. Bits already 1 are unaffected by the OR.
            if (chance(part, length)) {
                set = static_cast<std::uint8_t>(set | (1u << bit));
            }
        }
        p[i] |= set;
    }
    throw PowerCut{};
}

std::uint64_t NorFlash::cut_byte(std::uint32_t length) {
    if (power_cut_at_) {
        return *power_cut_at_;
    }
    // An empty program has no byte to pick, and the test avoids a modulo by zero.
    return length == 0 ? 0 : random_() % length;
}

bool NorFlash::chance(std::uint64_t part, std::uint64_t whole) {
    // The first test also covers a zero whole, so the modulo never divides by zero.
    return part >= whole || (part > 0 && random_() % whole < part);
}

// Bypasses the NOR rules: it can turn 0-bits into 1, leaves the counters and an armed cut alone,
// and ignores offsets outside the chip.
void NorFlash::poke(std::uint32_t offset, std::uint8_t value) {
    if (offset < size_) {
        bytes_[offset] = value;
    }
}

void NorFlash::sync() {
    if (mapped_) {
        ::msync(bytes_, size_, MS_SYNC);
    }
}

}  // namespace esp32sim
