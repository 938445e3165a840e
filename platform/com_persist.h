#pragma once
// The two forms a control's properties are saved and loaded in: the page's parameters (name and
// text pairs of an object tag, names without regard to case) and a stream of bytes (the host's
// storage). Both come from outside the process and are read with every length checked.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "platform/com.h"
#include "platform/export.h"

namespace plat {

class PLATFORM_API PropertyBag {
 public:
  // A later write of a name replaces the earlier one.
  void Write(std::string_view name, std::string_view text);
  // False when the name is absent.
  bool Read(std::string_view name, std::string& text) const;
  std::size_t Size() const { return entries_.size(); }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

// What a page's host calls to hand a control the parameters of its object tag, and to take them
// back when the page is saved.
inline const IID IID_IPersistPropertyBag{
    0x37D84F60, 0x42CB, 0x11CE, {0x81, 0x35, 0x00, 0xAA, 0x00, 0x4B, 0xB8, 0x51}};
struct IPersistPropertyBag : IUnknown {
  virtual HRESULT InitNew() = 0;
  virtual HRESULT Load(const PropertyBag& bag) = 0;
  virtual HRESULT Save(PropertyBag& bag, BOOL clearDirty, BOOL saveAll) = 0;

 protected:
  ~IPersistPropertyBag() = default;
};

// A page's BOOL: "-1", "1" and "true" are TRUE, "0" and "false" FALSE (without regard to case,
// blanks around ignored). Any other text is no BOOL: false, value untouched.
PLATFORM_API bool ParseBagBool(std::string_view text, BOOL& value);

// Stream form, little-endian: a BOOL is 4 bytes (0 or 1 when written, any non-zero read as TRUE),
// a 32-bit number 4 bytes, a text its 4-byte length and its bytes.
class PLATFORM_API PersistStreamWriter {
 public:
  void U32(uint32_t v);
  void Bool(BOOL v) { U32(v ? 1u : 0u); }
  void Text(std::string_view text);
  const std::string& Bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

// Every read fails (and keeps failing) once the stream is short or a text is longer than the limit.
class PLATFORM_API PersistStreamReader {
 public:
  PersistStreamReader(const uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool U32(uint32_t& v);
  bool Bool(BOOL& v);
  bool Text(std::string& text, std::size_t maxBytes);
  bool Failed() const { return failed_; }
  std::size_t Offset() const { return pos_; }

 private:
  const uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
  bool failed_ = false;
};

}  // namespace plat
