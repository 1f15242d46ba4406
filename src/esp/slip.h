#pragma once
// SLIP framing of the ESP32 serial loader: 0xC0 delimits frames, 0xDB escapes 0xC0 and 0xDB.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace esp {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t SLIP_END = 0xC0;
constexpr std::uint8_t SLIP_ESC = 0xDB;
constexpr std::uint8_t SLIP_ESC_END = 0xDC;
constexpr std::uint8_t SLIP_ESC_ESC = 0xDD;

// The whole frame: 0xC0, escaped payload, 0xC0.
Bytes slip_encode(std::span<const std::uint8_t> payload);

// No reply of the loader or the stub comes near this; a longer frame is line garbage.
constexpr std::size_t SLIP_MAX_FRAME = 64 * 1024;

// Incremental decoder: feed bytes as they arrive, take complete frames out.
// Bytes outside frames (boot text, application output, garbage) are kept aside as "noise" so a
// caller can look for a boot banner. Empty frames (C0 C0) are dropped. An invalid escape
// (0xDB followed by anything but 0xDC/0xDD) spoils the frame: it is dropped and counted, as is
// a frame longer than SLIP_MAX_FRAME (its bytes are not kept, so memory stays bounded).
//
// With `resync`, the bytes between the closing 0xC0 of a frame and the next 0xC0 are offered as
// a frame as well (and still kept as noise). When the line garbles the end of a frame, its
// closing 0xC0 included, the decoder takes the opening 0xC0 of the next frame for the end of
// the garbled one; the next frame's bytes then follow "outside" and would be lost. The reader
// skips what does not parse, so the extra frames cost nothing when the stream is clean.
class SlipDecoder {
  public:
    explicit SlipDecoder(bool resync = false) : resync_(resync) {}

    void feed(std::span<const std::uint8_t> data);
    // The next complete frame, oldest first.
    std::optional<Bytes> next_frame();
    bool has_frame() const { return !frames_.empty(); }
    // The bytes of the frame being received, not yet closed by its 0xC0; empty outside a
    // frame. A spoilt frame (one the closing 0xC0 will drop) shows the bytes kept so far: a
    // reader can still tell from its header what it was meant to be.
    std::span<const std::uint8_t> partial() const;

    // Text seen outside frames since the last take_noise().
    std::string take_noise();
    std::size_t bad_frames() const { return bad_frames_; }
    // Forget everything buffered (after a speed change or a reset).
    void reset();

  private:
    void append(std::uint8_t b);
    void outside(std::uint8_t b);

    enum class State { Outside, Inside, Escape };
    State state_ = State::Outside;
    Bytes current_;
    std::vector<Bytes> frames_;
    std::size_t head_ = 0;  // index of the oldest frame not yet taken
    std::string noise_;
    std::size_t bad_frames_ = 0;
    bool current_bad_ = false;

    // Resynchronisation: the candidate frame collected outside frames since the last close.
    bool resync_ = false;
    bool after_frame_ = false;
    Bytes shadow_;
    bool shadow_escape_ = false;
    bool shadow_bad_ = false;
};

}  // namespace esp
