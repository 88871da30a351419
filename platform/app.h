// The operations that the shell's own logic needs from the desktop platform. The headless
// platform implements them for tests; the desktop backend implements them on a real toolkit.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>

#include "platform/fatal.h"
#include "platform/png.h"
#include "platform/result.h"
#include "platform/url.h"

namespace bx {

// At most one state per type, living as long as the application; reachable from every thread.
class StateRegistry {
 public:
  // False when a state of this type is registered already (the new one is dropped).
  template <class T>
  bool manage(std::shared_ptr<T> state) {
    std::lock_guard lock(mutex_);
    return states_.emplace(std::type_index(typeid(T)), std::move(state)).second;
  }

  template <class T>
  T* try_get() const {
    std::lock_guard lock(mutex_);
    auto it = states_.find(std::type_index(typeid(T)));
    return it == states_.end() ? nullptr : static_cast<T*>(it->second.get());
  }

  // The registered state; its absence is fatal to the calling thread.
  template <class T>
  T& get(const char* name) const {
    T* state = try_get<T>();
    if (state == nullptr) fatal(std::string("state not managed: ") + name);
    return *state;
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

// Window operations take effect at once on the main thread; from another thread they are posted
// to it in the order asked, and the caller does not wait.
class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;
  // A window made together with its one web view.
  virtual bool is_webview_window() const = 0;
  virtual Status show() = 0;
  virtual Status hide() = 0;
  virtual Status unminimize() = 0;
  virtual Status set_focus() = 0;
};

class Webview {
 public:
  virtual ~Webview() = default;
  virtual const std::string& label() const = 0;
  virtual std::shared_ptr<Window> window() const = 0;
  // Handed to the main thread without waiting. A script asked for before the first page load has
  // finished runs after that load. The result says only whether it could be handed over.
  virtual Status eval(std::string script) = 0;
  virtual Status navigate(const Url& url) = 0;
};

// Tray operations are carried out on the main thread; a caller on another thread waits for the
// result.
class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  virtual const std::string& id() const = 0;
  virtual Status set_tooltip(const std::string& text) = 0;
  virtual Status set_icon(const Image& image) = 0;
};

class Application {
 public:
  virtual ~Application() = default;

  // The per-user data folder of the program, and the folder of its bundled resources.
  virtual Result<std::filesystem::path> data_dir() = 0;
  virtual Result<std::filesystem::path> resource_dir() = 0;

  virtual std::shared_ptr<Webview> get_webview(std::string_view label) = 0;
  virtual std::shared_ptr<TrayIcon> tray_by_id(std::string_view id) = 0;

  // Hands an exit with this code to the event loop; when that cannot be done, the process ends
  // with the code at once.
  virtual void request_exit(int code) = 0;

  StateRegistry& states() { return states_; }

 private:
  StateRegistry states_;
};

using ApplicationHandle = std::shared_ptr<Application>;

}  // namespace bx
