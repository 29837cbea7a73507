#pragma once

#include "host/system.h"

namespace pellix::host {

// JSON through nlohmann-json: compact, UTF-8, plain slashes. Refuses text that is not valid UTF-8.
class NlohmannJsonEncoder final : public JsonEncoder {
 public:
  std::optional<std::string> encode(const std::map<std::string, std::string>& object) const override;
};

}  // namespace pellix::host
