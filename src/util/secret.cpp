#include "util/secret.h"

#include "util/crypto.h"

namespace tavrin {

Secret::Secret(std::string&& text) : text_(std::move(text)) { secureZero(text); }

Secret::Secret(std::string_view text) : text_(text) {}

Secret::Secret(const Secret& other) : text_(other.text_) {}

Secret::Secret(Secret&& other) noexcept : text_(std::move(other.text_)) { secureZero(other.text_); }

Secret& Secret::operator=(const Secret& other) {
  if (this != &other) {
    secureZero(text_);  // a reallocation below frees only wiped memory
    text_ = other.text_;
  }
  return *this;
}

Secret& Secret::operator=(Secret&& other) noexcept {
  if (this != &other) {
    secureZero(text_);
    text_ = std::move(other.text_);
    secureZero(other.text_);
  }
  return *this;
}

Secret& Secret::operator=(std::string&& text) {
  secureZero(text_);
  text_ = std::move(text);
  secureZero(text);
  return *this;
}

Secret::~Secret() { secureZero(text_); }

void Secret::clear() { secureZero(text_); }

bool Secret::matches(std::string_view presented) const {
  if (text_.empty() || presented.empty()) return false;
  // Digests first, so the time taken says nothing about the length or a common prefix.
  auto a = sha256(presented), b = sha256(text_);
  bool same = constantTimeEqual(a.data(), b.data(), a.size());
  secureZero(b.data(), b.size());
  return same;
}

}  // namespace tavrin
