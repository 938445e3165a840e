/*
 * Picks single facts out of an HTTP answer's header text and undoes the chunked coding of its
 * body. The header readers share one line walker, ForEachField, whose callback decides whether to
 * go on to the next line of the same name; they keep no state, and the views they return point
 * into the caller's header. Numbers pass through one strict digit reader and are then held below 4
 * GiB. The chunked decoder is a state machine that keeps its place in its members, so a body can
 * be fed in pieces cut anywhere.
 */
#include "hawser/http_response.h"

#include <cctype>

#include "hawser/engine_utils.h"

namespace hawser {
namespace {

// The casts to uint8_t matter: std::tolower is undefined for a negative char, which a header byte
// above 0x7F may be.
bool SameNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<uint8_t>(a[i])) != std::tolower(static_cast<uint8_t>(b[i]))) return false;
  return true;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Calls `each` with the value of every line named `name`; stops when it returns false.
template <typename F>
void ForEachField(std::string_view header, std::string_view name, F&& each) {
  size_t start = 0;
  while (start < header.size()) {
    // Lines end at LF (a CR before it belongs to the end); a bare CR stays in the value, where
    // it makes a redirect target unusable.
    size_t end = header.find('\n', start);
    std::string_view line =
        header.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // A line without a colon, such as the status line "HTTP/1.1 200 OK", names no field. Nor does
    // one that begins with a blank, since that continues the line before it.
    size_t colon = line.find(':');
    if (colon != std::string_view::npos && SameNoCase(Trim(line.substr(0, colon)), name) &&
        line.substr(0, colon).find_first_of(" \t") != 0) {
      if (!each(Trim(line.substr(colon + 1)))) return;
    }
    // The last line counts even without a line end, so the header may be cut right behind it.
    if (end == std::string_view::npos) return;
    start = end + 1;
  }
}

// Digits only, into 64 bits; none when empty, not digits, or over 20 digits.
std::optional<uint64_t> Digits(std::string_view s) {
  // 19 digits are the most that cannot overflow: 9999999999999999999 is still below 2^64.
  if (s.empty() || s.size() > 19) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

constexpr uint64_t kFourGiB = 1ull << 32;

}  // namespace

std::optional<std::string_view> HeaderField(std::string_view header, std::string_view name) {
  std::optional<std::string_view> found;
  ForEachField(header, name, [&](std::string_view v) {
    found = v;
    return false;
  });
  return found;
}

int HeaderFieldCount(std::string_view header, std::string_view name) {
  int n = 0;
  ForEachField(header, name, [&](std::string_view) { return ++n, true; });
  return n;
}

ContentLength ReadDecimalLength(std::string_view text) {
  ContentLength r;
  auto v = Digits(Trim(text));
  if (!v) {
    // A long run of digits is a length too large to take, not a malformed one, so the caller can
    // tell the two apart.
    r.result = Trim(text).size() > 19 && Trim(text).find_first_not_of("0123456789") == std::string_view::npos
                   ? LengthResult::TooLarge
                   : LengthResult::Invalid;
    return r;
  }
  if (*v >= kFourGiB) {
    r.result = LengthResult::TooLarge;
    return r;
  }
  r.result = LengthResult::Valid;
  r.value = static_cast<uint32_t>(*v);
  return r;
}

ContentLength ReadContentLength(std::string_view header) {
  ContentLength r;
  // The first field sets the result and later ones may only confirm it: 500 and 500 stay Valid,
  // 500 and 600 become Invalid. The walk stops at the first result that is not Valid.
  ForEachField(header, "Content-Length", [&](std::string_view v) {
    ContentLength one = ReadDecimalLength(v);
    if (r.result == LengthResult::Absent || one.result != LengthResult::Valid) {
      r = one;
    } else if (one.value != r.value) {
      r = {LengthResult::Invalid, 0};  // two lengths: the body cannot be framed
    }
    return r.result == LengthResult::Valid;
  });
  return r;
}

