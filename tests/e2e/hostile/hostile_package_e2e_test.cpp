// Hostile firmware packages, flashed with the built updater onto esp32sim: decompression
// bombs, members larger than any flash, deeply nested and huge JSON, links and "../" names.
// Each must end with a clear message, leave the module's flash exactly as it was, and keep
// the updater's peak memory (getrusage of the waited-for children) under a fixed bound.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <zlib.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "e2e/module_sim.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using e2e::MiB;

#if defined(__SANITIZE_ADDRESS__)
#define HOSTILE_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HOSTILE_UNDER_ASAN 1
#endif
#endif

#if defined(HOSTILE_UNDER_ASAN)
// The sanitizer build's shadow memory and quarantine come on top of what the program uses.
constexpr long MEMORY_BOUND_KIB = 768 * 1024;
#else
constexpr long MEMORY_BOUND_KIB = 128 * 1024;
#endif

// Largest resident set of any child that has ended and been waited for, in KiB.
long children_peak_kib() {
    struct rusage usage {};
    getrusage(RUSAGE_CHILDREN, &usage);
    return usage.ru_maxrss;
}

// One gzip member; members may be concatenated and still form one gzip stream.
Bytes gzip(const Bytes& data) {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY), Z_OK);
    Bytes out(deflateBound(&z, data.size()) + 64);
    z.next_in = const_cast<Bytes::value_type*>(data.data());
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// A ustar header block; `type` '0' regular, '1' hard link, '2' symbolic link.
Bytes tar_header(const std::string& name, std::uint64_t size, char type = '0',
                 const std::string& link = "") {
    std::array<char, 512> h{};
    std::memcpy(h.data(), name.data(), std::min<std::size_t>(name.size(), 100));
    std::snprintf(&h[100], 8, "%07o", 0644);
    std::snprintf(&h[108], 8, "%07o", 0);
    std::snprintf(&h[116], 8, "%07o", 0);
    std::snprintf(&h[124], 12, "%011llo", static_cast<unsigned long long>(size));
    std::snprintf(&h[136], 12, "%011o", 0);
    std::memset(&h[148], ' ', 8);
    h[156] = type;
    std::memcpy(&h[157], link.data(), std::min<std::size_t>(link.size(), 100));
    std::memcpy(&h[257], "ustar", 6);
    std::memcpy(&h[263], "00", 2);
    unsigned sum = 0;
    for (char c : h) {
        sum += static_cast<unsigned char>(c);
    }
    std::snprintf(&h[148], 8, "%06o", sum);
    return Bytes(h.begin(), h.end());
}

// Header, data and the padding to the next 512-byte block.
Bytes tar_member(const std::string& name, const std::string& data) {
    Bytes out = tar_header(name, data.size());
    out.insert(out.end(), data.begin(), data.end());
    out.resize((out.size() + 511) / 512 * 512, 0);
    return out;
}

const Bytes TAR_END(1024, 0);

// A gzip stream built from pieces: small parts compressed as they are, and runs of zero bytes
// as one precompressed mebibyte repeated, so that gigabytes cost only kilobytes per MiB here.
class GzipPackage {
  public:
    GzipPackage& add(const Bytes& raw) {
        append(gzip(raw));
        return *this;
    }
    GzipPackage& member(const std::string& name, const std::string& data) {
        return add(tar_member(name, data));
    }
    // A member whose header declares `mib` MiB, followed by that many zero bytes.
    GzipPackage& zero_member(const std::string& name, std::uint64_t mib) {
        add(tar_header(name, mib * MiB));
        for (std::uint64_t i = 0; i < mib; ++i) {
            append(zero_mib());
        }
        return *this;
    }
    Bytes finish() {
        add(TAR_END);
        return std::move(bytes_);
    }

  private:
    static const Bytes& zero_mib() {
        static const Bytes once = gzip(Bytes(MiB, 0));
        return once;
    }
    void append(const Bytes& b) { bytes_.insert(bytes_.end(), b.begin(), b.end()); }
    Bytes bytes_;
};

const std::string WRITE_APP = R"({"version": 1, "script": [["w", "ota_0", "app.bin"]]})";

class HostilePackages : public ::testing::Test {
  protected:
    // Flashes the package and checks the outcome; returns standard error.
    void expect_refused(const std::string& what, const Bytes& package, int status,
                        const std::string& message) {
        SCOPED_TRACE(what);
        const auto path = sim.dir() / "package.tar.gz";
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(package.data()),
                   static_cast<std::streamsize>(package.size()));
        const Bytes before = sim.flash();
        const e2e::Outcome run =
            sim.updater({"flash", "-t", path.string()}, std::chrono::seconds(120));
        EXPECT_EQ(run.status, status) << run.err;
        EXPECT_NE(run.err.find(message), std::string::npos) << run.err;
        EXPECT_TRUE(sim.flash() == before) << "the module's flash was changed";
        EXPECT_LT(children_peak_kib(), MEMORY_BOUND_KIB);
        sim.reset_to_loader();
    }

    void TearDown() override {
        std::fprintf(stderr, "peak resident memory of the runs so far: %ld KiB (bound %ld KiB)\n",
                     children_peak_kib(), MEMORY_BOUND_KIB);
    }

    e2e::ModuleSim sim{"4MB"};
};

