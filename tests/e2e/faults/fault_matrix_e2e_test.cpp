// The fault matrix: each kind of fault esp32sim injects, against each operation that moves
// flash contents. A cell starts its own module with one fault armed (faults count per process,
// so each fires once), runs the built updater once and checks where things ended: the run
// ended in bounded time with the expected status and message; a recovered run left the flash
// exactly as a run without the fault does; a failed run left the configuration block as it was
// and an earlier backup file in place. docs/fault-matrix.md explains every cell.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "e2e/module_sim.h"
#include "support/package_builder.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t NVS_START = 0x9000, NVS_END = 0x10000;
constexpr std::size_t FS_START = 0x380000;
constexpr std::size_t CONFIG_START = 0x3FF000, CONFIG_END = 0x400000;

Bytes pattern(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    Bytes out(size);
    for (auto& b : out) {
        b = static_cast<std::uint8_t>(random());
    }
    return out;
}

using e2e::base64;

Bytes slice(const Bytes& data, std::size_t from, std::size_t to) {
    return Bytes(data.begin() + static_cast<std::ptrdiff_t>(from),
                 data.begin() + static_cast<std::ptrdiff_t>(to));
}

void write_file(const fs::path& path, const Bytes& data) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()),
               static_cast<std::streamsize>(data.size()));
}

// The module's flash before every run: settings in the configuration block, data in NVS and in
// the file-system area, zeros elsewhere (the simulator maps the file shared, so writing it
// while the module runs is what the module sees).
const Bytes kConfigBlock = pattern(CONFIG_END - CONFIG_START, 1);
const Bytes kNvs = pattern(NVS_END - NVS_START, 2);
const Bytes kFs = pattern(CONFIG_START - FS_START, 3);

void seed_flash(const fs::path& flash) {
    std::fstream file(flash, std::ios::binary | std::ios::in | std::ios::out);
    for (auto [at, data] : {std::pair{NVS_START, &kNvs}, std::pair{FS_START, &kFs},
                            std::pair{CONFIG_START, &kConfigBlock}}) {
        file.seekp(static_cast<std::streamoff>(at));
        file.write(reinterpret_cast<const char*>(data->data()),
                   static_cast<std::streamsize>(data->size()));
    }
}

enum class Op { FlashPackage, FlashImage, Wifi, CbRestore, CopyBackup, EraseFs };

const char* op_name(Op op) {
    switch (op) {
        case Op::FlashPackage:
            return "FlashPackage";
        case Op::FlashImage:
            return "FlashImage";
        case Op::Wifi:
            return "WifiSsid";
        case Op::CbRestore:
            return "CbRestore";
        case Op::CopyBackup:
            return "CopyBackup";
        case Op::EraseFs:
            return "EraseFs";
    }
    return "";
}

// What a successful run prints on standard output.
const char* success_line(Op op) {
    switch (op) {
        case Op::FlashPackage:
        case Op::FlashImage:
            return "Flash operation successful.";
        case Op::Wifi:
            return "";  // a settings change prints nothing
        case Op::CbRestore:
            return "Config block restored from ";
        case Op::CopyBackup:
            return "Partition saved to ";
        case Op::EraseFs:
            return "Flash file system erasure successful";
    }
    return "";
}

// A backup that existed before the run; a failed backup must leave it as it was.
const Bytes kEarlierBackup = pattern(1000, 4);

// Writes the files the operation needs into `work` and returns its command line.
std::vector<std::string> prepare(Op op, const fs::path& work) {
    switch (op) {
        case Op::FlashPackage: {
            // An application and an image that ends inside the configuration block (the
            // package adds its partition), which the protected write keeps: it reads the block
            // first and writes it back in place of the image's last 4096 bytes.
            const std::string script = R"({"version": "1",
                "partitions": {"tail": ["0x3FE000", "0x2000"]},
                "script": [["w", "ota_0", "app.bin"], ["w", "tail", "tail.bin"]]})";
            write_file(
                work / "fw.tar",
                testing_support::build_package(
                    {testing_support::PackageMember::text("script_4MB", script),
                     testing_support::PackageMember::bytes("app.bin", pattern(40000, 5)),
                     testing_support::PackageMember::bytes("tail.bin", pattern(0x2000, 6))}));
            return {"flash", "-t", (work / "fw.tar").string()};
        }
        case Op::FlashImage:
            write_file(work / "app.bin", pattern(40000, 7));
            return {"flash", "-f", (work / "app.bin").string(), "-p", "factory"};
        case Op::Wifi:
            return {"wifi", "--ssid", "faultnet"};
        case Op::CbRestore: {
            const Bytes block = pattern(4096, 8);
            std::ofstream(work / "new.cb") << base64(block) << "\n";
            return {"cb", "-r", "-f", (work / "new.cb").string()};
        }
        case Op::CopyBackup:
            write_file(work / "nvs.bin", kEarlierBackup);
            return {"copy", "-p", "nvs", "-f", (work / "nvs.bin").string()};
        case Op::EraseFs:
            return {"erase_fs"};
    }
    return {};
}

