#pragma once
// Text that must not outlive its use: private keys and API tokens. The bytes
// are wiped when a Secret is destroyed, reassigned or cleared, and the text
// leaves it only through view() or reveal(), so every copy is deliberate.
#include <string>
#include <string_view>

namespace tavrin {

class Secret {
 public:
  Secret() = default;
  // Takes the text over; the moved-from string is wiped, so a short text that
  // lived inside the string object leaves nothing behind either.
  explicit Secret(std::string&& text);
  explicit Secret(std::string_view text);
  Secret(const Secret& other);
  Secret(Secret&& other) noexcept;
  Secret& operator=(const Secret& other);
  Secret& operator=(Secret&& other) noexcept;
  Secret& operator=(std::string&& text);
  ~Secret();

  std::string_view view() const { return text_; }
  // For interfaces that take a string; no copy is made.
  const std::string& reveal() const { return text_; }
  bool empty() const { return text_.empty(); }
  void clear();

  // Compares in time that depends on neither text: SHA-256 digests of both
  // are compared in full. An empty secret matches nothing.
  bool matches(std::string_view presented) const;

 private:
  std::string text_;
};

}  // namespace tavrin
