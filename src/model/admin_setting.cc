/*
 * Fills blank columns before an insert; white space alone counts as blank, and other values stay
 * as they are.
 */
#include "model/admin_setting.h"

#include "core/text.h"
#include "core/uuid.h"

namespace havrel::model {

void AdminSetting::BeforeCreate() {
  if (core::trimSpace(uuid).empty()) {
    if (auto id = core::Uuid::newV4(); id) {
      uuid = id->toString();
    } else {
      uuid.clear();
    }
  }
  if (core::trimSpace(origin_node).empty()) origin_node = "local";
}

}  // namespace havrel::model
