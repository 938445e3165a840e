#pragma once
// The records the advertising requests carry, little-endian inside the big-endian frame.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace handbill {

// A page of a publication and its address.
struct PartURL {
  int32_t partId = 0;
  std::string url;
  std::string text;
};
inline constexpr size_t kMaxPartURLEntry = 1024;
// 32-bit part id, 16-bit length and URL, 16-bit length and text; empty when over 1024 bytes.
std::optional<std::string> EncodePartURL(const PartURL& entry);

struct MovieType {
  std::string id;
  std::string name;
};
inline constexpr size_t kMaxMovieTypeId = 11;
inline constexpr size_t kMaxMovieTypeName = 40;
// 16-bit id length, 16-bit name length, id, name; empty when cut short or either is too long.
std::optional<MovieType> DecodeMovieType(const unsigned char* data, size_t size);

// A movie link: a number and nine texts, each with the room it has.
struct MovieURL {
  static constexpr std::array<size_t, 9> kRoom = {39, 499, 19, 99, 9, 19, 199, 199, 49};
  int32_t number = 0;
  std::array<std::string, 9> texts;
};
// 32-bit number, the nine 16-bit lengths, the nine texts.
std::string EncodeMovieURL(const MovieURL& entry);

}  // namespace handbill
