#pragma once
// The failures of the flasher library, by what went wrong; callers that report a failure's
// kind (the exit event of a machine-readable run) tell them apart by type.
#include "common/errors.h"

namespace esp {

// Every failure of the flasher library.
class FlasherError : public updater::Failure {
  public:
    using updater::Failure::Failure;
};

// Contents that do not fit the flash size; callers tell this apart from every other failure.
class FlashSizeError : public FlasherError {
  public:
    using FlasherError::FlasherError;
};

// The module answered, but with an error status, or it is no module this tool supports.
class ModuleError : public FlasherError {
  public:
    using FlasherError::FlasherError;
};

// The flash does not hold what was written or erased (digest or blank check failed).
class FlashVerifyError : public FlasherError {
  public:
    using FlasherError::FlasherError;
};

// The reply to a command arrived, but the line garbled it (its end is lost or its length
// disagrees with its header): the module may or may not have done what was asked.
class GarbledReply : public FlasherError {
  public:
    using FlasherError::FlasherError;
};

}  // namespace esp
