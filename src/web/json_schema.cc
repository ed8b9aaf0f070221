#include "web/json_schema.h"

namespace havrel::web::detail {

nlohmann::ordered_json orNull(nlohmann::ordered_json schema) {
  const auto type = schema.find("type");
  // A schema without a type allows every value already.
  if (type == schema.end()) return schema;
  if (type->is_string()) {
    *type = nlohmann::ordered_json::array({*type, "null"});
  } else if (type->is_array() && std::find(type->begin(), type->end(), "null") == type->end()) {
    type->push_back("null");
  }
  return schema;
}

}  // namespace havrel::web::detail
