#pragma once
// One "deploy:advise" command carried out: the program's bundle and image fetched, its old
// container replaced by a new one, a banner put on its log channel, log shipping asked to
// restart, and the cloud build told how far it got. The command waits for the whole run; its
// outcome shows only in log lines, the build's log lines and the build's status.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>

#include "channel_manager/manager.hpp"
#include "parts/deploy/docker_manager.hpp"
#include "parts/deploy/zip_manager.hpp"
#include "parts/endpoints.hpp"
#include "parts/manifest.hpp"
#include "parts/shared_cells.hpp"

namespace brannix::parts::deploy {

// Between the start of the new container and the flag that restarts log shipping.
inline constexpr std::chrono::seconds kSettleWait{3};

class DeploymentService {
 public:
  // A Docker manager with the local defaults and a bundle manager, for one command.
  explicit DeploymentService(Endpoints endpoints);
  DeploymentService(DockerManager docker_manager, ZipManager zip_manager, Endpoints endpoints);

  boost::asio::awaitable<void> deploy(
      manifest::DeploymentManifest manifest,
      channel_manager::manager::SharedChannelManager channel_manager,
      SharedFlag program_logs_up_to_date) const;

  // "<UTC time, +00:00> ########### Deployment ID <build id> Deployed #############".
  static std::string banner(std::chrono::system_clock::time_point now, std::string_view build_id);

 private:
  DockerManager docker_manager_;
  ZipManager zip_manager_;
  Endpoints endpoints_;
};

}  // namespace brannix::parts::deploy
