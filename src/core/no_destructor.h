// The home of the process-wide objects (the shared HTTP clients, the deadline
// timer): built on first use and never destroyed. Tasks that are still
// running when the program ends — a job's upload, a context's deadline, the
// prompt exit of `run` on an interrupt — may use them until the very last
// moment, so no static destructor may run before them.
#pragma once

#include <new>
#include <utility>

namespace gw {

template <class T>
class NoDestructor {
 public:
  template <class... Args>
  explicit NoDestructor(Args&&... args) {
    new (storage_) T(std::forward<Args>(args)...);
  }
  NoDestructor(const NoDestructor&) = delete;
  NoDestructor& operator=(const NoDestructor&) = delete;
  ~NoDestructor() = default;  // deliberately leaves the object alive

  T& get() { return *std::launder(reinterpret_cast<T*>(storage_)); }
  T* operator->() { return &get(); }
  T& operator*() { return get(); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace gw
