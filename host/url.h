#pragma once

#include <string>
#include <string_view>

namespace pellix::host {

// A URL as the platform made it from text. It keeps that text unchanged; the scheme is as written
// (not lower-cased), and empty for a text without one. Making one from text that is not a URI is the
// platform's business (it refuses such text); the core makes URLs only from text it built itself.
class Url {
 public:
  Url(std::string text, std::string scheme) : text_(std::move(text)), scheme_(std::move(scheme)) {}

  const std::string& absoluteString() const { return text_; }
  const std::string& scheme() const { return scheme_; }

  // Adds one path component after a slash. The shell only appends to URLs without a query or
  // fragment (the server's endpoint), so plain concatenation is exact there.
  Url appendingPathComponent(std::string_view component) const {
    std::string text = text_;
    if (text.empty() || text.back() != '/') text += '/';
    text += component;
    return Url(std::move(text), scheme_);
  }

  friend bool operator==(const Url& a, const Url& b) { return a.text_ == b.text_; }

 private:
  std::string text_;
  std::string scheme_;
};

// The link as an error line may name it: its scheme (lower-cased) and host only, such as "pellix://host".
// Its path and query can carry a sign-in token, and the part before an "@" a user's name or password. A URL
// whose text does not start with its scheme and "//" is named by its scheme alone ("pellix:").
std::string linkLabel(const Url& link);

}  // namespace pellix::host
