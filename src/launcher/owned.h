#ifndef NAVBRIDGE_LAUNCHER_OWNED_H_
#define NAVBRIDGE_LAUNCHER_OWNED_H_

#include "launcher/com_api.h"
#include "platform/owned.h"

namespace navbridge {

using OwnedKey = Owned<Key, &ComApi::RegCloseKey>;
using OwnedBstr = Owned<Bstr, &ComApi::SysFreeString>;
// An array no VARIANT has taken over yet.
using OwnedSafeArray = Owned<SafeArray, &ComApi::SafeArrayDestroy>;
using OwnedBrowser = Owned<Browser, &ComApi::Release>;

// One VARIANT: VariantInit on construction, VariantClear once on destruction,
// which releases whatever it holds then. Neither copied nor moved, since
// callers pass its address.
class OwnedVariant {
 public:
  explicit OwnedVariant(ComApi& api) : api_(api) { api_.VariantInit(&variant_); }
  OwnedVariant(const OwnedVariant&) = delete;
  OwnedVariant& operator=(const OwnedVariant&) = delete;
  ~OwnedVariant() { api_.VariantClear(&variant_); }

  Variant* get() { return &variant_; }

  // Stores `text` as VT_BSTR; from here on clearing the VARIANT releases it.
  // The VARIANT must still be empty.
  void adopt(OwnedBstr text) { api_.StoreBstr(&variant_, text.release()); }
  // Stores `array` as VT_ARRAY | VT_UI1; from here on clearing the VARIANT
  // releases it. The VARIANT must still be empty and the array unlocked.
  void adopt(OwnedSafeArray array) { api_.StoreByteArray(&variant_, array.release()); }

 private:
  ComApi& api_;
  Variant variant_;
};

// A SafeArrayAccessData lock on an array, paired with one
// SafeArrayUnaccessData: by unlock(), which reports its result, or else by the
// destructor. result() is the lock's HRESULT; data() is valid only while it
// holds. The array must outlive the lock.
class SafeArrayLock {
 public:
  SafeArrayLock(ComApi& api, SafeArray array)
      : api_(api),
        array_(array),
        result_(api.SafeArrayAccessData(array, &data_)),
        locked_(result_ >= 0) {}
  SafeArrayLock(const SafeArrayLock&) = delete;
  SafeArrayLock& operator=(const SafeArrayLock&) = delete;
  ~SafeArrayLock() {
    if (locked_) api_.SafeArrayUnaccessData(array_);
  }

  HResult result() const { return result_; }
  void* data() const { return data_; }

  // Unlocks now; call at most once, and only when the lock holds.
  HResult unlock() {
    locked_ = false;
    return api_.SafeArrayUnaccessData(array_);
  }

 private:
  ComApi& api_;
  SafeArray array_;
  void* data_ = nullptr;
  HResult result_;
  bool locked_;
};

// The thread's COM apartment for one scope: CoInitialize on construction and,
// only if that succeeded (S_FALSE included), CoUninitialize on destruction.
// Declare it before every COM object of the scope so that it dies last.
class ComApartment {
 public:
  explicit ComApartment(ComApi& api) : api_(api), result_(api.CoInitialize()) {}
  ComApartment(const ComApartment&) = delete;
  ComApartment& operator=(const ComApartment&) = delete;
  ~ComApartment() {
    if (result_ >= 0) api_.CoUninitialize();
  }

  HResult result() const { return result_; }

 private:
  ComApi& api_;
  HResult result_;
};

}  // namespace navbridge

#endif  // NAVBRIDGE_LAUNCHER_OWNED_H_
