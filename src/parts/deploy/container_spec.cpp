/*
 * Builds the Engine create request for a deployed program and wraps the Engine client's create and
 * start calls with logging. bind_path gives the host mount string. container_spec fills the body
 * from the manifest, the registry prefix and the realtime choice. The create and start helpers
 * send the request through the DockerManager's client. The spec is moved into the create call, so
 * each spec serves one request.
 */
#include "parts/deploy/container_spec.hpp"

#include <boost/json/array.hpp>
#include <optional>
#include <string>

#include "parts/deploy/zip_manager.hpp"
#include "platform/log.hpp"

namespace brannix::parts::deploy {

namespace {

constexpr std::string_view kTarget = "brannix::parts::deploy";

// Only the view is passed here; the JSON value built from it copies the characters, so the source
// only has to live until that assignment.
boost::json::string_view view(std::string_view text) { return {text.data(), text.size()}; }

// An absent label would drop the app from the device screen's list, so none is spelled out.
boost::json::string_view label_or_none(const std::optional<std::string>& value) {
  return value ? view(*value) : "none";
}

}  // namespace

// For example, "/p" and "abc" give "/p/abc:/usr/src/app:rw"; a directory that already ends in "/"
// or "\" gets no second separator.
std::string bind_path(std::string_view programs_directory, std::string_view program_id) {
  std::string path = ZipManager::ensure_trailing_slash(std::string(programs_directory));
  path += program_id;
  path += ":/usr/src/app:rw";
  return path;
}

ContainerSpec container_spec(const manifest::DeploymentManifest& manifest,
                             std::string_view registry_prefix, bool hard_realtime,
                             std::string_view programs_directory) {
  const auto& program = manifest.program;
  const auto& accessibility = manifest.accessibility;
  const std::string bind = bind_path(programs_directory, program.id);
  platform::log::info(kTarget, "Setting bind path to {}", bind);

  // The name is kept apart from the body because the create call takes it as a separate argument;
  // Labels and HostConfig are rebuilt fresh on every call.
  ContainerSpec spec{program.id, {}};
  auto& body = spec.body;
  if (hard_realtime) {
    // Replaces the image's own command, so the program runs under SCHED_RR at priority 99.
    body["Cmd"] = boost::json::array{"chrt", "-r", "99", "python", "-u", "./init.py"};
  }
  // The prefix is joined with no separator added, so "host/" and "app:1" give "host/app:1", and an
  // empty prefix leaves the bare image name.
  body["Image"] = std::string(registry_prefix) + program.imageName;
  body["Labels"] = boost::json::object{
      {"kvn.app.isVisible", accessibility.isVisibleOnDeviceAppScreen ? "true" : "false"},
      {"kvn.app.appUrl", label_or_none(accessibility.deviceScreenAppUrl)},
      {"kvn.app.appIcon", label_or_none(accessibility.appIcon)},
      {"kvn.app.appName", view(program.name)},
  };
  boost::json::object host_config;
  host_config["Binds"] = boost::json::array{view(bind)};
  host_config["NetworkMode"] = "host";
  // The retry count only applies to an on-failure policy; with "always" it is left at 0.
  host_config["RestartPolicy"] = boost::json::object{{"Name", "always"}, {"MaximumRetryCount", 0}};
  host_config["Privileged"] = true;
  body["HostConfig"] = std::move(host_config);
  if (hard_realtime) platform::log::info(kTarget, "Hard realtime enabled.");
  return spec;
}

// The name and body are moved out of the spec; the client's error is logged and then returned
// unchanged.
boost::asio::awaitable<platform::Result<std::string>> create_program_container(
    const DockerManager& manager, ContainerSpec spec) {
  auto created =
      co_await manager.docker().create_container(std::move(spec.name), std::move(spec.body));
  if (!created) {
    platform::log::error(kTarget, "Failed to create container: {}", created.error().message);
  }
  co_return created;
}

boost::asio::awaitable<platform::Result<void>> start_program_container(const DockerManager& manager,
                                                                       std::string program_id) {
  // The container is addressed by program id, which is its name, so no id from the create step is
  // needed.
  auto started = co_await manager.docker().start_container(std::move(program_id));
  if (started) {
    platform::log::info(kTarget, "Container started successfully.");
  } else {
    platform::log::error(kTarget, "Failed to start container: {}", started.error().message);
  }
  co_return started;
}

}  // namespace brannix::parts::deploy
