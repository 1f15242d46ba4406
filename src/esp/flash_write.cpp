// Writing flash: size check, bootloader header, whole sectors, compressed transfer, MD5 check.
#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "common/interrupt.h"

#include "esp/chip_info.h"
#include "esp/deflate.h"
#include "esp/esp32_loader.h"
#include "esp/image_header.h"
#include "esp/sector_plan.h"
#include "esp/shared_deflate.h"
#include "esp/timeouts.h"

namespace esp {
namespace {

using proto::put_u32;

Bytes words(std::initializer_list<std::uint32_t> values) {
    Bytes out;
    for (std::uint32_t v : values) {
        put_u32(out, v);
    }
    return out;
}

// The partition and file a write is for, as far as the caller named them: "ota_0 (app.bin)".
// A target given as an address names no partition.
std::string what_is_written(const Args& args) {
    const bool named = !args.target.empty() && !args.target.starts_with("0x");
    std::string what = named ? args.target : "flash";
    if (!args.file_name.empty()) {
        what += " (" + args.file_name + ")";
    }
    return what;
}

}  // namespace

void Esp32Loader::write_flash(const Args& args, updater::Reporter& reporter) {
    if (!args.addr_filename) {
        throw FlasherError("Nothing to write: no offset and contents were given");
    }
    if (args.encrypt) {
        throw FlasherError("Encrypted writes are not supported");
    }
    const auto [offset, contents] = *args.addr_filename;
    conn().flush_input();

    const std::uint32_t flash_end = args.flash_size ? *args.flash_size : detect_flash_size();
    if (static_cast<std::uint64_t>(offset) + contents.size() > flash_end) {
        const std::string what =
            args.file_name.empty() ? "Input image" : fmt::format("File '{}'", args.file_name);
        throw FlashSizeError(fmt::format(
            "{} (length {}) at offset 0x{:08x} will not fit in {} bytes of flash. Change the "
            "flash_size argument or flashing address.",
            what, contents.size(), offset, flash_end));
    }
    if (contents.empty()) {
        println(fmt::format("Nothing to write at 0x{:08x}: the contents are empty.", offset));
        return;
    }

    // The contents are written from where the caller keeps them; a copy is made only where
    // bytes must change (the bootloader's header) or join kept flash bytes.
    std::span<const std::uint8_t> image = contents;
    Bytes patched;
    if (offset == BOOTLOADER_OFFSET) {
        patched.assign(contents.begin(), contents.end());
        for (const auto& note :
             patch_image_header(patched, args.flash_mode, args.flash_freq, flash_end).notes) {
            println(note);
        }
        image = patched;
    }

    // Flash goes in whole sectors: keep what the write does not cover in its outer sectors.
    const SectorPlan plan = plan_sector_write(offset, static_cast<std::uint32_t>(image.size()));
    if (plan.keep.empty()) {
        write_changed(plan.start, image, args.compress, args, reporter);
        return;
    }
    std::vector<Bytes> kept;
    for (const ByteRange& range : plan.keep) {
        kept.push_back(read_flash_raw(range.offset, range.length, updater::null_reporter()));
    }
    println(fmt::format(
        "Flash will be written from 0x{:08x} to 0x{:08x}; the bytes around "
        "0x{:08x}..0x{:08x} are kept",
        plan.start, plan.end - 1, offset, offset + static_cast<std::uint32_t>(image.size()) - 1));
    const Bytes region = assemble_sector_write(plan, offset, image, kept);
    patched.clear();
    patched.shrink_to_fit();
    write_changed(plan.start, region, args.compress, args, reporter);
}

void Esp32Loader::write_changed(std::uint32_t offset, std::span<const std::uint8_t> data,
                                bool compress, const Args& args, updater::Reporter& reporter) {
    // The ROM computes MD5 slowly and writes uncompressed: it gets everything.
    if (personality_ != Personality::Stub) {
        write_region(offset, data, compress, args, reporter);
        return;
    }
    const std::uint32_t end = offset + static_cast<std::uint32_t>(data.size());
    const auto on_flash = flash_md5(offset, static_cast<std::uint32_t>(data.size()));
    if (on_flash == md5_of(data)) {
        reporter.note(skipped_note(offset, end));
        return;
    }
    // Pieces end on 64 KiB boundaries of the flash, the unit the stub erases in.
    constexpr std::uint32_t PIECE = 64 * 1024;
    if (data.size() < 2 * PIECE) {
        write_region(offset, data, compress, args, reporter);
        return;
    }
    // A blank range holds exactly the pieces that are all 0xFF; otherwise ask piece by piece.
    const bool blank = on_flash == md5_of_blank(static_cast<std::uint32_t>(data.size()));
    struct Piece {
        std::uint32_t from;
        std::uint32_t to;
        bool same;
    };
    std::vector<Piece> runs;
    for (std::uint32_t at = offset; at < end;) {
        const std::uint32_t to = std::min(end, (at / PIECE + 1) * PIECE);
        auto bytes = data.subspan(at - offset, to - at);
        const bool same = blank ? std::all_of(bytes.begin(), bytes.end(),
                                              [](std::uint8_t b) { return b == 0xFF; })
                                : flash_md5(at, to - at) == md5_of(bytes);
        if (!runs.empty() && runs.back().same == same) {
            runs.back().to = to;
        } else {
            runs.push_back({at, to, same});
        }
        at = to;
    }
    for (const Piece& run : runs) {
        if (run.same) {
            reporter.note(skipped_note(run.from, run.to));
        } else {
            write_region(run.from, data.subspan(run.from - offset, run.to - run.from), compress,
                         args, reporter);
        }
    }
}

void Esp32Loader::write_region(std::uint32_t offset, std::span<const std::uint8_t> data,
                               bool compress, const Args& args, updater::Reporter& reporter) {
    Connection& c = conn();
    prepare_flash_access();
    const bool stub = personality_ == Personality::Stub;
    const std::uint32_t block = stub ? proto::STUB_FLASH_BLOCK : proto::ROM_FLASH_BLOCK;
    const std::uint32_t size = static_cast<std::uint32_t>(data.size());
    const auto started = c.clock().now();

    // Compressed data is deflated block by block as it goes out, so the line starts at once
    // and deflating overlaps the transfer. The stub sizes its erase and its END check by the
    // exact uncompressed size alone and takes the block count only as a hint that more input
    // may follow, so zlib's bound (an over-estimate) serves before the stream is known and is
    // harmless for a complete stream. The ROM is given the exact count, found by a first pass
    // that keeps nothing.
    std::optional<DeflatedBlocks> deflater;
    std::shared_ptr<SharedDeflate::Stream> shared;
    std::uint32_t blocks = (size + block - 1) / block;
    if (compress) {
        blocks = stub ? BlockDeflater::max_blocks(size, block)
                      : BlockDeflater::count_blocks(data, block);
        // Older stubs refuse a last block that holds only the zlib trailer.
        if (args.shared_deflate != nullptr) {
            shared = args.shared_deflate->stream(data, block, stub);
        } else {
            deflater.emplace(data, block, stub);
        }
    }

    // The ROM erases the whole range before it answers BEGIN; the stub erases as data comes.
    const Seconds begin_timeout =
        stub ? timeouts::DEFAULT : timeouts::per_mb(timeouts::ERASE_REGION_PER_MB, size);
    const std::uint32_t announced = compress && !stub ? (size + block - 1) / block * block : size;
    reporter.begin(updater::Phase::Write, args.target, size);
    command(compress ? proto::FLASH_DEFL_BEGIN : proto::FLASH_BEGIN,
            words({announced, blocks, block, offset}), begin_timeout);

    const std::uint8_t data_op = compress ? proto::FLASH_DEFL_DATA : proto::FLASH_DATA;
    Seconds timeout = timeouts::DEFAULT;
    std::size_t written = 0;  // uncompressed bytes of the blocks sent
    std::uint32_t seq = 0;
    // The next block and the bytes it writes, ready before the one ahead of it is answered.
    auto next_block = [&]() -> DeflatedBlocks::Block {
        if (shared) {
            return shared->block(seq);
        }
        if (compress) {
            return deflater->next();
        }
        const std::size_t at = static_cast<std::size_t>(seq) * block;
        if (at >= data.size()) {
            return {};
        }
        auto piece = data.subspan(at, std::min<std::size_t>(block, data.size() - at));
        DeflatedBlocks::Block plain{Bytes(piece.begin(), piece.end()), piece.size()};
        plain.bytes.resize(block, 0xFF);  // plain blocks are always whole
        return plain;
    };
    DeflatedBlocks::Block next = next_block();
    while (!next.bytes.empty()) {
        const DeflatedBlocks::Block current = std::move(next);
        if (updater::interrupt_requested()) {
            // Stop between blocks: every block sent so far has been answered, so nothing more
            // reaches the flash once the program ends.
            throw updater::Interrupted(fmt::format(
                "Interrupted while writing {} at 0x{:08x}: {} of {} bytes written, the rest is "
                "incomplete.",
                what_is_written(args), offset, written, size));
        }
        const std::size_t uncompressed = current.inflated;
        reporter.advance(written + uncompressed,
                         fmt::format("Writing at 0x{:08x}... ({} %)", offset + written,
                                     size > 0 ? 100 * (written + uncompressed) / size : 100));
        // The stub answers a block at once and writes it while the next one arrives, so the
        // wait for block n covers writing block n-1; the ROM writes before it answers.
        const Seconds block_timeout =
            stub ? timeout : timeouts::per_mb(timeouts::ERASE_WRITE_PER_MB, uncompressed);
        const Bytes request = proto::data_payload(current.bytes, seq);
        c.send(data_op, request, proto::checksum(current.bytes));
        // While the block crosses the line, make the next one.
        ++seq;
        next = next_block();
        c.finish(data_op, request.size(), form(), block_timeout);
        if (stub) {
            timeout = timeouts::stub_block_write(uncompressed);
        }
        written += uncompressed;
    }
    if (stub) {
        // Its reply says that every block is on flash; errors of the last block come here.
        // (The ROM would start the application on END, so it gets none.)
        command(compress ? proto::FLASH_DEFL_END : proto::FLASH_END, words({1}), timeout);
    }
    const double secs = std::chrono::duration<double>(c.clock().now() - started).count();
    const double kbit = secs > 0 ? size * 8.0 / secs / 1000.0 : 0.0;
    const std::string summary =
        compress ? fmt::format(
                       "Wrote {} bytes ({} compressed) at 0x{:08x} in {:.1f} seconds "
                       "(effective {:.1f} kbit/s)...",
                       size, shared ? shared->compressed_size() : deflater->produced(), offset,
                       secs, kbit)
                 : fmt::format("Wrote {} bytes at 0x{:08x} in {:.1f} seconds ({:.1f} kbit/s)...",
                               size, offset, secs, kbit);
    reporter.finish();
    println(summary);
    reporter.note({updater::NoteKind::Result,
                   summary,
                   {{"target", args.target},
                    {"address", std::int64_t{offset}},
                    {"bytes", std::int64_t{size}}}});

    reporter.begin(updater::Phase::Verify, args.target, size);
    const auto expected = md5_of(data);
    const auto actual = flash_md5(offset, size);
    if (expected != actual) {
        const Bytes blank(size, 0xFF);
        const bool empty = actual == md5_of(blank);
        throw FlashVerifyError(
            fmt::format("{} (input MD5 {}, flash MD5 {} for 0x{:x} bytes at 0x{:08x})",
                        empty ? "Write failed, the written flash region is empty."
                              : "MD5 of file does not match data in flash!",
                        hex_lower(expected), hex_lower(actual), size, offset));
    }
    reporter.finish();
    println("Hash of data verified.");
}

}  // namespace esp
