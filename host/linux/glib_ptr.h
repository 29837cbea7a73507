#pragma once

// Owners for GLib objects, so that nothing is freed by hand.
//
// GRefPtr<T> holds one reference to a GObject. Its two ways in are distinct on purpose: adoptGRef() takes
// over a reference the caller already owns (what a function returns under "transfer full", such as
// g_app_launch_context_new or g_bus_get_sync: adding a reference to those would leak), while the
// constructor from a raw pointer takes a reference of its own (for a borrowed pointer, "transfer none").
//
// GUniquePtr<T> is a std::unique_ptr with GLib's matching free function for the non-GObject types:
// GError, GVariant, GVariantIter, gchar (g_free), gchar* arrays (g_strfreev), GOptionContext and GSource, which is
// destroyed (detached from its context) and then unreferenced.
//
// attachSource() attaches a new GSource and returns its owner.
//
// GErrorOut fills a GUniquePtr<GError> from a GError** parameter:
//   GUniquePtr<GError> error;
//   if (!g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, GErrorOut(error))) use(error->message);

#include <glib-object.h>
#include <glib.h>

#include <memory>
#include <utility>

namespace pellix::host::linux_host {

template <typename T>
class GRefPtr {
 public:
  GRefPtr() = default;
  // Takes a reference of its own; the caller keeps the one it had.
  explicit GRefPtr(T* object) : object_(object) {
    if (object_ != nullptr) g_object_ref(object_);
  }
  ~GRefPtr() { reset(); }

  GRefPtr(const GRefPtr& other) : GRefPtr(other.object_) {}
  GRefPtr& operator=(const GRefPtr& other) {
    GRefPtr copy(other);
    swap(copy);
    return *this;
  }
  GRefPtr(GRefPtr&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  GRefPtr& operator=(GRefPtr&& other) noexcept {
    GRefPtr moved(std::move(other));
    swap(moved);
    return *this;
  }

  T* get() const { return object_; }
  T* operator->() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }

  // Drops the reference held, if any.
  void reset() {
    if (T* object = std::exchange(object_, nullptr)) g_object_unref(object);
  }
  // Hands the reference held to the caller.
  [[nodiscard]] T* leakRef() { return std::exchange(object_, nullptr); }
  void swap(GRefPtr& other) noexcept { std::swap(object_, other.object_); }

  template <typename U>
  friend GRefPtr<U> adoptGRef(U* object);

 private:
  struct Adopt {};
  GRefPtr(T* object, Adopt /*tag*/) : object_(object) {}

  T* object_ = nullptr;
};

// Takes over a reference that the caller owns (a "transfer full" result). A floating reference (a new
// GInitiallyUnowned, such as a GTK widget) is sunk first, so the owner holds a real one.
template <typename T>
GRefPtr<T> adoptGRef(T* object) {
  if (object != nullptr && g_object_is_floating(object)) g_object_ref_sink(object);
  return GRefPtr<T>(object, typename GRefPtr<T>::Adopt{});
}

template <typename T>
struct GDeleter;

template <>
struct GDeleter<GError> {
  void operator()(GError* error) const { g_error_free(error); }
};
template <>
struct GDeleter<GVariant> {
  void operator()(GVariant* variant) const { g_variant_unref(variant); }
};
template <>
struct GDeleter<GVariantIter> {
  void operator()(GVariantIter* iter) const { g_variant_iter_free(iter); }
};
template <>
struct GDeleter<gchar> {
  void operator()(gchar* text) const { g_free(text); }
};
template <>
struct GDeleter<gchar*> {
  void operator()(gchar** strings) const { g_strfreev(strings); }
};
template <>
struct GDeleter<GOptionContext> {
  void operator()(GOptionContext* context) const { g_option_context_free(context); }
};
template <>
struct GDeleter<GSource> {
  // Detached from its context first, so that it never dispatches again, also while someone else (the main
  // loop dispatching it right now) still holds a reference.
  void operator()(GSource* source) const {
    g_source_destroy(source);
    g_source_unref(source);
  }
};

template <>
struct GDeleter<GMainContext> {
  void operator()(GMainContext* context) const { g_main_context_unref(context); }
};
template <>
struct GDeleter<GMainLoop> {
  void operator()(GMainLoop* loop) const { g_main_loop_unref(loop); }
};

template <typename T>
using GUniquePtr = std::unique_ptr<T, GDeleter<T>>;

// Takes over `source`, a new one, gives it `callback` with `data` and attaches it to `context` (null: the global
// default context). Destroying the owner returned detaches the source, so `data` need only outlive the owner.
inline GUniquePtr<GSource> attachSource(GSource* source, GSourceFunc callback, gpointer data, GMainContext* context) {
  GUniquePtr<GSource> owner(source);
  g_source_set_callback(owner.get(), callback, data, nullptr);
  g_source_attach(owner.get(), context);
  return owner;
}

// An out-parameter for a GError** argument: the error the call sets, if any, goes to `owner` when the
// full expression with the call ends.
class GErrorOut {
 public:
  explicit GErrorOut(GUniquePtr<GError>& owner) : owner_(owner) {}
  ~GErrorOut() {
    if (error_ != nullptr) owner_.reset(error_);
  }
  GErrorOut(const GErrorOut&) = delete;
  GErrorOut& operator=(const GErrorOut&) = delete;

  // NOLINTNEXTLINE(google-explicit-constructor): it stands where GLib expects a GError**.
  operator GError**() { return &error_; }

 private:
  GUniquePtr<GError>& owner_;
  GError* error_ = nullptr;
};

}  // namespace pellix::host::linux_host
