// Included first into every C++ file of the macOS build (cmake/zig-macos.cmake): Zig 0.11's
// libc++ 16 has no std::jthread yet (libc++ 18 has). The code uses it only as a thread that joins
// when it goes out of scope, which is all this stand-in does; it disappears once the library has
// the real one.
#pragma once
#ifdef __cplusplus
#include <thread>
#include <version>
#ifndef __cpp_lib_jthread
namespace std {
class jthread : public thread {
  public:
    using thread::thread;
    jthread() noexcept = default;
    jthread(jthread&&) noexcept = default;
    jthread& operator=(jthread&& other) noexcept {
        if (joinable()) {
            join();
        }
        thread::operator=(std::move(other));
        return *this;
    }
    ~jthread() {
        if (joinable()) {
            join();
        }
    }
};
}  // namespace std
#endif
#endif
