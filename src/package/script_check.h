#pragma once
// The check of a whole script before the runner erases or writes anything: every failure that
// the script alone decides, given the module's flash size and the configuration block's place,
// is found here, with the message and kind it would have had at its own step, so that a script
// that fails leaves the module as it was.
#include <string>

#include "package/script_plan.h"

namespace updater {

// Throws the first failure the run would meet, in the order the run would meet it: the erase
// pass, the file-system and NVS erases, then the writes in script order and the boot record.
void check_script(const ScriptPlan& plan);

}  // namespace updater
