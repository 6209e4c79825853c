#pragma once
// The device's app list for the "/apps" route: one tile per running container that carries the
// app labels every deployment writes, and the device's name from the configuration file. Each
// listing lists the containers and reads the configuration afresh; requests that come while one
// runs share it, and nothing is kept once it has been handed out.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/docker.hpp"
#include "platform/result.hpp"
#include "platform/task.hpp"

namespace brannix::web_server {

struct AppInfo {
  std::string app_url;
  bool is_visible = false;
  std::string name;
  std::string app_icon;

  friend bool operator==(const AppInfo&, const AppInfo&) = default;
};

// Why the list could not be built: one line of text, logged as it is.
struct AppsFailure {
  std::string text;
};

// The tiles of the listed containers, in listing order. A container without labels or without
// the two required ones is skipped with an Error record saying which.
std::vector<AppInfo> apps_of(const std::vector<platform::docker::ContainerSummary>& containers);

// The body: {"apps":{"deviceName":..,"list":[..]}}, compact, every object's keys in sorted order.
std::string apps_body(std::string_view device_name, const std::vector<AppInfo>& apps);

// Lists the running containers through an Engine client of its own (the local defaults) and
// builds the body, with the device name read afresh ("Korvane" when the file has none).
boost::asio::awaitable<platform::Result<std::string, AppsFailure>> get_visible_apps_json();

// One body for every request that waited for the same listing; never changed once built.
using AppsBody = std::shared_ptr<const std::string>;
using AppsOutcome = platform::Result<AppsBody, AppsFailure>;

// The app list as the web server hands it out: a request that comes while a listing runs waits
// for that listing and gets its body or its failure; one that comes after it ended starts the
// next. So a crowd of "/apps" requests costs one Engine listing at a time and one body per
// listing, and each answer is as fresh as a listing of its own would be. The listing runs as a task
// of its own on `pool`: a request that goes away meanwhile does not end it for the others. Owned by
// a std::shared_ptr, which the listing task holds while it runs.
class SharedAppList : public std::enable_shared_from_this<SharedAppList> {
 public:
  boost::asio::awaitable<AppsOutcome> get(platform::Executor pool);

  // Requests waiting for the listing under way; meant for tests.
  [[nodiscard]] std::size_t waiting() const;

 private:
  struct Flight;

  static boost::asio::awaitable<void> list(std::shared_ptr<SharedAppList> self,
                                           std::shared_ptr<Flight> flight);

  mutable std::mutex mutex_;
  // The listing under way, if any.
  std::shared_ptr<Flight> running_;
};

}  // namespace brannix::web_server
