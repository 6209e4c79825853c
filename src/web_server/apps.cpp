/*
 * Builds the "/apps" JSON body from the Engine's container listing and lets concurrent requests
 * share one listing. get_visible_apps_json lists the containers, apps_of keeps those with the URL
 * and visibility labels, and apps_body writes the JSON by hand so the keys stay sorted.
 * SharedAppList::get joins or creates the Flight under the mutex. Only the caller that creates it
 * spawns list, and every caller waits on the Flight's Watch for the one outcome that list sends.
 */
#include "web_server/apps.hpp"

#include <boost/asio/use_awaitable.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>
#include <exception>
#include <map>
#include <optional>

#include "parts/config.hpp"
#include "parts/constants.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"
#include "platform/watch.hpp"

namespace brannix::web_server {

namespace {

constexpr std::string_view kTarget = "brannix::web_server";
constexpr std::string_view kUrlLabel = "kvn.app.appUrl";
constexpr std::string_view kVisibleLabel = "kvn.app.isVisible";
constexpr std::string_view kNameLabel = "kvn.app.appName";
constexpr std::string_view kIconLabel = "kvn.app.appIcon";
constexpr std::string_view kDefaultDeviceName = "Korvane";

using Labels = std::map<std::string, std::string>;

// None, or Some(["/a", "/b"]).
std::string names_debug(const std::optional<std::vector<std::string>>& names) {
  if (!names) return "None";
  std::string out = "Some([";
  for (std::size_t i = 0; i < names->size(); ++i) {
    if (i != 0) out += ", ";
    out += platform::quoted((*names)[i]);
  }
  return out + "])";
}

// {"key": "value", ...}
std::string labels_debug(const Labels& labels) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : labels) {
    if (!first) out += ", ";
    first = false;
    out += platform::quoted(key) + ": " + platform::quoted(value);
  }
  return out + "}";
}

// Returns a copy, so callers may move from it. An absent key gives nullopt, while a key that is
// present with an empty value gives an empty string.
std::optional<std::string> label(const Labels& labels, std::string_view key) {
  const auto found = labels.find(std::string(key));
  if (found == labels.end()) return std::nullopt;
  return found->second;
}

// Serializing a boost::json::string yields a quoted, escaped literal: a"b becomes "a\"b".
std::string json_text(std::string_view text) {
  return boost::json::serialize(boost::json::string(text));
}

}  // namespace

std::vector<AppInfo> apps_of(const std::vector<platform::docker::ContainerSummary>& containers) {
  std::vector<AppInfo> apps;
  for (const auto& container : containers) {
    if (!container.labels) {
      platform::log::error(kTarget, "Container skipped (no labels): {}",
                           names_debug(container.names));
      continue;
    }
    const Labels& labels = *container.labels;
    auto url = label(labels, kUrlLabel);
    auto visible = label(labels, kVisibleLabel);
    if (!url || !visible) {
      platform::log::error(kTarget, "Container skipped due to missing required labels: {}",
                           labels_debug(labels));
      continue;
    }
    // Only the exact text "true" makes an app visible, so "True" or "1" give false. An absent name
    // or icon falls back to "Unnamed" or "none".
    apps.push_back(AppInfo{
        .app_url = std::move(*url),
        .is_visible = *visible == "true",
        .name = label(labels, kNameLabel).value_or("Unnamed"),
        .app_icon = label(labels, kIconLabel).value_or("none"),
    });
  }
  return apps;
}

// For device Pi and one app with only the required labels, URL /a and visibility "true", the body
// is
// {"apps":{"deviceName":"Pi","list":[{"appIcon":"none","appUrl":"/a","isVisible":true,"name":"Unnamed"}]}};
// with no apps it ends in "list":[]}}.
std::string apps_body(std::string_view device_name, const std::vector<AppInfo>& apps) {
  // Written key by key, in sorted order: a JSON object of the library keeps insertion order.
  std::string body = R"({"apps":{"deviceName":)" + json_text(device_name) + R"(,"list":[)";
  for (std::size_t i = 0; i < apps.size(); ++i) {
    const auto& app = apps[i];
    if (i != 0) body += ',';
    body += R"({"appIcon":)" + json_text(app.app_icon);
    body += R"(,"appUrl":)" + json_text(app.app_url);
    body += R"(,"isVisible":)";
    body += app.is_visible ? "true" : "false";
    body += R"(,"name":)" + json_text(app.name) + "}";
  }
  return body + "]}}";
}

