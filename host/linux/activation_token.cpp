/*
 * Carries the desktop's activation token out of the process environment and into and out of a
 * request's platform data. Both readers try the activation token's name before the startup id's
 * and share one validation, so an unusable first value falls back to the second. The writer puts
 * the token under both keys without checking it again.
 */
#include "host/linux/activation_token.h"

#include <algorithm>
#include <string_view>

namespace pellix::host::linux_host {

namespace {

constexpr char kTokenKey[] = "activation-token";
constexpr char kStartupIdKey[] = "desktop-startup-id";

// The token goes into environment variables and the display server's messages: no control characters.
std::optional<std::string> validToken(std::string_view text) {
  if (text.empty() || text.size() > kMaxActivationTokenLength) return std::nullopt;
  const bool control = std::any_of(text.begin(), text.end(), [](char c) {
    // Where char is signed, UTF-8 bytes from 0x80 up are negative and would count as below 0x20.
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
  });
  if (control) return std::nullopt;
  return std::string(text);
}

std::optional<std::string> tokenUnder(GVariant* platformData, const char* key) {
  const char* text = nullptr;
  // Typed lookup: a value of another type is as good as none.
  if (g_variant_lookup(platformData, key, "&s", &text) == FALSE) return std::nullopt;
  // The "&s" format lends a pointer into the variant; the copy made here outlives it.
  return validToken(text);
}

}  // namespace

std::optional<std::string> takeActivationTokenFromEnvironment() {
  std::optional<std::string> token;
  for (const char* name : {kActivationTokenVariable, kStartupIdVariable}) {
    if (const char* value = g_getenv(name); value != nullptr && !token) token = validToken(value);
  }
  // Only after the loop: the pointers from g_getenv may not survive a change to the environment.
  g_unsetenv(kActivationTokenVariable);
  g_unsetenv(kStartupIdVariable);
  return token;
}

GVariant* platformDataWith(const std::optional<std::string>& token) {
  GVariantBuilder data;
  g_variant_builder_init(&data, G_VARIANT_TYPE_VARDICT);
  if (token) {
    g_variant_builder_add(&data, "{sv}", kTokenKey, g_variant_new_string(token->c_str()));
    g_variant_builder_add(&data, "{sv}", kStartupIdKey, g_variant_new_string(token->c_str()));
  }
  return g_variant_builder_end(&data);
}

std::optional<std::string> activationTokenOf(GVariant* platformData) {
  if (platformData == nullptr || !g_variant_is_of_type(platformData, G_VARIANT_TYPE_VARDICT)) return std::nullopt;
  if (std::optional<std::string> token = tokenUnder(platformData, kTokenKey)) return token;
  return tokenUnder(platformData, kStartupIdKey);
}

}  // namespace pellix::host::linux_host
