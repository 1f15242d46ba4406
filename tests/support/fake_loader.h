/*
 * Keeps the flash contents as a byte vector that reads, erases and writes act on directly, so a
 * test can prepare or inspect it at any moment. An operation that can be made to fail looks in the
 * failure queues first, then logs its call, then checks its range. A scripted failure therefore
 * leaves no log entry and no change, while a request refused for its range or alignment is still
 * logged. Reads, region erases and writes finish at once and report their whole length to the
 * reporter in a single step.
 */
#pragma once
// An in-memory module for tests of code above the flasher library: NOR flash semantics for
// erases, whole-sector rewrite on writes (the library keeps the untouched bytes of a partly
// written sector), a call log, and scripted failures.
#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "esp/connect.h"
#include "esp/loader.h"

namespace testing_support {

class FakeLoader : public esp::RomLoader {
  public:
    // `flash_bytes` of flash; the module reports `detected_bytes` as its size.
    explicit FakeLoader(std::uint32_t flash_bytes = 4 * 1024 * 1024,
                        std::uint32_t detected_bytes = 4 * 1024 * 1024)
        : flash(flash_bytes, 0xFF), detected_bytes_(detected_bytes) {}

    std::vector<std::uint8_t> flash;
    std::vector<std::string> calls;  // "erase_region 0x1000 0x1000", "write 0x10000 4096", ...
    // Failures to raise, by operation name ("write", "erase_region", "read", "chip", ...):
    // each entry is consumed by one call.
    std::map<std::string, std::deque<std::string>> failures;
    std::array<std::uint8_t, 6> mac{0x24, 0x0A, 0xC4, 0x00, 0x00, 0x01};
    std::string description = "ESP32-D0WD-V3 (revision v3.0)";
    // Holds only the rates that were accepted: a scripted failure throws before the rate is added.
    std::vector<std::uint32_t> baud_changes;

    void change_baud(std::uint32_t baud) override {
        fail_if_scripted("change_baud");
        baud_changes.push_back(baud);
        calls.push_back(fmt::format("change_baud {}", baud));
    }

    esp::Bytes read_flash(std::uint32_t offset, std::uint32_t length, updater::Reporter& reporter,
                          std::string_view target) override {
        fail_if_scripted("read");
        calls.push_back(fmt::format("read 0x{:x} {} {}", offset, length, target));
        // The sum is taken in 64 bits because it could wrap in 32: offset 0xFFFFF000 with length
        // 0x2000 would come out as 0x1000 and pass the check.
        if (std::uint64_t(offset) + length > flash.size()) {
            throw esp::FlasherError("read past the end of flash");
        }
        reporter.begin(updater::Phase::Read, target, length);
        reporter.advance(length, {});
        reporter.finish();
        return esp::Bytes(flash.begin() + offset, flash.begin() + offset + length);
    }

    void erase_region(std::uint32_t offset, std::uint32_t length, updater::Reporter& reporter,
                      std::string_view target) override {
        fail_if_scripted("erase_region");
        calls.push_back(fmt::format("erase_region 0x{:x} 0x{:x}", offset, length));
        if (offset % 4096 != 0 || length % 4096 != 0) {
            throw esp::FlasherError("erase not aligned");
        }
        // An erase running past the end is cut short, not refused. With 4 MiB of flash, 0x2000
        // bytes at 0x3FF000 clear only 0x3FF000 to 0x3FFFFF, and a start at or beyond the end
        // clears nothing.
        std::uint64_t end = std::min<std::uint64_t>(std::uint64_t(offset) + length, flash.size());
        if (offset < end)
            std::fill(flash.begin() + offset, flash.begin() + end, 0xFF);
        reporter.begin(updater::Phase::Erase, target, length);
        reporter.advance(length, fmt::format("Erasing at 0x{:08x}... (100 %)", offset));
        reporter.finish();
    }

    void erase_flash() override {
        fail_if_scripted("erase_flash");
        calls.push_back("erase_flash");
        std::fill(flash.begin(), flash.end(), 0xFF);
    }

    std::uint32_t detect_flash_size() override {
        fail_if_scripted("detect");
        calls.push_back("detect_flash_size");
        // Independent of flash.size(), so a test can have the module report a size other than the
        // one it holds.
        return detected_bytes_;
    }

    void write_flash(const esp::Args& args, updater::Reporter& reporter) override {
        fail_if_scripted("write");
        auto [offset, data] = *args.addr_filename;
        calls.push_back(fmt::format("write 0x{:x} {}", offset, data.size()));
        std::uint64_t limit = flash.size();
        if (std::uint64_t(offset) + data.size() > limit) {
            throw esp::FlashSizeError("does not fit");
        }
        // Bytes are replaced outright, so 0x00 can become 0xFF without an erase before it, and
        // bytes outside the range keep their values.
        std::copy(data.begin(), data.end(), flash.begin() + offset);
        reporter.begin(updater::Phase::Write, args.target, data.size());
        reporter.advance(data.size(), fmt::format("Writing at 0x{:08x}... (100 %)", offset));
        reporter.finish();
    }

    std::string get_chip_description() override {
        fail_if_scripted("chip");
        return description;
    }
    std::array<std::uint8_t, 6> read_mac() override {
        fail_if_scripted("mac");
        return mac;
    }
    // This call and the two below never look in the failure queues, so a failure scripted for them
    // has no effect.
    void hard_reset() override { calls.push_back("hard_reset"); }
    void disconnect() override { calls.push_back("disconnect"); }
    void connect(std::optional<esp::ConnectMode>) override { calls.push_back("connect"); }
    std::unique_ptr<esp::Loader> run_stub() override { return nullptr; }

    std::vector<std::string> calls_starting(const std::string& prefix) const {
        std::vector<std::string> out;
        for (const auto& c : calls) {
            // Searching backwards from position 0 can match only at the start. The prefix "erase"
            // selects both erase_region and erase_flash entries, in call order.
            if (c.rfind(prefix, 0) == 0)
                out.push_back(c);
        }
        return out;
    }

  private:
    // The key is the text each caller passes, such as "detect" or "chip", not the method name. Two
    // messages queued under "write" make the first two writes throw in that order, and the third
    // succeeds.
    void fail_if_scripted(const std::string& op) {
        auto it = failures.find(op);
        if (it != failures.end() && !it->second.empty()) {
            // Copied before the pop, which destroys the queued string.
            std::string message = it->second.front();
            it->second.pop_front();
            throw esp::FlasherError(message);
        }
    }
    std::uint32_t detected_bytes_;
};

}  // namespace testing_support
