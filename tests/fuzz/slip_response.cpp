// Bytes from the module's side of the line: SLIP frames mixed with boot text and garbage,
// decoded whole and in pieces, then read as responses (and requests) with the status check
// the flasher applies. Any split of the stream must give the same frames, every frame must
// survive re-encoding, and parsing must never read outside a frame.
#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "esp/connection.h"
#include "esp/loader.h"
#include "esp/protocol.h"
#include "esp/slip.h"
#include "fuzz/fuzz_check.h"

namespace {

struct Decoded {
    std::vector<esp::Bytes> frames;
    std::string noise;
    std::size_t bad = 0;
};

Decoded decode(std::span<const std::uint8_t> stream, std::size_t piece) {
    esp::SlipDecoder decoder;
    Decoded out;
    for (std::size_t at = 0; at < stream.size(); at += piece) {
        decoder.feed(stream.subspan(at, std::min(piece, stream.size() - at)));
        while (auto frame = decoder.next_frame()) {
            out.frames.push_back(std::move(*frame));
        }
        out.noise += decoder.take_noise();
    }
    out.bad = decoder.bad_frames();
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    const std::size_t piece = data[0] % 17 + 1;
    const std::size_t expected = data[1] % 40;
    const std::span<const std::uint8_t> stream(data + 2, size - 2);

    const Decoded whole = decode(stream, stream.size() + 1);
    const Decoded split = decode(stream, piece);
    FUZZ_CHECK(whole.frames == split.frames);
    FUZZ_CHECK(whole.noise == split.noise);
    FUZZ_CHECK(whole.bad == split.bad);

    for (const esp::Bytes& frame : whole.frames) {
        FUZZ_CHECK(!frame.empty());
        const Decoded again = decode(esp::slip_encode(frame), 3);
        FUZZ_CHECK(again.frames.size() == 1 && again.frames[0] == frame);
        FUZZ_CHECK(again.noise.empty() && again.bad == 0);

        if (auto response = esp::proto::parse_response(frame)) {
            FUZZ_CHECK(frame.size() >= esp::proto::HEADER_LEN);
            const esp::Bytes packet =
                esp::proto::response_packet(response->op, response->value, response->data);
            FUZZ_CHECK(packet.size() <= frame.size() &&
                       std::equal(packet.begin(), packet.end(), frame.begin()));
            for (auto form : {esp::StatusForm::Rom, esp::StatusForm::Stub}) {
                try {
                    const esp::Reply reply = esp::check_status(*response, form, expected);
                    FUZZ_CHECK(reply.data.size() == expected);
                    FUZZ_CHECK(response->data.size() > expected && response->data[expected] == 0);
                    FUZZ_CHECK(reply.value == response->value);
                } catch (const esp::FlasherError&) {
                }
            }
        }
        if (auto command = esp::proto::parse_command(frame)) {
            FUZZ_CHECK(esp::proto::command_packet(command->op, command->payload,
                                                  command->checksum) == frame);
        }
    }
    return 0;
}