struct RunResult {
    e2e::Outcome outcome;
    Bytes flash;
    std::string log;
};

// Runs the operation once on a fresh module with the given faults armed.
RunResult run_operation(Op op, const std::vector<std::string>& faults, const fs::path& work) {
    std::vector<std::string> options = {"--log", (work / "sim.log").string()};
    for (const auto& f : faults) {
        options.insert(options.end(), {"--fault", f});
    }
    e2e::ModuleSim sim("4MB", options);
    EXPECT_FALSE(sim.port().empty()) << "esp32sim did not start";
    seed_flash(sim.flash_path());
    RunResult run;
    // Generous: the slowest cell waits out one erase-sized reply timeout.
    run.outcome = sim.updater(prepare(op, work), std::chrono::seconds(60));
    sim.stop();
    run.flash = sim.flash();
    std::ifstream log(work / "sim.log");
    run.log.assign(std::istreambuf_iterator<char>(log), std::istreambuf_iterator<char>());
    return run;
}

// The flash as a run without any fault leaves it, once per operation.
const Bytes& reference_flash(Op op) {
    static std::map<Op, Bytes> cache;
    auto found = cache.find(op);
    if (found == cache.end()) {
        const testing_support::TempDir work("updater-faults");
        RunResult run = run_operation(op, {}, work.path());
        EXPECT_EQ(run.outcome.status, 0) << "fault-free " << op_name(op) << ": " << run.outcome.err;
        found = cache.emplace(op, std::move(run.flash)).first;
    }
    return found->second;
}

enum class End { Recovered, Failed, Untouched };

// The configuration block afterwards: as it was, as a fault-free run leaves it, or as the
// flasher left it after a write that failed (not checked).
enum class Block { Kept, AsFaultFree, Unchecked };

struct Cell {
    const char* fault;  // column of the matrix
    Op op;
    std::vector<std::string> rules;
    End end;
    int status;           // for Failed
    const char* message;  // for Failed: what follows "Exception: "
    Block block;
};

std::string cell_name(const ::testing::TestParamInfo<Cell>& info) {
    return std::string(op_name(info.param.op)) + "_" + info.param.fault;
}

const char* const kGone = "Serial port ";  // "Serial port NAME is gone: ..."

