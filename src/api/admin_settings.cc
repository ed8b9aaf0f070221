// The permission-matrix endpoints. Failures from the settings service or the request body answer
// {"error": text} alone; refusals of the guard have their usual shape.
#include "service/admin_settings.h"

#include <optional>

#include "api/admin.h"
#include "api/handler.h"
#include "core/format.h"
#include "core/text.h"

namespace havrel::api {
namespace {

// Reads, successful saves and version conflicts share this shape, so a client can take the version
// for its next save from any of them.
nlohmann::json settingsReply(const service::AdminSettings& settings) {
  return {{"version", settings.Version}, {"matrix", settings.Matrix}};
}

// An uninitialised database answers 503, any other service failure 500.
void respondServiceError(web::Context& c, const core::Error& err) {
  const int status = core::Is(err, service::ErrServiceDBNotInitialized) ? 503 : 500;
  c.json(status, nlohmann::json{{"error", err.message()}});
}

}  // namespace

std::expected<service::PermissionMatrix, core::Error> normalizeAdminMatrix(
    const service::PermissionMatrix& in) {
  service::PermissionMatrix out;
  for (const auto& [moduleKey, roles] : in) {
    const std::string key(core::trimSpace(moduleKey));
    if (key.empty()) return std::unexpected(core::Error("module key cannot be empty"));
    // Indexing creates the row even when it has no roles, so an empty module survives. Keys that
    // become equal after trimming share one row.
    auto& normalized = out[key];
    for (const auto& [role, enabled] : roles) {
      const std::string name = core::toLower(core::trimSpace(role));
      if (name.empty()) return std::unexpected(core::Error("role cannot be empty"));
      if (!allowedPermissionMatrixRoles.contains(name)) {
        return std::unexpected(core::Error(core::sprintf("unsupported role: %s", role)));
      }
      // Spellings that fold to one name overwrite each other: with "Admin" and "admin" both sent,
      // the one visited last decides.
      normalized[name] = enabled;
    }
  }
  return out;
}

void handler::getAdminSettings(web::Context& c) {
  if (!requireAdminPermission(c, "admin.settings.read")) return;
  const auto settings = service::GetAdminSettings(c.ctx());
  if (!settings) return respondServiceError(c, settings.error());
  c.json(200, settingsReply(*settings));
}

void handler::updateAdminSettings(web::Context& c) {
  const auto actor = requireAdminPermission(c, "admin.settings.write");
  if (!actor) return;
  // Declared only after the guard has passed, because it needs the actor's ID. Each path below
  // calls it once before replying.
  const auto logged = [&](std::string_view outcome) {
    logAdminAction(actor->ID, "admin.settings.write", "permission matrix", outcome);
  };
  adminSettingsRequest req;
  if (auto bound = c.bindJSON(req); !bound) {
    logged("invalid_request");
    return c.json(400, nlohmann::json{{"error", bound.error().message()}});
  }
  auto matrix = normalizeAdminMatrix(req.matrix);
  if (!matrix) {
    logged("invalid_matrix");
    return c.json(400, nlohmann::json{{"error", matrix.error().message()}});
  }

  // The version the client sent travels with the matrix, and the service reports a conflict
  // through the result's error.
  const service::SaveResult saved = service::SaveAdminSettings(
      c.ctx(), service::AdminSettings{.Version = req.version, .Matrix = std::move(*matrix)});
  if (!saved.error) {
    logged("ok");
    return c.json(200, settingsReply(saved.settings));
  }
  if (core::Is(*saved.error, service::ErrAdminSettingsVersionConflict)) {
    logged("version_conflict");
    // The result carries settings as well as an error here, so the 409 reply holds a version and
    // matrix beside the error text.
    nlohmann::json reply = settingsReply(saved.settings);
    reply["error"] = saved.error->message();
    return c.json(409, reply);
  }
  logged("failed");
  respondServiceError(c, *saved.error);
}

}  // namespace havrel::api
