// GRef: the owner of one reference to a GLib object, so that every
// GObject, GVariant and GError the launcher holds is released on every way
// out, and can live in C++ containers and in std::expected.
#pragma once

#include <gio/gio.h>

#include <cstddef>
#include <utility>

namespace qd {

// How GRef takes, shares and drops references. The primary template serves
// GObject and every type derived from it; other GLib types need their own.
template <typename T>
struct GRefTraits {
  // Takes over the caller's reference; a floating one is claimed.
  static T *Take(T *p) { return static_cast<T *>(g_object_take_ref(p)); }
  // Adds a reference of the holder's own; a floating one is claimed instead.
  static T *Ref(T *p) { return static_cast<T *>(g_object_ref_sink(p)); }
  static void Unref(T *p) { g_object_unref(p); }
};

template <>
struct GRefTraits<GVariant> {
  static GVariant *Take(GVariant *p) { return g_variant_take_ref(p); }
  static GVariant *Ref(GVariant *p) { return g_variant_ref_sink(p); }
  static void Unref(GVariant *p) { g_variant_unref(p); }
};

// A GError has one owner: it can be moved, not shared.
template <>
struct GRefTraits<GError> {
  static GError *Take(GError *p) { return p; }
  static void Unref(GError *p) { g_error_free(p); }
};

template <typename T>
class GRef {
  using Traits = GRefTraits<T>;
  static constexpr bool kShared = requires(T * p) { Traits::Ref(p); };

 public:
  GRef() noexcept = default;
  GRef(std::nullptr_t) noexcept {}
  // Shares `p` (a reference the caller keeps, "transfer none"); a floating
  // reference, such as a new GVariant's, becomes the holder's.
  explicit GRef(T *p) requires kShared : ptr_(p != nullptr ? Traits::Ref(p) : nullptr) {}
  // Takes over the caller's reference ("transfer full").
  static GRef Adopt(T *p) noexcept {
    GRef ref;
    ref.ptr_ = p != nullptr ? Traits::Take(p) : nullptr;
    return ref;
  }

  GRef(const GRef &other) requires kShared : GRef(other.ptr_) {}
  GRef(GRef &&other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
  GRef &operator=(const GRef &other) requires kShared {
    GRef(other).swap(*this);
    return *this;
  }
  GRef &operator=(GRef &&other) noexcept {
    GRef(std::move(other)).swap(*this);
    return *this;
  }
  ~GRef() {
    if (ptr_ != nullptr) Traits::Unref(ptr_);
  }

  // Borrowed: valid while the holder keeps its reference.
  T *get() const noexcept { return ptr_; }
  T *operator->() const noexcept { return ptr_; }
  explicit operator bool() const noexcept { return ptr_ != nullptr; }

  void reset() noexcept { GRef().swap(*this); }
  void swap(GRef &other) noexcept { std::swap(ptr_, other.ptr_); }
  // For an out-parameter that hands over a reference, such as GError **:
  // drops what the holder had and gives the slot to fill.
  T **out() noexcept {
    reset();
    return &ptr_;
  }

  friend bool operator==(const GRef &, const GRef &) = default;

 private:
  T *ptr_ = nullptr;
};

// GRef<T>::Adopt with the type deduced: AdoptGRef(g_cancellable_new()).
template <typename T>
GRef<T> AdoptGRef(T *p) noexcept {
  return GRef<T>::Adopt(p);
}

}  // namespace qd