// clang-format off
const Cell kCells[] = {
    // flash -t: an application, then an image whose end the configuration block replaces.
    {"DroppedResponse", Op::FlashPackage, {"drop:FLASH_DEFL_DATA:1"}, End::Recovered, 0, "", Block::Kept},
    {"ErrorStatus", Op::FlashPackage, {"error:FLASH_DEFL_BEGIN:2"}, End::Recovered, 0, "", Block::Kept},
    {"CorruptedByte", Op::FlashPackage, {"corrupt-reply:READ_FLASH:1"}, End::Failed, 1,
     "Digest mismatch reading flash at 0x003ff000", Block::Kept},
    {"Stall", Op::FlashPackage, {"stall:FLASH_DEFL_BEGIN:1:3500"}, End::Recovered, 0, "", Block::Kept},
    {"Disconnect", Op::FlashPackage, {"disconnect:FLASH_DEFL_DATA:2"}, End::Failed, 2, kGone, Block::Kept},
    {"FlashWriteError", Op::FlashPackage, {"write-error:FLASH_DEFL_DATA:1"}, End::Recovered, 0, "", Block::Kept},
    {"GarbledReplyTail", Op::FlashPackage, {"garble-tail:MEM_END:1"}, End::Recovered, 0, "", Block::Kept},
    // flash -f into factory, then the boot record.
    {"DroppedResponse", Op::FlashImage, {"drop:FLASH_DEFL_DATA:1"}, End::Recovered, 0, "", Block::Kept},
    {"ErrorStatus", Op::FlashImage, {"error:FLASH_DEFL_DATA:1"}, End::Recovered, 0, "", Block::Kept},
    {"CorruptedByte", Op::FlashImage, {"corrupt-flash:FLASH_DEFL_DATA:2"}, End::Recovered, 0, "", Block::Kept},
    {"Stall", Op::FlashImage, {"stall:FLASH_DEFL_BEGIN:1:3500"}, End::Recovered, 0, "", Block::Kept},
    {"Disconnect", Op::FlashImage, {"disconnect:FLASH_DEFL_DATA:2"}, End::Failed, 2, kGone, Block::Kept},
    {"FlashWriteError", Op::FlashImage, {"write-error:FLASH_DEFL_DATA:2"}, End::Recovered, 0, "", Block::Kept},
    {"GarbledReplyTail", Op::FlashImage, {"garble-tail:MEM_END:1"}, End::Recovered, 0, "", Block::Kept},
    // wifi --ssid: read the block, edit it, write it back.
    {"DroppedResponse", Op::Wifi, {"drop:FLASH_DEFL_DATA:1"}, End::Recovered, 0, "", Block::AsFaultFree},
    {"ErrorStatus", Op::Wifi, {"error:READ_FLASH:1"}, End::Failed, 1, "READ_FLASH failed", Block::Kept},
    {"CorruptedByte", Op::Wifi, {"corrupt-reply:READ_FLASH:1"}, End::Failed, 1,
     "Digest mismatch reading flash at 0x003ff000", Block::Kept},
    {"Stall", Op::Wifi, {"stall:FLASH_DEFL_BEGIN:1:3500"}, End::Recovered, 0, "", Block::AsFaultFree},
    {"Disconnect", Op::Wifi, {"disconnect:FLASH_DEFL_DATA:1"}, End::Failed, 2, kGone, Block::Kept},
    {"FlashWriteError", Op::Wifi, {"write-error:FLASH_DEFL_DATA:1"}, End::Recovered, 0, "", Block::AsFaultFree},
    {"GarbledReplyTail", Op::Wifi, {"garble-tail:MEM_END:1"}, End::Recovered, 0, "", Block::AsFaultFree},
    // cb -r: the block from a file.
    {"DroppedResponse", Op::CbRestore, {"drop:SPI_FLASH_MD5:2"}, End::Recovered, 0, "", Block::AsFaultFree},
    {"ErrorStatus", Op::CbRestore, {"error:FLASH_DEFL_BEGIN:1"}, End::Recovered, 0, "", Block::AsFaultFree},
    {"CorruptedByte", Op::CbRestore, {"corrupt-flash:FLASH_DEFL_DATA:1"}, End::Recovered, 0, "", Block::AsFaultFree},
    {"CorruptedByteEveryAttempt", Op::CbRestore,
     {"corrupt-flash:FLASH_DEFL_DATA:1", "corrupt-flash:FLASH_DEFL_DATA:2",
      "corrupt-flash:FLASH_DEFL_DATA:3"}, End::Failed, 1,
     "MD5 of file does not match data in flash!", Block::Unchecked},
    {"Stall", Op::CbRestore, {"stall:FLASH_DEFL_DATA:1:3500"}, End::Recovered, 0, "", Block::AsFaultFree},
    {"Disconnect", Op::CbRestore, {"disconnect:FLASH_DEFL_DATA:1"}, End::Failed, 2, kGone, Block::Kept},
    {"FlashWriteError", Op::CbRestore, {"write-error:FLASH_DEFL_DATA:1"}, End::Recovered, 0, "", Block::AsFaultFree},
    {"GarbledReplyTail", Op::CbRestore, {"garble-tail:MEM_END:1"}, End::Recovered, 0, "", Block::AsFaultFree},
    // copy -p nvs: a raw backup over an earlier one.
    {"DroppedResponse", Op::CopyBackup, {"drop:READ_FLASH:1"}, End::Failed, 1,
     "Timed out waiting for the response to READ_FLASH", Block::Kept},
    {"ErrorStatus", Op::CopyBackup, {"error:READ_FLASH:1"}, End::Failed, 1, "READ_FLASH failed", Block::Kept},
    {"CorruptedByte", Op::CopyBackup, {"corrupt-reply:READ_FLASH:1"}, End::Failed, 1,
     "Digest mismatch reading flash at 0x00009000", Block::Kept},
    {"Stall", Op::CopyBackup, {"stall:READ_FLASH:1:1500"}, End::Recovered, 0, "", Block::Kept},
    {"Disconnect", Op::CopyBackup, {"disconnect:READ_FLASH:1"}, End::Failed, 2, kGone, Block::Kept},
    {"FlashWriteError", Op::CopyBackup, {"write-error:READ_FLASH:1"}, End::Untouched, 0, "", Block::Kept},
    {"GarbledReplyTail", Op::CopyBackup, {"garble-tail:MEM_END:1"}, End::Recovered, 0, "", Block::Kept},
    // erase_fs: one erase of the file-system area, checked blank.
    {"DroppedResponse", Op::EraseFs, {"drop:SPI_FLASH_MD5:2"}, End::Recovered, 0, "", Block::Kept},
    {"ErrorStatus", Op::EraseFs, {"error:ERASE_REGION:1"}, End::Recovered, 0, "", Block::Kept},
    {"CorruptedByte", Op::EraseFs, {"corrupt-flash:ERASE_REGION:1"}, End::Recovered, 0, "", Block::Kept},
    {"Stall", Op::EraseFs, {"stall:ERASE_REGION:1:3500"}, End::Recovered, 0, "", Block::Kept},
    {"Disconnect", Op::EraseFs, {"disconnect:ERASE_REGION:1"}, End::Failed, 2, kGone, Block::Kept},
    {"FlashWriteError", Op::EraseFs, {"write-error:ERASE_REGION:1"}, End::Recovered, 0, "", Block::Kept},
    {"GarbledReplyTail", Op::EraseFs, {"garble-tail:MEM_END:1"}, End::Recovered, 0, "", Block::Kept},
};
// clang-format on

