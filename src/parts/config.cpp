#include "parts/config.hpp"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <sstream>
#include <vector>

#include "parts/constants.hpp"
#include "parts/errors.hpp"
#include "platform/atomic_file.hpp"
#include "platform/text.hpp"

namespace brannix::parts::config {

using errors::ErrorCode;
using errors::fatal_error;

namespace {

[[noreturn]] void malformed() { fatal_error(errors::coded(ErrorCode::MalformedConfig)); }

// Counts the documents of a stream and nothing else.
class DocumentCounter : public YAML::EventHandler {
 public:
  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t,
                const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                       YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                  YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}
};

// Whether the text holds more than one document. yaml-cpp's LoadAll never ends on a stray ","
// where a node begins (each turn makes another empty document of it, without reading on), so
// the documents are counted here, and two are already too many.
bool holds_several_documents(const std::string& text) {
  std::istringstream stream(text);
  YAML::Parser parser(stream);
  DocumentCounter counter;
  int documents = 0;
  while (documents < 2 && parser.HandleNextDocument(counter)) ++documents;
  return documents > 1;
}

std::shared_ptr<const YAML::Node> load_document(const std::string& path) {
  auto text = platform::read_file(path);
  if (!text) malformed();
  auto document = read_document(*text);
  if (!document) malformed();
  return document;
}

// Plain scalars that the YAML core schema reads as integers or booleans are given in their
// canonical text form ("+012" is 12, "True" is true); everything else is taken as written.
std::string scalar_text(const YAML::Node& node) {
  const std::string& raw = node.Scalar();
  if (node.Tag() != "?") return raw;  // quoted or explicitly tagged: a string as written
  if (raw == "true" || raw == "True" || raw == "TRUE") return "true";
  if (raw == "false" || raw == "False" || raw == "FALSE") return "false";
  std::string_view digits = raw;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    digits.remove_prefix(1);
  }
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return raw;
  }
  // from_chars takes a minus sign but no plus sign. The text is parsed in place: building
  // "-" + digits as a new string trips GCC 12's false -Wrestrict at -O3.
  std::string_view number = raw.front() == '+' ? digits : std::string_view(raw);
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec != std::errc() || end != number.data() + number.size()) return raw;
  return std::to_string(value);
}

void emit(YAML::Emitter& out, const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Map:
      out << YAML::BeginMap;
      for (const auto& entry : node) {
        out << YAML::Key;
        emit(out, entry.first);
        out << YAML::Value;
        emit(out, entry.second);
      }
      out << YAML::EndMap;
      break;
    case YAML::NodeType::Sequence:
      out << YAML::BeginSeq;
      for (const auto& element : node) emit(out, element);
      out << YAML::EndSeq;
      break;
    case YAML::NodeType::Scalar:
      // A scalar that was quoted stays a string when read back; a plain one is written plain so
      // that numbers and booleans keep their kind.
      if (node.Tag() == "?") {
        out << node.Scalar();
      } else {
        out << YAML::DoubleQuoted << node.Scalar();
      }
      break;
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined:
      out << YAML::Null;
      break;
  }
}

}  // namespace

std::shared_ptr<const YAML::Node> read_document(std::string_view text) {
  // YAML text is UTF-8 without control characters other than tab and line breaks. yaml-cpp
  // takes any bytes as they come, but writes them back otherwise (invalid UTF-8 as U+FFFD, a
  // NUL ends the text), so setting the device name would change other keys and values.
  bool control = false;
  for (std::size_t i = 0; i < text.size() && !control; ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // A carriage return only as half of a Windows line end: yaml-cpp keeps a lone one inside a
    // plain scalar, which the rewrite then ends with and so loses.
    const bool lone_return = text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n');
    control = (byte < 0x20 && text[i] != '\t' && text[i] != '\n' && text[i] != '\r') ||
              byte == 0x7f || lone_return;
  }
  if (control || !platform::is_valid_utf8(text)) return nullptr;
  const std::string owned(text);
  YAML::Node document;
  try {
    if (holds_several_documents(owned)) return nullptr;
    document = YAML::Load(owned);
  } catch (const YAML::Exception&) {
    return nullptr;
  }
  if (!document.IsDefined() || document.IsNull()) {
    return std::make_shared<const YAML::Node>(YAML::Node(YAML::NodeType::Map));
  }
  if (!document.IsMap()) return nullptr;
  return std::make_shared<const YAML::Node>(document);
}

