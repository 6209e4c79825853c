/*
 * Reports a deployment's progress to the cloud's build endpoints. post is the shared path: each
 * call builds a fresh HTTP client, reads the configuration again, attaches the standard headers
 * and sends one JSON body. add_log_to_build_deployment sends one log line, and for an error line
 * the cloud accepted it goes on to mark the build failed. set_status backs both status calls,
 * which differ only in the last URL segment and the word used in the log line.
 */
#include "parts/api/add_build_log.hpp"

#include "parts/api/api.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"

namespace brannix::parts::api::add_build_log {

namespace {

// The log target that every line from these calls is filed under.
constexpr std::string_view kTarget = "brannix::parts::api::add_build_log";

// POSTs a JSON body with the standard headers, from a new client and a freshly read
// configuration.
boost::asio::awaitable<platform::Result<platform::http::Response>> post(std::string base_url,
                                                                        std::string path,
                                                                        boost::json::object body) {
  platform::http::Client client;
  // The configuration is read here on every post, so an edit to the file reaches the next call
  // without a restart.
  config::AgentConfig config;
  platform::http::Request request;
  request.method = "POST";
  // api_url only joins the two strings, so `path` must start with "/" and `base_url` must not end
  // with one.
  request.url = api_url(base_url, path);
  request.headers = standard_headers(config);
  request.body = platform::json::to_text(body);
  co_return co_await client.send(std::move(request));
}

// `status` becomes the last path segment: "failed" gives ".../builds/set-status/failed". `what`
// only fills the log line.
boost::asio::awaitable<platform::Result<void>> set_status(std::string base_url,
                                                          std::string build_id, std::string status,
                                                          std::string what) {
  boost::json::object body;
  body["buildId"] = build_id;
  auto response = co_await post(
      std::move(base_url), "/agent/authenticated/builds/set-status/" + status, std::move(body));
  // Only a request that could not be sent is returned as an error; a non-200 reply is logged below
  // and still counts as success.
  if (!response) co_return response.error();
  if (response->status == 200) {
    platform::log::info(kTarget, "Informed cloud of build deployment {}.", what);
  } else {
    // utf8_lossy lets a reply body that is not UTF-8 still go into the log line.
    platform::log::error(kTarget, "Could not inform cloud of build deployment {}; {}, {}.", what,
                         response->status, platform::utf8_lossy(response->body));
  }
  co_return platform::Result<void>{};
}

}  // namespace

boost::asio::awaitable<platform::Result<void>> add_log_to_build_deployment(std::string base_url,
                                                                           std::string build_id,
                                                                           std::string text,
                                                                           bool is_error) {
  boost::json::object body;
  body["buildId"] = build_id;
  // Only "error" lines also lead to the failed-status call below.
  body["buildLogType"] = is_error ? "error" : "info";
  // The "[Agent] " prefix goes only into the cloud's copy; the local log lines show the bare text.
  body["message"] = "[Agent] " + text;
  // base_url is copied, not moved, because the failed-status call below still needs it.
  auto response = co_await post(base_url, "/agent/authenticated/builds/add-log", std::move(body));
  if (!response) co_return response.error();
  // A refused line stops here. No failed status is set, even for an error line, and the caller
  // still sees success.
  if (response->status != 200) {
    platform::log::error(kTarget, "Could not inform cloud of build log message; {}, {}: {}",
                         response->status, platform::utf8_lossy(response->body), text);
    co_return platform::Result<void>{};
  }
  platform::log::info(kTarget, "Informed cloud of build log message: {}", text);
  // The status call's own result is dropped, so this call's outcome reflects only the log line.
  if (is_error) (void)co_await mark_build_deployment_as_failed(std::move(base_url), build_id);
  co_return platform::Result<void>{};
}

boost::asio::awaitable<platform::Result<void>> mark_build_deployment_as_failed(
    std::string base_url, std::string build_id) {
  co_return co_await set_status(std::move(base_url), std::move(build_id), "failed", "failure");
}

boost::asio::awaitable<platform::Result<void>> mark_build_deployment_as_completed(
    std::string base_url, std::string build_id) {
  co_return co_await set_status(std::move(base_url), std::move(build_id), "completed",
                                "completion");
}

}  // namespace brannix::parts::api::add_build_log