class FaultMatrix : public ::testing::TestWithParam<Cell> {};

TEST_P(FaultMatrix, EndsAsExpectedAndKeepsTheBlock) {
    const Cell& cell = GetParam();
    const Bytes& reference = reference_flash(cell.op);
    const testing_support::TempDir work("updater-faults");
    const RunResult run = run_operation(cell.op, cell.rules, work.path());
    const e2e::Outcome& out = run.outcome;
    ASSERT_NE(out.status, -1) << "the run did not end in time\n" << out.err;
    ASSERT_EQ(run.flash.size(), reference.size());

    // Every armed fault fired: a cell whose fault never hit proves nothing.
    for (const auto& rule : cell.rules) {
        EXPECT_THAT(run.log, HasSubstr("FAULT " + rule)) << run.log;
    }

    const fs::path backup = work.path() / "nvs.bin";
    switch (cell.end) {
        case End::Recovered:
        case End::Untouched:
            EXPECT_EQ(out.status, 0) << out.err;
            EXPECT_THAT(out.out, HasSubstr(success_line(cell.op)));
            EXPECT_THAT(out.err, Not(HasSubstr("Exception")));
            // The retried run ends exactly where a run without the fault ends.
            EXPECT_TRUE(run.flash == reference) << "the flash differs from a fault-free run";
            if (cell.op == Op::CopyBackup) {
                EXPECT_EQ(e2e::read_file(backup), kNvs);
            }
            if (cell.end == End::Untouched) {
                EXPECT_EQ(slice(run.flash, NVS_START, NVS_END), kNvs);
                EXPECT_EQ(slice(run.flash, FS_START, CONFIG_START), kFs);
            }
            break;
        case End::Failed:
            EXPECT_EQ(out.status, cell.status) << out.err;
            EXPECT_THAT(out.err, HasSubstr(std::string("Exception: ") + cell.message));
            if (*success_line(cell.op) != '\0') {
                EXPECT_THAT(out.out, Not(HasSubstr(success_line(cell.op))));
            }
            if (cell.op == Op::CopyBackup) {
                // The earlier backup stays, and no half-written file is left beside it.
                EXPECT_EQ(e2e::read_file(backup), kEarlierBackup);
                std::vector<std::string> files;
                for (const auto& entry : fs::directory_iterator(work.path())) {
                    files.push_back(entry.path().filename().string());
                }
                EXPECT_THAT(files, ::testing::UnorderedElementsAre("nvs.bin", "sim.log"));
            }
            break;
    }
    const Bytes block = slice(run.flash, CONFIG_START, CONFIG_END);
    if (cell.block == Block::Kept) {
        EXPECT_EQ(block, kConfigBlock) << "the configuration block changed";
    } else if (cell.block == Block::AsFaultFree) {
        EXPECT_EQ(block, slice(reference, CONFIG_START, CONFIG_END));
        EXPECT_NE(block, kConfigBlock);
    }
}

INSTANTIATE_TEST_SUITE_P(Cells, FaultMatrix, ::testing::ValuesIn(kCells), cell_name);

}  // namespace