boost::asio::awaitable<platform::Result<std::string, AppsFailure>> get_visible_apps_json() {
  // Creating the client contacts nothing and cannot fail; an unreachable Engine shows in the
  // listing.
  const platform::docker::Client docker(
      platform::docker::local_defaults(std::string(parts::constants::DOCKER_API_VERSION)));
  auto containers = co_await docker.list_containers(false);
  if (!containers) {
    co_return AppsFailure{"Failed to list containers: " + containers.error().message};
  }
  auto apps = apps_of(*containers);
  // Read on every call, so a changed device name shows in the next listing.
  const auto device_name = parts::config::AgentConfig()
                               .get_text("device_name")
                               .value_or(std::string(kDefaultDeviceName));
  // An exception while building the body becomes an AppsFailure rather than leaving the coroutine.
  try {
    co_return apps_body(device_name, apps);
  } catch (const std::exception& e) {
    co_return AppsFailure{std::string("Failed to serialize app info: ") + e.what()};
  }
}

struct SharedAppList::Flight {
  // Empty until the listing has ended; then its outcome, sent once.
  platform::Watch<std::shared_ptr<const AppsOutcome>> outcome;
};

boost::asio::awaitable<AppsOutcome> SharedAppList::get(platform::Executor pool) {
  std::shared_ptr<Flight> flight;
  bool first = false;
  {
    // While a listing runs, every caller joins its Flight; only the caller that finds none creates
    // it and so must start the task.
    std::lock_guard lock(mutex_);
    if (!running_) {
      running_ = std::make_shared<Flight>();
      first = true;
    }
    flight = running_;
  }
  // The task holds shared_from_this(), so the SharedAppList lives until the listing ends even if
  // every requester has gone.
  if (first) platform::spawn(pool, "web server app list", list(shared_from_this(), flight));
  // Waiting from the unsent version means an outcome sent before this wait begins still wakes it
  // at once.
  const platform::Watch<std::shared_ptr<const AppsOutcome>>::Version unsent = 0;
  co_await flight->outcome.wait_changed(unsent, boost::asio::use_awaitable);
  const auto outcome = flight->outcome.value();
  // Only a cancelled wait wakes without one.
  if (!outcome) co_return AppsFailure{"Failed to list containers: the request was cancelled"};
  co_return *outcome;
}

// Zero between listings, since running_ is reset before the outcome is sent.
std::size_t SharedAppList::waiting() const {
  std::lock_guard lock(mutex_);
  return running_ ? running_->outcome.waiting() : 0;
}

boost::asio::awaitable<void> SharedAppList::list(std::shared_ptr<SharedAppList> self,
                                                 std::shared_ptr<Flight> flight) {
  std::shared_ptr<const AppsOutcome> outcome;
  try {
    auto body = co_await get_visible_apps_json();
    if (body) {
      outcome = std::make_shared<const AppsOutcome>(
          std::make_shared<const std::string>(std::move(*body)));
    } else {
      outcome = std::make_shared<const AppsOutcome>(body.error());
    }
  } catch (const std::exception& e) {
    // The waiters get an answer whatever happened.
    outcome = std::make_shared<const AppsOutcome>(
        AppsFailure{std::string("Failed to list containers: ") + e.what()});
  }
  {
    // A request from now on starts a listing of its own.
    std::lock_guard lock(self->mutex_);
    self->running_.reset();
  }
  // Sent after the reset, so a woken caller that asks again starts a new listing instead of
  // joining this finished one.
  flight->outcome.send(outcome);
}

}  // namespace brannix::web_server