std::optional<std::string> document_text(const YAML::Node& document, std::string_view key) {
  // yaml-cpp keeps a repeated key twice; the last one counts, as it would in a map.
  std::optional<std::string> found;
  for (const auto& entry : document) {
    if (!entry.first.IsScalar() || entry.first.Scalar() != key) continue;
    found = entry.second.IsScalar() ? std::optional<std::string>(scalar_text(entry.second))
                                    : std::nullopt;
  }
  return found;
}

AgentConfig::AgentConfig() : AgentConfig(std::string(constants::CONFIG_PATH)) {}

AgentConfig::AgentConfig(std::string path)
    : path_(std::move(path)), document_(load_document(path_)) {}

std::optional<std::string> AgentConfig::get_text(std::string_view key) const {
  return document_text(*document_, key);
}

std::string AgentConfig::get_agent_id() const {
  auto value = get_text("agent_id");
  if (!value) fatal_error(errors::coded(ErrorCode::MissingAgentId));
  return *value;
}

std::string AgentConfig::get_agent_secret() const {
  auto value = get_text("agent_secret");
  if (!value) fatal_error(errors::coded(ErrorCode::MissingAgentSecret));
  return *value;
}

std::optional<std::string> render_with_device_name(const YAML::Node& document,
                                                   std::string_view name) {
  // The top-level entries with a repeated key kept once, holding its last value.
  std::vector<std::pair<YAML::Node, YAML::Node>> entries;
  for (const auto& entry : document) {
    auto same_key = [&](const auto& kept) {
      return kept.first.IsScalar() && entry.first.IsScalar() &&
             kept.first.Scalar() == entry.first.Scalar();
    };
    auto it = std::find_if(entries.begin(), entries.end(), same_key);
    if (it != entries.end()) {
      it->second = entry.second;
    } else {
      entries.emplace_back(entry.first, entry.second);
    }
  }

  YAML::Emitter out;
  out << YAML::BeginMap;
  bool written = false;
  for (const auto& [key, value] : entries) {
    out << YAML::Key;
    emit(out, key);
    out << YAML::Value;
    if (key.IsScalar() && key.Scalar() == "device_name") {
      out << YAML::DoubleQuoted << std::string(name);
      written = true;
    } else {
      emit(out, value);
    }
  }
  if (!written) {
    out << YAML::Key << "device_name" << YAML::Value << YAML::DoubleQuoted << std::string(name);
  }
  out << YAML::EndMap;
  if (!out.good()) return std::nullopt;
  std::string text = out.c_str();
  text.push_back('\n');
  // yaml-cpp writes some keys it read as plain text that then read otherwise (" ... l: x" comes
  // out as "... l: x", the end of a document): such a text must never replace the file.
  if (!read_document(text)) return std::nullopt;
  return text;
}

void AgentConfig::set_device_name(std::string_view name) const {
  if (!document_->IsMap()) {
    fatal_error(errors::code_text(ErrorCode::MalformedConfig) +
                " - Could not deserialize config into map");
  }
  auto text = render_with_device_name(*document_, name);
  if (!text) {
    fatal_error(errors::code_text(ErrorCode::MalformedConfig) +
                " - Could not serialize updated config");
  }
  if (!platform::replace_file(path_, *text)) {
    fatal_error(errors::code_text(ErrorCode::MalformedConfig) +
                " - Failed to write updated config to file");
  }
}

}  // namespace brannix::parts::config
