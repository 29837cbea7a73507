#pragma once

// The contract of links, which every host keeps: one table of texts and whether each is a URL
// (`Url::parse`), and what the host's command line makes of each. The parser is the same code everywhere;
// the suite runs on each host so that its build (the Windows compiler and library too) gives the same
// answers.
//
// Instantiate with a type that has
//   static CommandLine parseLink(const std::string& text);  // the host's command line given "--" and `text`
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "host/shared/command_line.h"
#include "host/url.h"

namespace pellix::testing {

struct UrlCase {
  std::string text;
  bool url;  // an absolute URI under RFC 3986
};

using namespace std::string_literals;

// Texts the two platforms' former checks answered differently come first.
inline const std::vector<UrlCase> kUrlCases = {
    {"pellix://host/%00", true},  // "%" and two hex digits is a percent-encoding, whatever it encodes
    {"pellix://[zz]/", false},    // brackets hold an IPv6 address or an IPvFuture only
    {"pellix://h@o@st/", false},  // neither the userinfo nor the host may hold "@"
    {"pellix:[x]", false},        // brackets belong to the host, never to a path
    {"pellix://host/a#b#c", false},
    {"pellix:a#b#c", false},

    // Schemes, as written.
    {"pellix://x/y?z=1", true},
    {"PELLIX://Host/Path", true},
    {"QuOrVaNe:opaque", true},
    {"pellix:", true},
    {"a+b.c-d9:x", true},
    {"https://example.com/a", true},
    {"file:///tmp/x", true},
    {"mailto:a@b.c", true},
    {"", false},
    {":x", false},
    {"1abc:x", false},
    {"-pellix:x", false},
    {"pel_lix:x", false},
    {"pellix", false},
    {"relative/path", false},
    {"/only/a/path", false},
    {"C:\\path", false},

    // Authorities.
    {"http://user@host/", true},
    {"pellix://us%20er:pw@host:/", true},  // a userinfo may hold ":", a port may be empty
    {"pellix:///path", true},              // an empty host
    {"pellix://h:8080/p", true},
    {"pellix://a%20b", true},
    {"pellix://192.0.2.1:80", true},
    {"pellix://h:8a/", false},
    {"pellix://h:1:2/", false},
    {"pellix://h]/", false},
    {"pellix://h[/", false},
    {"pellix://user[1]@host/", false},

    // IP literals.
    {"http://[::1]:8080/", true},
    {"pellix://[1:2:3:4:5:6:7:8]/", true},
    {"pellix://[1::8]/", true},
    {"pellix://[::]/", true},
    {"pellix://[::ffff:192.0.2.1]/", true},
    {"pellix://[1:2:3:4:5:6:192.0.2.1]/", true},
    {"pellix://[v1.fe80::a+en1]/", true},
    {"pellix://[V7.x]/", true},
    {"pellix://[]/", false},
    {"pellix://[1:2:3:4:5:6:7:8:9]/", false},
    {"pellix://[1:2:3:4:5:6:7]/", false},
    {"pellix://[1::2::3]/", false},
    {"pellix://[:::]/", false},
    {"pellix://[12345::]/", false},
    {"pellix://[::256.0.0.1]/", false},
    {"pellix://[::01.0.0.1]/", false},
    {"pellix://[192.0.2.1::]/", false},
    {"pellix://[::1%25eth0]/", false},  // zone identifiers are not RFC 3986
    {"pellix://[v.x]/", false},
    {"pellix://[v1.]/", false},
    {"pellix://[::1]x/", false},
    {"pellix://[::1/", false},

    // Paths, queries and fragments.
    {"pellix://a/%2F#frag", true},
    {"pellix://h/p#f?/", true},  // a fragment may hold "?" and "/"
    {"pellix://h/p?q?/:@", true},
    {"pellix://h/a:b@c!$&'()*+,;=-._~", true},
    {"pellix:/absolute", true},
    {"pellix::", true},
    {"pellix://a/%zz", false},
    {"pellix://a%2", false},
    {"pellix://a/%", false},
    {"pellix://a/%2", false},

    // Characters outside the URI set, anywhere.
    {"pellix://x y", false},
    {"not a uri", false},
    {" pellix://x", false},
    {"pellix://x\n", false},
    {"<pellix://x>", false},
    {"pellix://\xc3\xbc", false},
    {"pellix://x/\xc3\xa9", false},
    {"pellix://x/\x7f", false},
    {"pellix://x/a\\b", false},
    {"pellix://x/{}", false},
    {"pellix://x/a|b", false},
    {"pellix://x/^`\"", false},
    {"pellix://x\0y"s, false},
};

template <typename Host>
class UrlContract : public ::testing::Test {};
TYPED_TEST_SUITE_P(UrlContract);

TYPED_TEST_P(UrlContract, TheTableOfTexts) {
  for (const UrlCase& c : kUrlCases) {
    SCOPED_TRACE(::testing::PrintToString(c.text));
    const std::optional<host::Url> url = host::Url::parse(c.text);
    ASSERT_EQ(url.has_value(), c.url);
    if (!url) continue;
    EXPECT_EQ(url->absoluteString(), c.text);
    EXPECT_EQ(url->scheme(), c.text.substr(0, c.text.find(':')));
  }
}

// A URL of a Pellix scheme is taken unchanged; every other text is refused, a URL of another scheme too.
TYPED_TEST_P(UrlContract, TheCommandLineTakesExactlyTheLinks) {
  for (const UrlCase& c : kUrlCases) {
    if (c.text.find('\0') != std::string::npos) continue;  // no command line can carry it
    SCOPED_TRACE(::testing::PrintToString(c.text));
    const std::optional<host::Url> url = host::Url::parse(c.text);
    const host::CommandLine command = TypeParam::parseLink(c.text);
    if (url && host::isLinkScheme(url->scheme())) {
      EXPECT_EQ(command.request, host::CommandLine::Request::kStart) << command.text;
      EXPECT_EQ(command.links, std::vector<std::string>{c.text});
    } else {
      EXPECT_EQ(command.request, host::CommandLine::Request::kRefused);
      EXPECT_TRUE(command.links.empty());
      EXPECT_NE(command.text.find(url ? "is not a Pellix link" : "is not a link"), std::string::npos) << command.text;
    }
  }
}

REGISTER_TYPED_TEST_SUITE_P(UrlContract, TheTableOfTexts, TheCommandLineTakesExactlyTheLinks);

}  // namespace pellix::testing
