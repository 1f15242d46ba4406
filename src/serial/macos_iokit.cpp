// The I/O registry of this Mac through IOKit and CoreFoundation, loaded at run time with dlopen:
// no SDK headers or stubs are needed to build, and the few functions used are declared here with
// the C types they have on 64-bit macOS.
#include <dlfcn.h>

#include <cstdint>
#include <vector>

#include "common/errors.h"
#include "serial/macos_port_walk.h"

namespace updater::macos {
namespace {

using CFTypeRef = const void*;
using CFStringRef = const void*;
using CFAllocatorRef = const void*;
using CFDictionaryRef = const void*;
using CFTypeID = unsigned long;
using CFIndex = long;
using CFStringEncoding = std::uint32_t;
using CFNumberType = long;
using Boolean = unsigned char;
using kern_return_t = int;
using mach_port_t = std::uint32_t;
using io_object_t = mach_port_t;

constexpr CFStringEncoding kCFStringEncodingUTF8 = 0x08000100;
constexpr CFNumberType kCFNumberSInt64Type = 4;
constexpr mach_port_t kIOMainPortDefault = 0;

const char* const IOKIT_PATH = "/System/Library/Frameworks/IOKit.framework/IOKit";
const char* const CORE_FOUNDATION_PATH =
    "/System/Library/Frameworks/CoreFoundation.framework/CoreFoundation";

// Owns one dlopen handle. When loading fails the constructor throws, so the destructor never runs
// and dlclose never gets a null handle.
struct Library {
    void* handle = nullptr;
    explicit Library(const char* path) : handle(::dlopen(path, RTLD_NOW | RTLD_LOCAL)) {
        if (handle == nullptr) {
            throw Failure(std::string("Cannot list the serial ports: cannot load ") + path);
        }
    }
    ~Library() { ::dlclose(handle); }
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    template <typename Function>
    void bind(Function*& function, const char* name) {
        // dlsym gives a bare address, and the call signature comes solely from the pointer it is
        // stored in. Nothing checks the two against each other, so each declaration at the end of
        // IoKitRegistry must match the system's C function exactly.
        function = reinterpret_cast<Function*>(::dlsym(handle, name));
        if (function == nullptr) {
            throw Failure(std::string("Cannot list the serial ports: the system has no ") + name);
        }
    }
};

// The registry entries handed out are borrowed: held_ keeps the reference for each one until this
// object goes, so callers release nothing and must not use an entry after the registry is
// destroyed. The function pointers carry the names of the C functions, so the calls below read
// like ordinary ones.
class IoKitRegistry : public Registry {
  public:
    // Binds every pointer before any method can run, so the methods call them without null checks.
    // If one name is absent, bind throws and both libraries are closed again as the members
    // unwind.
    IoKitRegistry() {
        io_.bind(IOServiceMatching, "IOServiceMatching");
        io_.bind(IOServiceGetMatchingServices, "IOServiceGetMatchingServices");
        io_.bind(IOIteratorNext, "IOIteratorNext");
        io_.bind(IOObjectRelease, "IOObjectRelease");
        io_.bind(IOObjectConformsTo, "IOObjectConformsTo");
        io_.bind(IORegistryEntryGetParentEntry, "IORegistryEntryGetParentEntry");
        io_.bind(IORegistryEntryCreateCFProperty, "IORegistryEntryCreateCFProperty");
        cf_.bind(CFStringCreateWithCString, "CFStringCreateWithCString");
        cf_.bind(CFStringGetCString, "CFStringGetCString");
        cf_.bind(CFStringGetTypeID, "CFStringGetTypeID");
        cf_.bind(CFNumberGetTypeID, "CFNumberGetTypeID");
        cf_.bind(CFNumberGetValue, "CFNumberGetValue");
        cf_.bind(CFGetTypeID, "CFGetTypeID");
        cf_.bind(CFRelease, "CFRelease");
    }

    // This body runs before the members are destroyed, so IOObjectRelease still points into a
    // loaded library. An entry obtained twice is in held_ twice and is released twice, once for
    // each reference.
    ~IoKitRegistry() override {
        for (io_object_t entry : held_) {
            IOObjectRelease(entry);
        }
    }

    std::vector<RegistryEntry> serial_clients() override {
        // The matching dictionary is consumed by the call.
        CFDictionaryRef matching = IOServiceMatching("IOSerialBSDClient");
        io_object_t iterator = 0;
        // A null dictionary is caught first and never reaches the system call; any result but 0 is
        // a failure.
        if (matching == nullptr ||
            IOServiceGetMatchingServices(kIOMainPortDefault, matching, &iterator) != 0) {
            throw Failure("Cannot list the serial ports of this computer");
        }
        std::vector<RegistryEntry> clients;
        // The iterator returns 0 at its end, which stops the loop. Each entry comes with a
        // reference of its own, recorded in held_ for the destructor. A computer without serial
        // ports gives an empty list, not a failure.
        while (io_object_t entry = IOIteratorNext(iterator)) {
            held_.push_back(entry);
            clients.push_back(entry);
        }
        // Releases just the iterator; the entries have their own references and stay valid.
        IOObjectRelease(iterator);
        return clients;
    }

