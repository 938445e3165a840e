#pragma once
// The traditional PKWARE cipher, and the fixed key state of the library's header-enciphered
// records (each record's body after its signature is enciphered from that fixed state).
#include <cstddef>
#include <cstdint>
#include <string>

#include "freshet/archive/akw_stream.h"

namespace akw {

class TZipCrypto : public IDecipher {
 public:
  TZipCrypto() { Reset(); }
  // The cipher's three published initial key words.
  void Reset();
  void InitKeys(const std::string& password);
  // The fixed state of header-enciphered records: each word the AND of two initial words.
  static TZipCrypto HeaderState();

  uint8_t DecryptByte(uint8_t c);
  void Decipher(uint8_t* buf, size_t n) override;
  void UpdateKeys(uint8_t plain);

  uint32_t Key0, Key1, Key2;

 private:
  uint8_t StreamByte() const;
};

// Deciphers a header-enciphered record's body in place (bytes after the signature).
// Returns the key state so that a following name can continue the same key stream.
TZipCrypto DecipherHeaderBody(uint8_t* body, size_t n);

}  // namespace akw
