/*
 * Converts between raw packets and SLIP frames. The decoder runs each byte through a three-state
 * machine that persists across feed() calls, so a frame may arrive in pieces of any size. Finished
 * frames queue up for next_frame(), while bytes outside frames go to the noise text and, with
 * resync, also into a shadow frame.
 */
#include "esp/slip.h"

namespace esp {

Bytes slip_encode(std::span<const std::uint8_t> payload) {
    Bytes out;
    // Room for both delimiters and a few escapes; a payload with more of them just makes the
    // vector grow. Payload C0 01 DB becomes C0 DB DC 01 DB DD C0.
    out.reserve(payload.size() + payload.size() / 32 + 2);
    out.push_back(SLIP_END);
    for (std::uint8_t b : payload) {
        if (b == SLIP_END) {
            out.push_back(SLIP_ESC);
            out.push_back(SLIP_ESC_END);
        } else if (b == SLIP_ESC) {
            out.push_back(SLIP_ESC);
            out.push_back(SLIP_ESC_ESC);
        } else {
            out.push_back(b);
        }
    }
    out.push_back(SLIP_END);
    return out;
}

void SlipDecoder::append(std::uint8_t b) {
    if (current_.size() >= SLIP_MAX_FRAME) {
        current_bad_ = true;
        return;
    }
    current_.push_back(b);
}

void SlipDecoder::outside(std::uint8_t b) {
    if (b == SLIP_END) {
        // This 0xC0 closes the shadow frame and also opens a regular one. If it was really the
        // closing byte of a frame, the opening 0xC0 of the next finds current_ empty and is
        // skipped in feed(), which puts the decoder back in step.
        if (!shadow_.empty() && !shadow_bad_ && !shadow_escape_) {
            frames_.push_back(std::move(shadow_));
        }
        shadow_.clear();
        shadow_escape_ = false;
        shadow_bad_ = false;
        state_ = State::Inside;
        current_.clear();
        current_bad_ = false;
        return;
    }
    // Caps the noise at 64 KiB; later bytes are dropped until take_noise() empties it.
    if (noise_.size() < 64 * 1024) {
        noise_.push_back(static_cast<char>(b));
    }
    // Nothing is collected before the first regular frame has closed, so boot text ahead of it is
    // not offered as a frame.
    if (!resync_ || !after_frame_ || shadow_bad_) {
        return;
    }
    if (shadow_.size() >= SLIP_MAX_FRAME) {
        shadow_bad_ = true;
        shadow_.clear();
    } else if (shadow_escape_) {
        shadow_escape_ = false;
        if (b == SLIP_ESC_END) {
            shadow_.push_back(SLIP_END);
        } else if (b == SLIP_ESC_ESC) {
            shadow_.push_back(SLIP_ESC);
        } else {
            shadow_bad_ = true;
            shadow_.clear();
        }
    } else if (b == SLIP_ESC) {
        shadow_escape_ = true;
    } else {
        shadow_.push_back(b);
    }
}

void SlipDecoder::feed(std::span<const std::uint8_t> data) {
    for (std::uint8_t b : data) {
        switch (state_) {
            case State::Outside:
                outside(b);
                break;
            case State::Inside:
                if (b == SLIP_END) {
                    // The current_bad_ test matters: a frame whose first bytes were an invalid
                    // escape is empty too, but must still be closed and counted.
                    if (current_.empty() && !current_bad_) {
                        // C0 C0: an empty frame, or the end of one frame directly followed by
                        // the start of the next; either way a frame starts here.
                        break;
                    }
                    if (current_bad_) {
                        ++bad_frames_;
                    } else {
                        frames_.push_back(std::move(current_));
                    }
                    // Needed after the move as well, since a moved-from vector has no guaranteed
                    // content.
                    current_.clear();
                    current_bad_ = false;
                    state_ = State::Outside;
                    after_frame_ = true;
                } else if (b == SLIP_ESC) {
                    state_ = State::Escape;
                } else {
                    append(b);
                }
                break;
            case State::Escape:
                if (b == SLIP_ESC_END) {
                    append(SLIP_END);
                } else if (b == SLIP_ESC_ESC) {
                    append(SLIP_ESC);
                } else {
                    // Only marks the frame; the decoder keeps reading it until a closing 0xC0,
                    // which then drops it.
                    current_bad_ = true;
                }
                state_ = State::Inside;
                break;
        }
    }
}

std::optional<Bytes> SlipDecoder::next_frame() {
    // Frames are taken by advancing head_ rather than erasing from the front. The list is cleared
    // as soon as the last one is taken, because has_frame() looks only at whether frames_ is
    // empty.
    if (head_ >= frames_.size()) {
        frames_.clear();
        head_ = 0;
        return std::nullopt;
    }
    Bytes frame = std::move(frames_[head_++]);
    if (head_ >= frames_.size()) {
        frames_.clear();
        head_ = 0;
    }
    return frame;
}

std::span<const std::uint8_t> SlipDecoder::partial() const {
    if (state_ == State::Outside) {
        return {};
    }
    return current_;
}

std::string SlipDecoder::take_noise() {
    std::string out;
    out.swap(noise_);
    return out;
}

// bad_frames_ and resync_ survive: the count runs over the decoder's whole life.
void SlipDecoder::reset() {
    state_ = State::Outside;
    current_.clear();
    frames_.clear();
    head_ = 0;
    noise_.clear();
    current_bad_ = false;
    after_frame_ = false;
    shadow_.clear();
    shadow_escape_ = false;
    shadow_bad_ = false;
}

}  // namespace esp
