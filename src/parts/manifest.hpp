#pragma once
// The "data" of a "deploy:advise" command: what one deployment needs to know about the device,
// the build, the image registry, the program and how the program shows on the device screen.
// Read once from the command's parsed value, used by that one deployment, never written.

#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <tuple>

#include "platform/json.hpp"
#include "platform/result.hpp"

namespace brannix::parts::manifest {

struct DeploymentManifestRegistry {
  // Prefixes the image name once a "/" is ensured at its end.
  std::string host;
  std::string username;
  // Handed only to the pull's credentials: never logged or stored.
  std::string password;
};

struct DeploymentManifestProgram {
  // Container name, bundle directory name, channel suffix and log-position file name.
  std::string id;
  std::string name;
  std::string bundleUrl;
  std::string imageName;
};

struct DeploymentManifestAccessibility {
  bool isVisibleOnDeviceAppScreen = false;
  std::optional<std::string> deviceScreenAppUrl;
  std::optional<std::string> appIcon;
};

struct DeploymentManifest {
  std::string deviceName;
  std::string buildId;
  DeploymentManifestRegistry registry;
  DeploymentManifestProgram program;
  DeploymentManifestAccessibility accessibility;
};

// Each record is an object (undeclared keys skipped) or an array of every field in declaration
// order; types are strict and the first error ends the reading. The value is already parsed, so
// a key repeated in the command text has kept its last value.
platform::Result<DeploymentManifest> read_manifest(const boost::json::value& data);

}  // namespace brannix::parts::manifest

namespace brannix::platform::json {

template <>
struct Record<parts::manifest::DeploymentManifestRegistry> {
  using T = parts::manifest::DeploymentManifestRegistry;
  static constexpr std::string_view name = "DeploymentManifestRegistry";
  static constexpr auto fields = std::make_tuple(
      field("host", &T::host), field("username", &T::username), field("password", &T::password));
};

template <>
struct Record<parts::manifest::DeploymentManifestProgram> {
  using T = parts::manifest::DeploymentManifestProgram;
  static constexpr std::string_view name = "DeploymentManifestProgram";
  static constexpr auto fields =
      std::make_tuple(field("id", &T::id), field("name", &T::name),
                      field("bundleUrl", &T::bundleUrl), field("imageName", &T::imageName));
};

template <>
struct Record<parts::manifest::DeploymentManifestAccessibility> {
  using T = parts::manifest::DeploymentManifestAccessibility;
  static constexpr std::string_view name = "DeploymentManifestAccessibility";
  static constexpr auto fields = std::make_tuple(
      field("isVisibleOnDeviceAppScreen", &T::isVisibleOnDeviceAppScreen),
      field("deviceScreenAppUrl", &T::deviceScreenAppUrl), field("appIcon", &T::appIcon));
};

template <>
struct Record<parts::manifest::DeploymentManifest> {
  using T = parts::manifest::DeploymentManifest;
  static constexpr std::string_view name = "DeploymentManifest";
  static constexpr auto fields =
      std::make_tuple(field("deviceName", &T::deviceName), field("buildId", &T::buildId),
                      field("registry", &T::registry), field("program", &T::program),
                      field("accessibility", &T::accessibility));
};

}  // namespace brannix::platform::json
