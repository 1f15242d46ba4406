#pragma once
// Text from outside the tool (a firmware package's member names and targets, a module's replies)
// made safe to show on a terminal: it cannot move the cursor, clear the screen or cut a message.
#include <string>
#include <string_view>

namespace updater {

// The text with every control character (C0, DEL and the C1 range U+0080..U+009F) and every byte
// that is not part of valid UTF-8 replaced by \xNN; everything else, other non-ASCII characters
// included, is kept. Applying it twice gives the same text as applying it once.
std::string printable(std::string_view text);

// The same for a message of several lines: each line made printable, the line ends kept. The
// lines come from the tool; text from outside in them must be made printable where it is put in,
// so that it cannot start a line of its own.
std::string printable_lines(std::string_view text);

}  // namespace updater
