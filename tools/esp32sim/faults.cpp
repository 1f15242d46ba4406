/*
 * Turns fault rule text into FaultRule values and decides when each one fires. Parsing is strict:
 * text that does not fit its kind's form ends in std::invalid_argument, so FaultPlan can rely on
 * what it is given. The plan then keeps two separate tallies, commands in on_command and host
 * bytes in count_bytes, which share one used flag per rule so that a rule fires once. The plan
 * only reports what is due; carrying it out is left to the caller.
 */
#include "faults.h"

#include <charconv>

#include "esp/protocol.h"

namespace esp32sim {

namespace {

// Never returns an empty vector: text without a separator gives one part, and "a::b" gives three
// with an empty middle. The parts are views into s and must not outlive it.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (true) {
        std::size_t pos = s.find(sep, start);
        out.push_back(s.substr(start, pos - start));
        if (pos == std::string_view::npos) {
            return out;
        }
        start = pos + 1;
    }
}

// Accepts the whole string or nothing: a sign, trailing characters, an empty string or a value
// beyond 64 bits gives nullopt. The 0x prefix is removed by hand because from_chars does not take
// one.
std::optional<std::uint64_t> parse_number(std::string_view s, int base = 10) {
    if (base == 16 && (s.starts_with("0x") || s.starts_with("0X"))) {
        s.remove_prefix(2);
    }
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
    if (ec != std::errc() || p != s.data() + s.size() || s.empty()) {
        return std::nullopt;
    }
    return v;
}

// An empty result has two meanings, so `any` tells them apart: true for "*", false for a command
// that was not recognised.
std::optional<std::uint8_t> parse_op(std::string_view s, bool& any) {
    any = false;
    if (s == "*") {
        any = true;
        return std::nullopt;
    }
    // Hex needs its prefix; a bare "11" is looked up as a name instead. 0x100 is refused rather
    // than cut down to a byte.
    if (s.starts_with("0x") || s.starts_with("0X")) {
        auto v = parse_number(s, 16);
        if (v && *v <= 0xFF) {
            return static_cast<std::uint8_t>(*v);
        }
        return std::nullopt;
    }
    for (int op = 0; op <= 0xFF; ++op) {
        if (esp::proto::op_name(static_cast<std::uint8_t>(op)) == s) {
            return static_cast<std::uint8_t>(op);
        }
    }
    return std::nullopt;
}

}  // namespace

FaultRule parse_fault(std::string_view text) {
    auto bad = [&](const std::string& why) {
        return std::invalid_argument("bad --fault rule '" + std::string(text) + "': " + why);
    };
    auto parts = split(text, ':');
    FaultRule rule;
    rule.text = std::string(text);
    std::string_view kind = parts[0];
    // Handled ahead of the table because it names no command: its one number is a byte count,
    // stored in nth.
    if (kind == "disconnect-after") {
        if (parts.size() != 2) {
            throw bad("expected disconnect-after:BYTES");
        }
        auto n = parse_number(parts[1]);
        if (!n || *n == 0) {
            throw bad("BYTES must be a positive number");
        }
        rule.kind = FaultKind::DisconnectAfter;
        rule.nth = *n;
        return rule;
    }
    struct KindInfo {
        std::string_view name;
        FaultKind kind;
        bool arg_allowed;
        bool arg_required;
        int arg_base;
    };
    static constexpr KindInfo kinds[] = {
        {"drop", FaultKind::Drop, false, false, 10},
        {"error", FaultKind::Error, true, false, 16},
        {"corrupt-flash", FaultKind::CorruptFlash, false, false, 10},
        {"corrupt-reply", FaultKind::CorruptReply, false, false, 10},
        {"stall", FaultKind::Stall, true, true, 10},
        {"disconnect", FaultKind::Disconnect, false, false, 10},
        {"write-error", FaultKind::WriteError, false, false, 10},
        {"garble-tail", FaultKind::GarbleTail, false, false, 10},
        {"power-loss", FaultKind::PowerLoss, true, false, 10},
    };
    const KindInfo* info = nullptr;
    for (const auto& k : kinds) {
        if (k.name == kind) {
            info = &k;
        }
    }
    if (info == nullptr) {
        throw bad("unknown kind '" + std::string(kind) + "'");
    }
    // KIND, CMD and N are always needed. So drop takes exactly 3 parts, error 3 or 4, and stall
    // exactly 4.
    if (parts.size() < 3 || parts.size() > (info->arg_allowed ? 4u : 3u) ||
        (info->arg_required && parts.size() != 4)) {
        throw bad(info->arg_required                   ? "expected KIND:CMD:N:ARG"
                  : info->kind == FaultKind::PowerLoss ? "expected power-loss:CMD:N[:BYTE]"
                  : info->arg_allowed                  ? "expected KIND:CMD:N[:CODE]"
                                                       : "expected KIND:CMD:N");
    }
    rule.kind = info->kind;
    bool any = false;
    rule.op = parse_op(parts[1], any);
    if (!rule.op && !any) {
        throw bad("unknown command '" + std::string(parts[1]) + "'");
    }
    auto n = parse_number(parts[2]);
    if (!n || *n == 0) {
        throw bad("N must be a positive number");
    }
    rule.nth = *n;
    if (parts.size() == 4) {
        auto a = parse_number(parts[3], info->arg_base);
        // Each limit fits 32 bits, so the cast below loses nothing. A stall may last at most
        // 600000 ms, which is ten minutes.
        const std::uint64_t most = info->kind == FaultKind::Error       ? 0xFFu
                                   : info->kind == FaultKind::PowerLoss ? 0xFFFFFFFFu
                                                                        : 600000u;
        if (!a || *a > most) {
            throw bad("bad argument '" + std::string(parts[3]) + "'");
        }
        rule.arg = static_cast<std::uint32_t>(*a);
        rule.has_arg = true;
    }
    return rule;
}

