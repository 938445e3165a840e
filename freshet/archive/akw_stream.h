#pragma once
// Byte streams under the archive reader. The read chain of an entry is
//   archive stream (volumes) -> decryption -> decompression -> CRC check,
// each layer pulling from the one below and testable on its own.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/byte_order.h"

namespace akw {

// Random-access read stream: an archive file, a volume, or bytes in memory.
class TArcStream {
 public:
  virtual ~TArcStream() = default;
  // Up to n bytes; 0 at the end; -1 on a read error.
  virtual int64_t Read(void* buf, int64_t n) = 0;
  // Absolute position; false (position unchanged) when pos is negative or the OS refuses.
  virtual bool Seek(int64_t pos) = 0;
  virtual int64_t Position() const = 0;
  virtual int64_t Size() const = 0;

  // Reads until n bytes or the end; a read error counts as the end. Returns the count.
  int64_t ReadFull(void* buf, int64_t n);
  // Seek then ReadFull; 0 when the seek fails.
  int64_t ReadAt(int64_t pos, void* buf, int64_t n);
};

// A file opened for reading. Paths are given in the library's Windows form ('\').
class TFileStream : public TArcStream {
 public:
  // nullptr when the file cannot be opened; *err (when given) receives errno.
  static std::unique_ptr<TFileStream> Open(const std::string& path, int* err = nullptr);
  ~TFileStream() override;
  int64_t Read(void* buf, int64_t n) override;
  bool Seek(int64_t pos) override;
  int64_t Position() const override { return pos_; }
  int64_t Size() const override { return size_; }

 private:
  TFileStream(int fd, int64_t size) : fd_(fd), size_(size) {}
  int fd_;
  int64_t size_;
  int64_t pos_ = 0;
  // Headers, names and small entries are read through buffers: one system call for many of
  // them. Two, so that a walk that goes back and forth between the central directory and the
  // local headers keeps both places. Reads of entry data in whole chunks (16 KiB or more) go to
  // the file directly: copying them through a buffer would cost more than the call it saves.
  static constexpr int64_t kBufferSize = 65536;
  static constexpr int64_t kDirectRead = 16384;
  struct Window {
    std::vector<uint8_t> bytes;
    int64_t start = 0, length = 0;
    uint64_t lastUse = 0;
    bool Holds(int64_t pos) const { return pos >= start && pos < start + length; }
  };
  Window windows_[2];
  uint64_t uses_ = 0;
};

// Views bytes held by the caller (fuzzing, tests, data already in memory).
class TMemoryStream : public TArcStream {
 public:
  TMemoryStream(const uint8_t* data, size_t size) : data_(data), size_(int64_t(size)) {}
  int64_t Read(void* buf, int64_t n) override;
  bool Seek(int64_t pos) override;
  int64_t Position() const override { return pos_; }
  int64_t Size() const override { return size_; }

 private:
  const uint8_t* data_;
  int64_t size_;
  int64_t pos_ = 0;
};

// Output file of one entry. Write returns the count written, -1 on error; LastError is errno.
class TOutFile {
 public:
  // Creates or truncates. nullptr when it cannot be created; *err receives errno.
  static std::unique_ptr<TOutFile> Create(const std::string& path, int* err = nullptr);
  // The same for a path in the file system's own form (UTF-8, '/'), taken as it stands.
  // `exclusive`: fails (EEXIST) when something is there already.
  static std::unique_ptr<TOutFile> CreateNative(const std::string& native, int* err = nullptr,
                                                bool exclusive = false);
  ~TOutFile();
  int64_t Write(const void* buf, int64_t n);
  // Closes explicitly; false when the OS reports an error on close.
  bool Close();
  int LastError() const { return err_; }
  int Fd() const { return fd_; }

 private:
  explicit TOutFile(int fd) : fd_(fd) {}
  int fd_;
  int err_ = 0;
};

// ---- Layers of the read chain -------------------------------------------------------------
// The byte-source and sink seams between the layers are IByteSource / IByteSink of
// akw_inflate.h (the CRC is zlib's crc32); volumes switch in TZipCommon (akw_base.h), and the
// decipher layers are TakwAES (akw_aes.h) and TZipCrypto (akw_zipcrypto.h).

// A cipher that deciphers bytes in place, continuing its key stream across calls.
// WinZip AES (TakwAES) and the traditional PKWARE cipher (TZipCrypto) implement it.
class IDecipher {
 public:
  virtual ~IDecipher() = default;
  virtual void Decipher(uint8_t* buf, size_t n) = 0;
};

// ---- Byte order helpers for records read field by field -----------------------------------
using plat::GetLE16;
using plat::GetLE32;
using plat::GetLE64;

}  // namespace akw
