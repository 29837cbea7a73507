/*
 * Encodes a string map as a JSON object, turning the library's exception on invalid UTF-8 into
 * nullopt.
 */
#include "host/json/json_encoder.h"

#include <nlohmann/json.hpp>

namespace pellix::host {

std::optional<std::string> NlohmannJsonEncoder::encode(const std::map<std::string, std::string>& object) const {
  try {
    return nlohmann::json(object).dump();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

}  // namespace pellix::host