// Both counters include the current command, whether or not a rule matches. After SYNC, SYNC, a
// rule for the 2nd SYNC has fired, while a "*" rule with N = 3 fires on the next command of
// whatever kind. Several rules can fire together: stalls of 100 and 200 ms add up to 300, but a
// later error code replaces an earlier one.
FaultActions FaultPlan::on_command(std::uint8_t op) {
    used_.resize(rules_.size(), false);
    std::uint64_t count = ++counts_[op];
    std::uint64_t all = ++all_commands_;
    FaultActions a;
    for (std::size_t i = 0; i < rules_.size(); ++i) {
        const FaultRule& r = rules_[i];
        if (used_[i] || r.kind == FaultKind::DisconnectAfter) {
            continue;
        }
        // A rule for another command sees 0, which cannot match because parse_fault refuses N = 0.
        std::uint64_t seen = r.op ? (*r.op == op ? count : 0) : all;
        if (seen != r.nth) {
            continue;
        }
        used_[i] = true;
        a.fired.push_back(r.text);
        switch (r.kind) {
            case FaultKind::Drop:
                a.drop = true;
                break;
            case FaultKind::Error:
                a.error = r.has_arg ? static_cast<std::uint8_t>(r.arg) : std::uint8_t{0};
                break;
            case FaultKind::CorruptFlash:
                a.corrupt_flash = true;
                break;
            case FaultKind::CorruptReply:
                a.corrupt_reply = true;
                break;
            case FaultKind::Stall:
                a.stall_ms += r.arg;
                break;
            case FaultKind::Disconnect:
                a.disconnect = true;
                break;
            case FaultKind::WriteError:
                a.write_error = true;
                break;
            case FaultKind::GarbleTail:
                a.garble_tail = true;
                break;
            case FaultKind::PowerLoss:
                a.power_loss = true;
                if (r.has_arg) {
                    a.power_cut_at = r.arg;
                }
                break;
            case FaultKind::DisconnectAfter:
                break;
        }
    }
    return a;
}

std::optional<std::uint64_t> FaultPlan::bytes_before_disconnect() const {
    std::optional<std::uint64_t> best;
    for (std::size_t i = 0; i < rules_.size(); ++i) {
        const FaultRule& r = rules_[i];
        // used_ may still be shorter than rules_ here, since only the counting methods resize it;
        // a missing entry means not fired.
        if (r.kind != FaultKind::DisconnectAfter || (i < used_.size() && used_[i])) {
            continue;
        }
        // Stops at 0 instead of wrapping. With limits of 100 and 250 and 60 bytes counted, 40
        // remain.
        std::uint64_t left = r.nth > bytes_ ? r.nth - bytes_ : 0;
        if (!best || left < *best) {
            best = left;
        }
    }
    return best;
}

std::optional<std::string> FaultPlan::count_bytes(std::size_t count) {
    used_.resize(rules_.size(), false);
    bytes_ += count;
    for (std::size_t i = 0; i < rules_.size(); ++i) {
        const FaultRule& r = rules_[i];
        // The comparison is >= because a chunk may jump past the limit. One rule fires per call,
        // the first in rule order; another that is also due stays pending for the next call.
        if (!used_[i] && r.kind == FaultKind::DisconnectAfter && bytes_ >= r.nth) {
            used_[i] = true;
            return r.text;
        }
    }
    return std::nullopt;
}

}  // namespace esp32sim
