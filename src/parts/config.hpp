#pragma once
// The agent's configuration file, "config/default.yml": the agent's identity and the device's
// display name. Every user builds its own AgentConfig at the moment it needs one, so each use
// reads the file afresh; a file that is missing or bad ends the process from whichever task
// meets it.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace YAML {
class Node;
}

namespace brannix::parts::config {

class AgentConfig {
 public:
  // Loads "config/default.yml" relative to the working directory. A file that is absent,
  // unreadable, not YAML, or holds more than one document ends the process (KVN-E10007).
  AgentConfig();
  // The same for another path (tests, tools).
  explicit AgentConfig(std::string path);

  // The text of "agent_id"; ends the process (KVN-E10008) when it is missing.
  [[nodiscard]] std::string get_agent_id() const;
  // The text of "agent_secret"; ends the process (KVN-E10009) when it is missing.
  [[nodiscard]] std::string get_agent_secret() const;
  // A top-level key read as text: text unchanged, a number or boolean as its text form; absent,
  // null, a list or a mapping count as missing.
  [[nodiscard]] std::optional<std::string> get_text(std::string_view key) const;

  // Rewrites the file whole, in one step, with "device_name" set to `name` and every other key
  // and value kept. This AgentConfig keeps its old values. Every failure ends the process.
  void set_device_name(std::string_view name) const;

 private:
  std::string path_;
  std::shared_ptr<const YAML::Node> document_;  // always a mapping
};

// The configuration text read as the agent takes it: a single YAML mapping, an empty one for a
// text with no document or a null one; nullptr for anything else (not YAML, several documents,
// not a mapping).
std::shared_ptr<const YAML::Node> read_document(std::string_view text);

// A top-level key of a configuration mapping read as text, as AgentConfig::get_text reads it.
std::optional<std::string> document_text(const YAML::Node& document, std::string_view key);

// The YAML text of a mapping with "device_name" set to `name`; exposed for tests.
std::optional<std::string> render_with_device_name(const YAML::Node& document,
                                                   std::string_view name);

}  // namespace brannix::parts::config
