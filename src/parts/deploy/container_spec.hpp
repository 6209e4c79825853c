#pragma once
// The container a deployment asks the Engine for, and its create and start requests: named by
// the program id, made from the pulled image, labelled for the device screen's app list,
// privileged on the host's network, always restarted, with the program's directory mounted
// read-write at /usr/src/app. Used by the deployment run inside its own task.

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <string>
#include <string_view>

#include "parts/deploy/docker_manager.hpp"
#include "parts/manifest.hpp"
#include "platform/result.hpp"

namespace brannix::parts::deploy {

struct ContainerSpec {
  // The program id, which the create request's "name" carries.
  std::string name;
  // The create request's body, its members in the order they are written.
  boost::json::object body;
};

// `programs_directory` with a trailing "/" ensured, the program id, then ":/usr/src/app:rw".
std::string bind_path(std::string_view programs_directory, std::string_view program_id);

// Logs "Setting bind path to ..." and, for a hard-realtime program, "Hard realtime enabled.".
// `registry_prefix` already ends in "/" unless it is empty; the image reference is the prefix
// followed by the manifest's image name.
ContainerSpec container_spec(const manifest::DeploymentManifest& manifest,
                             std::string_view registry_prefix, bool hard_realtime,
                             std::string_view programs_directory);

// The new container's "Id", or the Engine client's error, which is logged here.
boost::asio::awaitable<platform::Result<std::string>> create_program_container(
    const DockerManager& manager, ContainerSpec spec);

// Starts the container by its name, not by the "Id" the create gave, so it starts the one just
// created under that name. Logs the outcome.
boost::asio::awaitable<platform::Result<void>> start_program_container(const DockerManager& manager,
                                                                       std::string program_id);

}  // namespace brannix::parts::deploy