TEST_F(HostilePackages, AnOrdinaryPackageIsWritten) {
    // The same harness with a sound package: the checks below can tell a write from none.
    const Bytes before = sim.flash();
    const auto path = sim.dir() / "good.tar.gz";
    const Bytes package = GzipPackage()
                              .member("script_4MB", WRITE_APP)
                              .member("app.bin", std::string(4096, 'A'))
                              .finish();
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(package.data()),
               static_cast<std::streamsize>(package.size()));
    const e2e::Outcome run = sim.updater({"flash", "-t", path.string()}, std::chrono::seconds(120));
    ASSERT_EQ(run.status, 0) << run.err;
    const Bytes after = sim.flash();
    EXPECT_TRUE(e2e::all_bytes(after, 0x1A0000, 0x1A1000, 'A'));
    EXPECT_TRUE(std::equal(after.begin() + 0x3FF000, after.end(), before.begin() + 0x3FF000));
}

TEST_F(HostilePackages, DecompressionBombsAndOversizedMembersAreRefused) {
    // 4 GiB of zeros in one member: about 4 MiB of gzip.
    expect_refused(
        "one member of 4 GiB",
        GzipPackage().member("script_4MB", WRITE_APP).zero_member("app.bin", 4096).finish(), 1,
        "Exception: Firmware package member 'app.bin' is larger than the largest "
        "flash (4294967296 bytes, at most 16777216)");
    // The same 4 GiB spread over members that each fit a flash.
    GzipPackage spread;
    spread.member("script_4MB", WRITE_APP);
    for (int i = 0; i < 256; ++i) {
        spread.zero_member("part" + std::to_string(i), 16);
    }
    expect_refused("4 GiB in members of 16 MiB", spread.finish(), 1,
                   "Exception: Firmware package expands to more than 67108864 bytes; refusing "
                   "to read it");
    // An image one MiB larger than the largest flash, named by the script.
    expect_refused(
        "a 17 MiB image",
        GzipPackage().member("script_4MB", WRITE_APP).zero_member("app.bin", 17).finish(), 1,
        "Exception: Firmware package member 'app.bin' is larger than the largest "
        "flash (17825792 bytes, at most 16777216)");
}

TEST_F(HostilePackages, DeeplyNestedAndHugeJsonAreRefused) {
    expect_refused("a million opening brackets",
                   GzipPackage()
                       .member("script_4MB", std::string(1000000, '['))
                       .member("script", "[]")
                       .finish(),
                   1,
                   "Exception: Firmware package member 'script_4MB' nests JSON deeper than 64 "
                   "levels; refusing it");
    // Valid JSON: eight MiB of instructions, every one an erase of NVS.
    std::string huge = R"({"version": 1, "script": [)";
    while (huge.size() < 8 * MiB) {
        huge += R"(["e", "nvs"],)";
    }
    huge += R"(["e", "nvs"]]})";
    expect_refused("eight MiB of instructions", GzipPackage().member("script_4MB", huge).finish(),
                   1,
                   "Exception: Firmware package member 'script_4MB' is too large for a script "
                   "document");
}

TEST_F(HostilePackages, LinksAndPathNamesAreNotImages) {
    const std::string missing =
        "Exception: Firmware package has no member 'app.bin' (named by instruction #1)";
    expect_refused("a symbolic link to a system file",
                   GzipPackage()
                       .member("script_4MB", WRITE_APP)
                       .add(tar_header("app.bin", 0, '2', "/etc/passwd"))
                       .finish(),
                   1,
                   "Exception: Firmware package has no member 'app.bin' (a link to "
                   "'/etc/passwd', outside the package; named by instruction #1)");
    // A hard link stands only for a regular member before it (a file tar added twice).
    expect_refused("a hard link to a later member",
                   GzipPackage()
                       .member("script_4MB", WRITE_APP)
                       .add(tar_header("app.bin", 0, '1', "real.bin"))
                       .member("real.bin", std::string(4096, 'B'))
                       .finish(),
                   1, missing);
    expect_refused("a hard link to a symbolic link",
                   GzipPackage()
                       .member("script_4MB", WRITE_APP)
                       .add(tar_header("sym.bin", 0, '2', "/etc/passwd"))
                       .add(tar_header("app.bin", 0, '1', "sym.bin"))
                       .finish(),
                   1, missing);
    // Names are matched exactly: none of these is "app.bin", and none reaches the disk.
    const auto escaped = sim.dir() / "escaped.bin";
    expect_refused("names that climb out",
                   GzipPackage()
                       .member("script_4MB", WRITE_APP)
                       .member("../app.bin", "x")
                       .member("./app.bin", "x")
                       .member("/app.bin", "x")
                       .member("../../../../../../.." + escaped.string(), "x")
                       .finish(),
                   1, missing);
    EXPECT_FALSE(std::filesystem::exists(escaped));
    expect_refused("script documents only under climbing names",
                   GzipPackage()
                       .member("../script_4MB", WRITE_APP)
                       .member("/script", R"([["w", "ota_0", "app.bin"]])")
                       .member("app.bin", "x")
                       .finish(),
                   2, "Your board is not supported by this firmware package");
}

TEST_F(HostilePackages, PackageTextInMessagesCannotDriveTheTerminal) {
    // A member name that clears the screen and prints a fake success line, and a target whose
    // NUL would otherwise cut the message before the rest of it.
    expect_refused("escape sequences in a member name",
                   GzipPackage()
                       .member("script_4MB",
                               R"({"version": 1, "script": [["w", "ota_0",
                                   "x\u001b[2J\rFlash operation successful."]]})")
                       .finish(),
                   1,
                   "Exception: Firmware package has no member "
                   "'x\\x1B[2J\\x0DFlash operation successful.' (named by instruction #1)");
    expect_refused("a NUL in an erase target",
                   GzipPackage()
                       .member("script_4MB",
                               R"({"version": 1, "script": [["e", "fs\u0000\u009b2J", "0x1000"]]})")
                       .finish(),
                   2, "Invalid erase target fs\\x00\\xC2\\x9B2J: not a partition");
}

}  // namespace
