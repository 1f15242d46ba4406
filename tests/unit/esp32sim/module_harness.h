/*
 * Wires a module to an in-memory flash, a link that records what is sent, and a clock that stands
 * still until a test moves it. Commands go straight into the module, and its output collects in
 * the link until one of the take methods decodes and clears it. Output left untaken is therefore
 * counted with the next command's replies. The harness starts in download mode with the boot text
 * discarded; tests that need the stub upload it first.
 */
#pragma once
// Drives the simulator's module directly: commands in, decoded frames and text out.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "esp/protocol.h"
#include "esp/slip.h"
#include "esp/stub_image.h"
#include "module.h"

namespace esp32sim::testing {

namespace proto = esp::proto;

struct CapturingLink : ModuleLink {
    Bytes sent;
    int disconnects = 0;
    void send(std::span<const std::uint8_t> bytes) override {
        sent.insert(sent.end(), bytes.begin(), bytes.end());
    }
    void disconnect() override { ++disconnects; }
};

class ModuleHarness {
  public:
    // The module's clock refers to this object, so a harness must stay where it was constructed. A
    // clock passed in the options is replaced.
    explicit ModuleHarness(std::vector<FaultRule> rules = {}, std::string log_path = {},
                           std::uint32_t flash_size = 4u << 20, ModuleOptions options = {})
        : flash(flash_size),
          faults(std::move(rules)),
          log(log_path.empty() ? CommandLog() : CommandLog(log_path)),
          module(flash, link, faults, log, with_clock(options)) {
        module.boot(true);
        // Drops the boot text, which would otherwise precede the first reply in the link's buffer.
        take_text();
    }

    // Everything the module sent since the last call, split into frames and text.
    std::vector<proto::Response> take_responses() {
        esp::SlipDecoder d;
        d.feed(link.sent);
        link.sent.clear();
        std::vector<proto::Response> out;
        while (auto f = d.next_frame()) {
            // Frames that do not parse as responses, such as the stub's greeting, are dropped
            // here; take_frames() keeps them.
            if (auto r = proto::parse_response(*f)) {
                out.push_back(*r);
            }
        }
        return out;
    }
    std::vector<Bytes> take_frames() {
        esp::SlipDecoder d;
        d.feed(link.sent);
        link.sent.clear();
        std::vector<Bytes> out;
        while (auto f = d.next_frame()) {
            out.push_back(*f);
        }
        return out;
    }
    std::string take_text() {
        std::string s(link.sent.begin(), link.sent.end());
        link.sent.clear();
        return s;
    }

    void send(std::uint8_t op, const Bytes& payload, std::uint32_t checksum = 0) {
        module.receive(esp::slip_encode(proto::command_packet(op, payload, checksum)));
    }
    // One command, exactly one response expected.
    proto::Response command(std::uint8_t op, const Bytes& payload, std::uint32_t checksum = 0) {
        send(op, payload, checksum);
        auto r = take_responses();
        // EXPECT rather than ASSERT, because a function that returns a value cannot use ASSERT.
        EXPECT_EQ(r.size(), 1u) << "responses to " << proto::op_name(op);
        return r.empty() ? proto::Response{} : r.front();
    }
    // Leaves the reply in the link, for the caller to take or to find absent.
    void data_command(std::uint8_t op, std::span<const std::uint8_t> data, std::uint32_t seq) {
        send(op, proto::data_payload(data, seq), proto::checksum(data));
    }

    static Bytes words(std::initializer_list<std::uint32_t> ws) {
        Bytes b;
        for (auto w : ws) {
            proto::put_u32(b, w);
        }
        return b;
    }

    // Status byte pair: ROM [status, error, 0, 0] / stub [code, 0].
    static std::uint8_t failure(const proto::Response& r, bool stub) {
        // The status sits at the end, after any result data. 0xEE marks a reply too short to hold
        // one. For the ROM, {1, 5, 0, 0} gives 5 and {0, 0, 0, 0} gives 0.
        if (stub) {
            return r.data.size() >= 2 ? r.data[r.data.size() - 2] : 0xEE;
        }
        if (r.data.size() < 4) {
            return 0xEE;
        }
        return r.data[r.data.size() - 4] == 0 ? 0 : r.data[r.data.size() - 3];
    }

    // The client's upload sequence; returns the frames sent after MEM_END.
    std::vector<Bytes> upload_stub(const Bytes& text, const Bytes& data, std::uint32_t entry,
                                   bool bad_checksum = false) {
        const auto& stub = esp::esp32_stub();
        auto segment = [&](const Bytes& seg, std::uint32_t address) {
            // Rounds up: 0x1938 bytes give two blocks, one of 0x1800 and one of 0x138.
            std::uint32_t blocks = static_cast<std::uint32_t>((seg.size() + 0x17FF) / 0x1800);
            EXPECT_EQ(
                failure(command(proto::MEM_BEGIN, words({static_cast<std::uint32_t>(seg.size()),
                                                         blocks, 0x1800, address})),
                        false),
                0);
            for (std::uint32_t i = 0; i < blocks; ++i) {
                std::span<const std::uint8_t> block(
                    seg.data() + i * 0x1800,
                    std::min<std::size_t>(0x1800, seg.size() - i * 0x1800));
                // Flips one bit in the checksum of each segment's first block; the data itself
                // stays correct.
                std::uint32_t chk = proto::checksum(block) ^ (bad_checksum && i == 0 ? 1 : 0);
                send(proto::MEM_DATA, proto::data_payload(block, i), chk);
                // Block replies are discarded, so a refused block shows only in the outcome of
                // MEM_END.
                take_responses();
            }
        };
        segment(text, stub.text_start);
        segment(data, stub.data_start);
        send(proto::MEM_END, words({0, entry}));
        return take_frames();
    }
    void start_stub() {
        const auto& stub = esp::esp32_stub();
        auto frames = upload_stub(stub.text, stub.data, stub.entry);
        // The reply to MEM_END and then the greeting. A failed ASSERT leaves only this function,
        // not the calling test.
        ASSERT_EQ(frames.size(), 2u);
        ASSERT_EQ(frames[1], (Bytes{'O', 'H', 'A', 'I'}));
        ASSERT_EQ(module.state(), ModuleState::Stub);
    }

    // The module's time: it moves only when a test moves it.
    std::chrono::steady_clock::time_point now{};
    // Members are constructed in this order, so the time, flash, link, faults and log exist before
    // the module that is given them, and outlive it.
    NorFlash flash;
    CapturingLink link;
    FaultPlan faults;
    CommandLog log;
    Module module;

  private:
    ModuleOptions with_clock(ModuleOptions options) {
        options.clock = [this] { return now; };
        return options;
    }
};

}  // namespace esp32sim::testing
