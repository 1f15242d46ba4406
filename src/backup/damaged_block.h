#pragma once
// A backup that holds the configuration block follows the block's rules: while the block is
// damaged it is never written over an existing file (that file may be the good copy the user
// needs); to a new file, or to standard output, it is written with a warning.
#include <optional>
#include <span>
#include <string>

#include "programmer/device_programmer.h"

namespace updater::backup {

// `sector`: the journaled sector as the backup read it, which settles the module's journal
// entry (no second read). `standard_output`: the name the backup takes for standard output,
// if it has one ("-" for `cb`; `copy` has none). Throws Failure, before the file is touched,
// when the block is damaged and `file` exists.
void refuse_to_spread_damage(DeviceProgrammer& programmer, std::span<const std::uint8_t> sector,
                             const std::string& file,
                             const std::optional<std::string>& standard_output);

}  // namespace updater::backup
