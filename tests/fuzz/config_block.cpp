// Configuration blocks as a module may hold them (erased, half written, from older firmware or
// simply garbage): every field reader on blocks of any length, then every display command on
// the block read back from a module, which must show something for any bytes and never fail.
#include <cstdint>
#include <span>
#include <sstream>

#include "common/encoding.h"
#include "config/config_commands.h"
#include "config/config_layout.h"
#include "fuzz/fuzz_check.h"
#include "support/programmer_fixture.h"

namespace {

void check_readers(std::span<const std::uint8_t> block) {
    for (const updater::ConfigField& f : updater::CONFIG_LAYOUT) {
        const auto bytes = updater::field_bytes(block, f);
        FUZZ_CHECK(bytes.size() <= f.width);
        FUZZ_CHECK(block.size() <= f.offset || bytes.data() == block.data() + f.offset);
        FUZZ_CHECK(updater::read_hex(block, f).size() == 2 * bytes.size());
        const auto byte = updater::read_byte(block, f);
        FUZZ_CHECK(byte.has_value() == (block.size() > f.offset));
        if (byte) {
            FUZZ_CHECK(*byte == block[f.offset]);
        }
        if (const auto text = updater::read_text(block, f)) {
            FUZZ_CHECK(text->size() < f.width);
            FUZZ_CHECK(text->find('\0') == std::string::npos);
            FUZZ_CHECK(updater::is_valid_utf8(*text));
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    check_readers(input);

    static testing_support::ProgrammerFixture module;
    module.programmer->partitions().reset();
    const std::uint32_t start = updater::config_start(module.programmer->partitions());
    const std::size_t n = std::min<std::size_t>(size, updater::CONFIG_BLOCK_SIZE);
    std::fill_n(module.fake.flash.begin() + start, updater::CONFIG_BLOCK_SIZE, 0xFF);
    std::copy_n(data, n, module.fake.flash.begin() + start);
    // The fixture lives for the whole run: what it recorded for earlier inputs is dropped, or it
    // would grow with every input until the fuzzer reports the run out of memory.
    module.out.str("");
    module.err.str("");
    module.fake.calls.clear();
    module.reporter.clear();

    updater::DeviceProgrammer& prog = *module.programmer;
    updater::Console& console = module.console;
    updater::run_sigfox(prog, console, {});
    updater::run_lpwan(prog, console, {});
    updater::run_lpwan(prog, console, {.lora_region = true});
    updater::run_wifi(prog, console, {});
    updater::run_quoxel(prog, console, {});
    updater::run_vorlix(prog, console, {});
    updater::run_smac(prog, console);
    // Showing settings must never write to the module.
    std::size_t reads = 0;
    for (const std::string& call : module.fake.calls) {
        FUZZ_CHECK(call.rfind("write", 0) != 0 && call.rfind("erase", 0) != 0);
        reads += call.rfind("read ", 0) == 0;
    }
    // What the reporter holds is this input's: one progress phase per read of the module.
    FUZZ_CHECK(module.reporter.starting("begin read").size() == reads);
    FUZZ_CHECK(!module.out.str().empty());
    return 0;
}
