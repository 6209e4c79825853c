#pragma once
// The program-level wrapper of the Docker Engine client: programs are known by their program
// id, which is also their container's name. Each user builds its own manager (and client) when
// it needs one; nothing is shared between two managers.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "parts/shared_cells.hpp"
#include "platform/docker.hpp"
#include "platform/result.hpp"

namespace brannix::parts::deploy {

struct ProgramStatus {
  std::string name;  // the first name without its leading slashes
  std::string state;
  std::optional<std::int64_t> created;
};

class DockerManager {
 public:
  // Around a client with the local defaults. A started program's log position is written in
  // `log_positions_directory`.
  explicit DockerManager(std::string log_positions_directory);
  DockerManager(platform::docker::Client docker, std::string log_positions_directory);

  // Every container, stopped ones too, keyed by its first name without leading slashes; the
  // first container listed under a key wins.
  [[nodiscard]] boost::asio::awaitable<platform::Result<std::map<std::string, ProgramStatus>>>
  list_containers() const;

  // Force-removes the program's container after a 10-second pause; always succeeds.
  boost::asio::awaitable<platform::Result<void>> remove_container(
      std::string program_id, SharedFlag program_logs_up_to_date) const;
  boost::asio::awaitable<void> stop_container(std::string program_id,
                                              SharedFlag program_logs_up_to_date) const;
  // On a start the engine accepted, the program's log position moves to now.
  boost::asio::awaitable<platform::Result<void>> start_container(
      std::string program_id, SharedFlag program_logs_up_to_date) const;

  // Pulls registry_host + image_name with the credentials.
  boost::asio::awaitable<platform::Result<void>> pull_image(std::string image_name,
                                                            std::string registry_host,
                                                            std::string username,
                                                            std::string password) const;

  boost::asio::awaitable<platform::Result<void>> prewarm_local_docker_cache() const;

  [[nodiscard]] const platform::docker::Client& docker() const { return docker_; }

 private:
  // The first container, in listing order, any of whose names is "/" + program id, or none.
  // A failed listing is an error (already logged here), which is no answer to whether the
  // container exists: callers end without acting.
  boost::asio::awaitable<platform::Result<std::optional<platform::docker::ContainerSummary>>> find(
      const std::string& program_id) const;

  platform::docker::Client docker_;
  std::string log_positions_directory_;
};

}  // namespace brannix::parts::deploy
