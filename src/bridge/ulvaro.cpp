// Placeholder until the bridge client is written: no bridge ever answers.
#include "bridge/ulvaro.h"

#include "common/errors.h"

namespace bridge {

Ulvaro::Ulvaro(const std::string& port) : port_name_(port) {}
Ulvaro::~Ulvaro() = default;
bool Ulvaro::isdetected() { return false; }
int Ulvaro::read_product_id() { throw updater::Failure("PIC bridge not detected"); }
int Ulvaro::read_hw_version() { throw updater::Failure("PIC bridge not detected"); }
int Ulvaro::read_fw_version() { throw updater::Failure("PIC bridge not detected"); }
void Ulvaro::enter_vorlix_programming_mode() { throw updater::Failure("PIC bridge not detected"); }
void Ulvaro::exit_vorlix_programming_mode(bool) { throw updater::Failure("PIC bridge not detected"); }
void Ulvaro::reset_vorlix_module() { throw updater::Failure("PIC bridge not detected"); }
void Ulvaro::close() {}

}  // namespace bridge