ContentRange ReadContentRange(std::string_view header) {
  ContentRange r;
  auto v = HeaderField(header, "Content-Range");
  if (!v) return r;
  std::string_view s = *v;
  if (s.size() < 6 || !SameNoCase(s.substr(0, 6), "bytes ")) return r;
  s = Trim(s.substr(6));
  size_t dash = s.find('-'), slash = s.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || dash > slash) return r;
  auto first = Digits(s.substr(0, dash)), last = Digits(s.substr(dash + 1, slash - dash - 1)),
       total = Digits(s.substr(slash + 1));
  // "bytes 0-499/1234" passes with first 0, last 499 and total 1234. "bytes 0-1234/1234" fails, as
  // the last position must lie below the total, and a total of "*" fails in Digits.
  if (!first || !last || !total || *first > *last || *last >= *total || *total >= kFourGiB) return r;
  r = {true, *first, *last, *total};
  return r;
}

bool IsHtmlType(std::string_view header) {
  auto v = HeaderField(header, "Content-Type");
  return v && v->size() >= 9 && SameNoCase(v->substr(0, 9), "text/html");
}

bool IsChunked(std::string_view header) {
  bool chunked = false;
  // The last such line decides, by its ending: "gzip, chunked" counts as chunked, "chunked, gzip"
  // does not.
  ForEachField(header, "Transfer-Encoding", [&](std::string_view v) {
    chunked = v.size() >= 7 && SameNoCase(v.substr(v.size() - 7), "chunked");
    return true;
  });
  return chunked;
}

bool IsUsableLocation(std::string_view location) {
  if (location.find_first_of("\r\n") != std::string_view::npos) return false;
  size_t slashes = location.find("//");
  if (slashes == std::string_view::npos) return false;
  size_t path = location.find('/', slashes + 2);
  return path != std::string_view::npos && path + 1 < location.size();
}

bool ChunkedDecoder::Feed(const uint8_t* in, size_t length,
                          const std::function<void(const uint8_t*, size_t)>& out) {
  size_t i = 0;
  // A line of the size, extension or trailer: its bytes are counted against the limit, and it
  // ends at LF (a CR before it is allowed).
  auto lineByte = [&]() -> bool {
    if (++lineBytes_ > lineLimit_) {
      state_ = State::Error;
      return false;
    }
    return true;
  };
  while (i < length && state_ != State::Done && state_ != State::Error) {
    uint8_t c = in[i];
    switch (state_) {
      case State::Size: {
        if (!lineByte()) break;
        int h = HexValue(static_cast<char>(c));
        if (h >= 0) {
          // Eight digits give at most 0xFFFFFFFF, so remaining_ cannot overflow.
          if (++digits_ > 8) {
            state_ = State::Error;
            break;
          }
          remaining_ = remaining_ << 4 | static_cast<uint64_t>(h);
          ++i;
        } else if (digits_ == 0) {
          state_ = State::Error;
        } else {
          // The byte is not consumed here: it may already be the line end, which Extension has to
          // see.
          state_ = State::Extension;  // the line end is read there
        }
        break;
      }
      case State::Extension:
        if (!lineByte()) break;
        ++i;
        if (c == '\n') {
          lineBytes_ = 0;
          digits_ = 0;
          if (remaining_ == 0) {
            trailerLineEmpty_ = true;
            state_ = State::Trailer;
          } else {
            state_ = State::Data;
          }
        }
        break;
      case State::Data: {
        // A chunk may span several calls: of a 1000-byte chunk with 300 bytes at hand, 300 go out
        // and 700 stay in remaining_.
        size_t n = static_cast<size_t>(std::min<uint64_t>(remaining_, length - i));
        out(in + i, n);
        i += n;
        remaining_ -= n;
        if (remaining_ == 0) {
          state_ = State::DataEnd;
          sawCr_ = false;
        }
        break;
      }
      case State::DataEnd:
        ++i;
        if (c == '\r' && !sawCr_) {
          sawCr_ = true;
        } else if (c == '\n') {
          state_ = State::Size;
          lineBytes_ = 0;
        } else {
          state_ = State::Error;
        }
        break;
      case State::Trailer:
        if (!lineByte()) break;
        ++i;
        if (c == '\n') {
          // An empty line ends the trailer. The flag is set on entry, so "0", CRLF, CRLF finishes
          // at once.
          if (trailerLineEmpty_) {
            state_ = State::Done;
          } else {
            trailerLineEmpty_ = true;
          }
        } else if (c != '\r') {
          trailerLineEmpty_ = false;
        }
        break;
      default:
        break;
    }
  }
  // True also while the body is unfinished; Done() tells whether the end was reached.
  return state_ != State::Error;
}

}  // namespace hawser
