#ifndef NAVBRIDGE_PLATFORM_OWNED_H_
#define NAVBRIDGE_PLATFORM_OWNED_H_

#include <functional>
#include <type_traits>
#include <utility>

namespace navbridge {

namespace owned_detail {
template <typename MemberFunction>
struct ClassOf;
template <typename Function, typename Class>
struct ClassOf<Function Class::*> {
  using type = Class;
};
}  // namespace owned_detail

// Sole owner of one handle of a seam (ComApi, SetupApi); its destructor is the
// handle's one release, made through `Free`, a member function of the seam,
// unless the handle is null or has been handed on. Move-only.
template <typename Handle, auto Free>
class Owned {
 public:
  using Api = typename owned_detail::ClassOf<decltype(Free)>::type;
  using FreeResult = std::invoke_result_t<decltype(Free), Api&, Handle>;

  explicit Owned(Api& api, Handle handle = Handle{}) : api_(&api), handle_(handle) {}
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  Owned(Owned&& other) noexcept
      : api_(other.api_), handle_(std::exchange(other.handle_, Handle{})) {}
  Owned& operator=(Owned&& other) noexcept {
    if (this != &other) {
      reset();
      api_ = other.api_;
      handle_ = std::exchange(other.handle_, Handle{});
    }
    return *this;
  }
  ~Owned() { reset(); }

  Handle get() const { return handle_; }
  bool empty() const { return handle_ == Handle{}; }

  // Gives the handle up without releasing it; a new owner takes over.
  Handle release() { return std::exchange(handle_, Handle{}); }

  // Releases the handle now, ignoring what the release call reports.
  void reset() {
    if (!empty()) static_cast<void>(std::invoke(Free, *api_, std::exchange(handle_, Handle{})));
  }

  // Releases the handle now and returns what the release call reports, for
  // releases whose failure the caller shows. The handle must not be null.
  FreeResult close() requires(!std::is_void_v<FreeResult>) {
    return std::invoke(Free, *api_, std::exchange(handle_, Handle{}));
  }

 private:
  Api* api_;
  Handle handle_;
};

}  // namespace navbridge

#endif  // NAVBRIDGE_PLATFORM_OWNED_H_
