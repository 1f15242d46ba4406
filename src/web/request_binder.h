#pragma once
// A job's options bound to a command's registry entry, as the page gives them: each a name and
// a value, never a text to parse. The entry's own bind function declares the options; what the
// job names that the entry does not declare, or gives in the wrong shape, is refused.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/option_binder.h"
#include "web/job_executor.h"

namespace updater::web {

class RequestBinder final : public OptionBinder {
  public:
    explicit RequestBinder(std::vector<JobOption> options) : options_(std::move(options)) {}

    void text(const std::string& names, std::optional<std::string>& target,
              const std::string& help) override;
    void texts(const std::string& names, std::vector<std::string>& target,
               const std::string& help) override;
    // The page hands a secret over as the value of its option: never a file to read.
    void secret_file(const std::string& names, std::optional<std::string>& target) override;
    void flag(const std::string& names, bool& target, const std::string& help) override;
    void integer(const std::string& names, std::optional<std::uint32_t>& target,
                 const std::string& help) override;
    void optional_boolean(const std::string& names, std::optional<bool>& target,
                          const std::string& help) override;
    void hide_command() override {}

    // After the entry's bind: an InputError naming the first option the command does not have.
    void check_all_bound(const std::string& command) const;

  private:
    // The values given for the option of these names, marked as bound.
    std::vector<const JobOption*> take(const std::string& names);
    // The one value of a value option; absent when not given.
    std::optional<std::string> single_value(const std::string& names);

    std::vector<JobOption> options_;
    std::vector<bool> bound_ = std::vector<bool>(options_.size(), false);
};

}  // namespace updater::web
