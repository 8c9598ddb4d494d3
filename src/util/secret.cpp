#include "util/secret.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

namespace tavrin {

void wipeBytes(void* p, size_t n) {
  if (n) OPENSSL_cleanse(p, n);
}

void wipeString(std::string& s) {
  // Growing to the capacity reaches the bytes past the end that an earlier,
  // longer text may have left; no reallocation happens.
  s.resize(s.capacity());
  wipeBytes(s.data(), s.size());
  s.clear();
}

Secret::Secret(std::string&& text) : text_(std::move(text)) { wipeString(text); }

Secret::Secret(std::string_view text) : text_(text) {}

Secret::Secret(const Secret& other) : text_(other.text_) {}

Secret::Secret(Secret&& other) noexcept : text_(std::move(other.text_)) { wipeString(other.text_); }

Secret& Secret::operator=(const Secret& other) {
  if (this != &other) {
    wipeString(text_);  // a reallocation below frees only wiped memory
    text_ = other.text_;
  }
  return *this;
}

Secret& Secret::operator=(Secret&& other) noexcept {
  if (this != &other) {
    wipeString(text_);
    text_ = std::move(other.text_);
    wipeString(other.text_);
  }
  return *this;
}

Secret& Secret::operator=(std::string&& text) {
  wipeString(text_);
  text_ = std::move(text);
  wipeString(text);
  return *this;
}

Secret::~Secret() { wipeString(text_); }

bool Secret::matches(std::string_view presented) const {
  if (text_.empty() || presented.empty()) return false;
  unsigned char a[SHA256_DIGEST_LENGTH], b[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(presented.data()), presented.size(), a);
  SHA256(reinterpret_cast<const unsigned char*>(text_.data()), text_.size(), b);
  bool same = CRYPTO_memcmp(a, b, sizeof a) == 0;
  wipeBytes(b, sizeof b);
  return same;
}

}  // namespace tavrin
