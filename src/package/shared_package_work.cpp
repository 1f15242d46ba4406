/*
 * Makes each shared result once per key and hands every caller the same pointer. Both lookups go
 * through one template, which finds or creates the key's slot under the map lock, then does the
 * work under the slot's own lock, so callers with different keys do not wait for each other's
 * work.
 */
#include "package/shared_package_work.h"

namespace updater {

template <typename Value, typename Key, typename Make>
std::shared_ptr<const Value> SharedPackageWork::once(
    std::mutex& map_lock, std::map<Key, std::shared_ptr<Slot<Value>>>& slots, const Key& key,
    Make&& make) {
    std::shared_ptr<Slot<Value>> slot;
    {
        std::lock_guard<std::mutex> guard(map_lock);
        auto& entry = slots[key];
        if (!entry) {
            entry = std::make_shared<Slot<Value>>();
        }
        // The copied pointer keeps the slot usable once the map lock is released and other callers
        // add keys.
        slot = entry;
    }
    std::lock_guard<std::mutex> guard(slot->lock);
    if (!slot->done) {
        try {
            slot->value = std::make_shared<const Value>(make());
        } catch (...) {
            slot->failure = std::current_exception();
        }
        slot->done = true;
    }
    if (slot->failure) {
        std::rethrow_exception(slot->failure);
    }
    return slot->value;
}

std::shared_ptr<const PackageArchive> SharedPackageWork::archive(const std::string& path) {
    return once(lock_, archives_, path, [&] { return steps_.read(path); });
}

std::shared_ptr<const PreparedPackage> SharedPackageWork::prepared(const std::string& path,
                                                                   const PackageArchive& package,
                                                                   std::uint32_t flash_size,
                                                                   bool secure) {
    // The archive itself is not in the key: a repeated path, flash size and choice gets the first
    // result, whatever `package` is passed.
    return once(lock_, prepared_, std::make_tuple(path, flash_size, secure),
                [&] { return steps_.prepare(package, flash_size, secure); });
}

void share_work(DeviceProgrammer& programmer, SharedPackageWork* work) {
    programmer.set_shared_work(work);
    programmer.set_shared_deflate(work != nullptr ? &work->deflate() : nullptr);
}

}  // namespace updater
