// Firmware packages as a user may be handed them: any bytes as the archive (tar, compressed or
// not, or anything else), read into memory and turned into a script for a 4 MB, 8 MB or
// unsupported module, with or without secure boot. Loading either returns a script whose
// writes all carry their images, or refuses with one of the tool's two error kinds; any other
// exception, crash or leak is a defect. The first input byte picks the module, the rest is the
// package.
#include <cstdint>
#include <span>
#include <variant>

#include "common/errors.h"
#include "fuzz/fuzz_check.h"
#include "package/package_loader.h"
#include "programmer/partitions.h"
#include "support/programmer_fixture.h"

namespace {

// A module whose flash is never touched by the loader: only its size text matters.
testing_support::ProgrammerFixture& module(std::uint8_t choice) {
    static testing_support::ProgrammerFixture four(4096, 4u << 20);
    static testing_support::ProgrammerFixture eight(4096, 8u << 20);
    static testing_support::ProgrammerFixture two(4096, 2u << 20);
    switch (choice % 3) {
        case 0:
            return four;
        case 1:
            return eight;
        default:
            return two;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) {
        return 0;
    }
    const std::uint8_t choice = data[0];
    const bool secure = (choice & 0x80) != 0;
    const std::span<const std::uint8_t> package(data + 1, size - 1);

    testing_support::ProgrammerFixture& m = module(choice);
    m.programmer->partitions().reset();
    // The fixtures serve the whole run: nothing they record may pile up from input to input.
    m.fake.calls.clear();
    m.reporter.clear();
    m.out.str("");
    m.err.str("");
    try {
        const updater::Script script = updater::load_tar(package, *m.programmer, secure);
        for (const updater::Instruction& instruction : script) {
            const std::string letter = updater::command_letter(instruction.command);
            if (instruction.command.size() > 1 && (letter == "w" || letter == "o") &&
                instruction.command[1] == ':') {
                const auto* image = std::get_if<updater::ImageBytes>(&instruction.argument);
                FUZZ_CHECK(image != nullptr && *image != nullptr);
                FUZZ_CHECK((*image)->size() <= updater::MAX_MEMBER_SIZE);
            }
        }
    } catch (const updater::InputError&) {
    } catch (const updater::Failure&) {
    }
    // Whatever a package merged, every region stays within the largest flash.
    for (const updater::PartitionEntry& entry : m.programmer->partitions().entries()) {
        FUZZ_CHECK(std::uint64_t(entry.start) + entry.size <= updater::MAX_MEMBER_SIZE);
    }
    return 0;
}