    std::optional<std::string> text(RegistryEntry entry, std::string_view key) override {
        Property value(*this, entry, key);
        // The null test must come first, as CFGetTypeID cannot take null. The type test keeps a
        // number or data property from being read as a string.
        if (value.get() == nullptr || CFGetTypeID(value.get()) != CFStringGetTypeID()) {
            return std::nullopt;
        }
        char buffer[1024];
        // The buffer has to hold the UTF-8 text and its terminating zero. A longer text makes the
        // call return false and gives nothing, rather than a shortened string.
        if (!CFStringGetCString(value.get(), buffer, sizeof buffer, kCFStringEncodingUTF8)) {
            return std::nullopt;
        }
        return std::string(buffer);
    }

    std::optional<std::int64_t> number(RegistryEntry entry, std::string_view key) override {
        Property value(*this, entry, key);
        std::int64_t number = 0;
        // The value is converted to 64 bits whatever its stored width. CFNumberGetValue returns
        // false when the conversion would lose information, so 2.5 gives nothing instead of 2.
        if (value.get() == nullptr || CFGetTypeID(value.get()) != CFNumberGetTypeID() ||
            !CFNumberGetValue(value.get(), kCFNumberSInt64Type, &number)) {
            return std::nullopt;
        }
        return number;
    }

    std::optional<RegistryEntry> parent(RegistryEntry entry) override {
        io_object_t parent = 0;
        // The parent depends on the registry plane, here "IOService". An entry with no parent
        // there, such as the root, gives nothing, which lets a walk upwards end.
        if (IORegistryEntryGetParentEntry(entry, "IOService", &parent) != 0 || parent == 0) {
            return std::nullopt;
        }
        held_.push_back(parent);
        return parent;
    }

    bool conforms_to(RegistryEntry entry, std::string_view class_name) override {
        // A string_view need not end in a zero byte, so the name is copied into a string that
        // lives until the call returns.
        return IOObjectConformsTo(entry, std::string(class_name).c_str()) != 0;
    }

  private:
    // A property's value, released when done with.
    class Property {
      public:
        // Looks the property up on this entry alone, not on its parents. A key that cannot be made
        // into a string and a property the entry lacks both leave value_ null.
        Property(IoKitRegistry& registry, RegistryEntry entry, std::string_view key)
            : registry_(registry) {
            CFStringRef name = registry.CFStringCreateWithCString(nullptr, std::string(key).c_str(),
                                                                  kCFStringEncodingUTF8);
            if (name != nullptr) {
                value_ = registry.IORegistryEntryCreateCFProperty(entry, name, nullptr, 0);
                // The key string was created here and is released here; the property value is a
                // separate object, kept until the destructor. CFRelease must not be given null,
                // hence the checks.
                registry.CFRelease(name);
            }
        }
        ~Property() {
            if (value_ != nullptr) {
                registry_.CFRelease(value_);
            }
        }
        // A copy would release the same value a second time.
        Property(const Property&) = delete;
        Property& operator=(const Property&) = delete;
        CFTypeRef get() const { return value_; }

      private:
        IoKitRegistry& registry_;
        CFTypeRef value_ = nullptr;
    };

    Library io_{IOKIT_PATH};
    Library cf_{CORE_FOUNDATION_PATH};
    std::vector<io_object_t> held_;

    // These types restate the C signatures by hand; an argument or result of the wrong width would
    // still compile and then corrupt the call.
    CFDictionaryRef (*IOServiceMatching)(const char*) = nullptr;
    kern_return_t (*IOServiceGetMatchingServices)(mach_port_t, CFDictionaryRef,
                                                  io_object_t*) = nullptr;
    io_object_t (*IOIteratorNext)(io_object_t) = nullptr;
    kern_return_t (*IOObjectRelease)(io_object_t) = nullptr;
    int (*IOObjectConformsTo)(io_object_t, const char*) = nullptr;
    kern_return_t (*IORegistryEntryGetParentEntry)(io_object_t, const char*,
                                                   io_object_t*) = nullptr;
    CFTypeRef (*IORegistryEntryCreateCFProperty)(io_object_t, CFStringRef, CFAllocatorRef,
                                                 std::uint32_t) = nullptr;
    CFStringRef (*CFStringCreateWithCString)(CFAllocatorRef, const char*,
                                             CFStringEncoding) = nullptr;
    Boolean (*CFStringGetCString)(CFStringRef, char*, CFIndex, CFStringEncoding) = nullptr;
    CFTypeID (*CFStringGetTypeID)() = nullptr;
    CFTypeID (*CFNumberGetTypeID)() = nullptr;
    // Writes through an untyped pointer as many bytes as the number type says: kCFNumberSInt64Type
    // needs a 64-bit target.
    Boolean (*CFNumberGetValue)(CFTypeRef, CFNumberType, void*) = nullptr;
    CFTypeID (*CFGetTypeID)(CFTypeRef) = nullptr;
    void (*CFRelease)(CFTypeRef) = nullptr;
};

}  // namespace

// Each call loads and binds anew and returns a registry with its own references; throws Failure
// when a library or function cannot be found.
std::unique_ptr<Registry> system_registry() {
    return std::make_unique<IoKitRegistry>();
}

}  // namespace updater::macos
