#pragma once
// One policy for the operations the programmer repeats after a failure: a fixed number of
// attempts, and the first failure thrown when all of them fail (later ones mostly echo the state
// the first one left behind).
#include <exception>
#include <utility>

#include "common/errors.h"

namespace updater {

// Runs `operation` until it returns, at most `attempts` (at least one) times, and returns what
// it returns.
// `on_failure` sees each Failure; it may throw to end the attempts at once (a failure that a
// repeat cannot mend).
template <typename Operation, typename OnFailure>
auto with_attempts(int attempts, Operation&& operation, OnFailure&& on_failure)
    -> decltype(operation()) {
    std::exception_ptr first_failure;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        try {
            return operation();
        } catch (const Failure& failure) {
            on_failure(failure);
            if (!first_failure) {
                first_failure = std::current_exception();
            }
        }
    }
    std::rethrow_exception(first_failure);
}

template <typename Operation>
auto with_attempts(int attempts, Operation&& operation) -> decltype(operation()) {
    return with_attempts(attempts, std::forward<Operation>(operation), [](const Failure&) {});
}

}  // namespace updater
