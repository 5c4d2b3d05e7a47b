/*
 * Implements ComApi without Windows, on ordinary heap objects. A Bstr is the address of a
 * std::u16string and a SafeArray the address of a ByteArray, both carried as integers whose zero
 * means none. StoreBstr and StoreByteArray put such a handle with a type tag into a Variant's raw
 * storage, and VariantClear goes by the tag to free it. PosixComApi has no fields, so what a
 * caller makes lives until its handle is freed.
 */
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "launcher/com_api.h"

namespace navbridge {
namespace {

// A machine without Internet Explorer: the per-user classes key opens but
// holds no override, and the class is not registered. The calls a launcher
// never reaches here still keep their contracts, so that a caller that does
// reach them frees what it made.

constexpr HResult kE_POINTER = static_cast<HResult>(0x80004003);
// The top bit is set in these codes, so as an HResult they are negative, which is what `hr < 0`
// tests.
constexpr HResult kE_INVALIDARG = static_cast<HResult>(0x80070057);
constexpr HResult kE_UNEXPECTED = static_cast<HResult>(0x8000FFFF);
constexpr HResult kDISP_E_ARRAYISLOCKED = static_cast<HResult>(0x8002000D);
constexpr std::uint16_t kVT_EMPTY = 0;
constexpr std::uint16_t kVT_BSTR = 8;
constexpr std::uint16_t kVT_ARRAY_UI1 = 0x2011;

// Not zero, because a zero handle stands for none, as in Owned::empty().
constexpr Key kClassesKey{1};

struct ByteArray {
  std::vector<unsigned char> bytes;
  // Accesses not yet matched by an unaccess; SafeArrayDestroy refuses the array while there are
  // some.
  int locks = 0;
};

// What a Variant's storage holds here.
struct VariantValue {
  std::uint16_t vt = kVT_EMPTY;
  std::uintptr_t handle = 0;
};
// load and store copy this many bytes, so a larger value would run past the storage.
static_assert(sizeof(VariantValue) <= sizeof(Variant::storage));

VariantValue load(const Variant* v) {
  VariantValue value;
  std::memcpy(&value, v->storage, sizeof value);
  return value;
}

// Overwrites the old value without freeing what it held.
void store(Variant* v, VariantValue value) { std::memcpy(v->storage, &value, sizeof value); }

std::u16string* text_of(Bstr b) {
  return reinterpret_cast<std::u16string*>(static_cast<std::uintptr_t>(b));
}
ByteArray* array_of(SafeArray a) {
  return reinterpret_cast<ByteArray*>(static_cast<std::uintptr_t>(a));
}

class PosixComApi final : public ComApi {
 public:
  Win32Code RegOpenKeyExW(const char16_t*, std::uint32_t, std::uint32_t, Key* out) override {
    *out = kClassesKey;
    return kERROR_SUCCESS;
  }
  Win32Code RegDeleteTreeW(Key, const char16_t*) override { return kERROR_FILE_NOT_FOUND; }
  Win32Code RegCloseKey(Key) override { return kERROR_SUCCESS; }

  HResult CoInitialize() override { return kS_OK; }
  void CoUninitialize() override {}
  HResult CoCreateInstance(std::uint32_t, Browser* out) override {
    *out = Browser{};
    return kREGDB_E_CLASSNOTREG;
  }

  // Copies up to the first 0 unit. The caller owns the copy until it frees it or a Variant takes
  // it over.
  Bstr SysAllocString(const char16_t* text) override {
    if (text == nullptr) return Bstr{};
    return Bstr{reinterpret_cast<std::uintptr_t>(new std::u16string(text))};
  }
  void SysFreeString(Bstr text) override { delete text_of(text); }

  void VariantInit(Variant* v) override { store(v, VariantValue{}); }
  HResult VariantClear(Variant* v) override {
    const VariantValue value = load(v);
    if (value.vt == kVT_BSTR) SysFreeString(Bstr{value.handle});
    if (value.vt == kVT_ARRAY_UI1) {
      const HResult hr = SafeArrayDestroy(SafeArray{value.handle});
      // The Variant is left unchanged, so it still owns the locked array and can be cleared again
      // after the unlock.
      if (hr < 0) return hr;
    }
    store(v, VariantValue{});
    return kS_OK;
  }
  void StoreBstr(Variant* v, Bstr text) override {
    store(v, VariantValue{kVT_BSTR, static_cast<std::uintptr_t>(text)});
  }
  void StoreByteArray(Variant* v, SafeArray array) override {
    store(v, VariantValue{kVT_ARRAY_UI1, static_cast<std::uintptr_t>(array)});
  }

  // The bytes start as zero; a count of 0 still gives a handle that must be destroyed.
  SafeArray SafeArrayCreateVector(std::uint32_t count) override {
    auto* array = new ByteArray;
    array->bytes.resize(count);
    return SafeArray{reinterpret_cast<std::uintptr_t>(array)};
  }
  HResult SafeArrayAccessData(SafeArray array, void** data) override {
    if (array == SafeArray{} || data == nullptr) return kE_INVALIDARG;
    ++array_of(array)->locks;
    *data = array_of(array)->bytes.data();
    return kS_OK;
  }
  HResult SafeArrayUnaccessData(SafeArray array) override {
    if (array == SafeArray{}) return kE_INVALIDARG;
    // An extra unaccess would otherwise take the count to -1, which SafeArrayDestroy would treat
    // as a lock.
    if (array_of(array)->locks == 0) return kE_UNEXPECTED;
    --array_of(array)->locks;
    return kS_OK;
  }
  HResult SafeArrayDestroy(SafeArray array) override {
    if (array == SafeArray{}) return kS_OK;
    if (array_of(array)->locks != 0) return kDISP_E_ARRAYISLOCKED;
    delete array_of(array);
    return kS_OK;
  }

  // No object is ever created, so every call on one has a null pointer.
  HResult Navigate(Browser, Bstr, Variant*, Variant*, Variant*, Variant*) override {
    return kE_POINTER;
  }
  HResult get_Height(Browser, std::int32_t*) override { return kE_POINTER; }
  HResult get_Width(Browser, std::int32_t*) override { return kE_POINTER; }
  HResult put_Height(Browser, std::int32_t) override { return kE_POINTER; }
  HResult put_Width(Browser, std::int32_t) override { return kE_POINTER; }
  HResult put_Visible(Browser, std::int16_t) override { return kE_POINTER; }
  void Release(Browser) override {}
};

}  // namespace

// com_api_win32.cc defines the same function, so a program links one of the two files.
ComApi& platform_com_api() {
  static PosixComApi api;
  return api;
}

}  // namespace navbridge
