#pragma once
// The device's app list for the "/apps" route: one tile per running container that carries the
// app labels every deployment writes, and the device's name from the configuration file. Each
// call lists the containers and reads the configuration afresh; nothing is cached.

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "platform/docker.hpp"
#include "platform/result.hpp"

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

}  // namespace brannix::web_server
