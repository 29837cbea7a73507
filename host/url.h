#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellix::host {

// A URL: an absolute URI whose text is kept exactly as given; the scheme is as written (not lower-cased).
// `parse` is the one way to make one, on every platform and in the simulated host, so a text is a link on
// all of them or on none.
class Url {
 public:
  // The URL for `text` when the whole text is an absolute URI under RFC 3986; no value for any other text.
  //
  // Followed exactly: the rule `URI` (scheme ":" hier-part ["?" query] ["#" fragment]) with its authority
  // (userinfo without "@", an IP literal that is an IPv6 address or an IPvFuture, a port of digits), its
  // paths, and percent-encoding as "%" and two hex digits. So "%00" is taken: the shell never decodes a
  // link, it passes the text on unchanged, and the server that reads it must expect any octet anyway.
  // Stricter on purpose than what the RFC lets a reader accept: no relative reference (a link names its
  // scheme), no surrounding spaces or angle brackets and no line breaks inside (its Appendix C), no
  // character outside the URI set at all (no spaces, controls or non-ASCII, so no IRI and no raw UTF-8),
  // no IPv6 zone identifier (a later RFC's "%25" form, meaningless for a link).
  static std::optional<Url> parse(std::string_view text);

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
  Url(std::string text, std::string scheme) : text_(std::move(text)), scheme_(std::move(scheme)) {}

  std::string text_;
  std::string scheme_;
};

// Each text of `texts` that is a URL, in order; the others are left out.
std::vector<Url> parseUrls(const std::vector<std::string>& texts);

// Whether a URL of this scheme is a Pellix link: one of kLinkSchemes (link_schemes.h), whatever the ASCII case. The
// desktop's intake drops other URLs silently; the command line refuses them.
bool isLinkScheme(std::string_view scheme);

// The link as an error line may name it: its scheme (lower-cased) and host only, such as "pellix://host".
// Its path and query can carry a sign-in token, and the part before an "@" a user's name or password. A URL
// whose text does not start with its scheme and "//" is named by its scheme alone ("pellix:").
std::string linkLabel(const Url& link);

}  // namespace pellix::host
