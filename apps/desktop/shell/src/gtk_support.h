#pragma once
// Small helpers over the GLib C API: typed signal callbacks, a reference
// holder for GObjects, and running work on the main thread.
//
// Threading: everything but run_on_main_thread is for the main thread.

#include <glib-object.h>

#include <functional>
#include <utility>

namespace tervox::shell {

// A signal handler as GLib takes it. GLib calls it with the signal's own
// argument list, which `handler` spells out.
template <class Function>
GCallback signal_handler(Function* handler) {
  return reinterpret_cast<GCallback>(handler);
}

// Connects `handler` to `signal` of `instance`.
template <class Instance, class Function>
gulong connect(Instance* instance, const char* signal, Function* handler, void* data) {
  return g_signal_connect_data(instance, signal, signal_handler(handler), data, nullptr, GConnectFlags(0));
}

// Holds one reference of a GObject.
template <class T>
class GObjectRef {
 public:
  GObjectRef() = default;
  // Takes over a reference the caller owns.
  static GObjectRef adopt(T* object) { return GObjectRef(object); }
  // Adds a reference of its own.
  static GObjectRef share(T* object) {
    if (object != nullptr) g_object_ref(object);
    return GObjectRef(object);
  }
  GObjectRef(GObjectRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  GObjectRef& operator=(GObjectRef&& other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  GObjectRef(const GObjectRef&) = delete;
  GObjectRef& operator=(const GObjectRef&) = delete;
  ~GObjectRef() {
    if (object_ != nullptr) g_object_unref(object_);
  }
  T* get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  explicit GObjectRef(T* object) : object_(object) {}
  T* object_ = nullptr;
};

// Runs `task` on the main thread from any thread, after the current call of
// the main loop returns. A task that throws is ended there (the exception is
// dropped: nothing above the main loop could act on it).
void run_on_main_thread(std::function<void()> task);

// Runs `task` on the main thread: right now when called there, else as
// run_on_main_thread does.
void run_on_main_thread_now_or_later(std::function<void()> task);

}  // namespace tervox::shell
