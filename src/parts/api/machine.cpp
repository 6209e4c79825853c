/*
 * Identifies the device for authentication. get_operating_system_name reads the kernel's ostype
 * and maps it to a lower-case name. get_machine_id combines a physical core count and CPU vendor
 * from cpuinfo with the system's machine-id, then returns their HMAC-SHA256 under a built-in key
 * as hex. Both prefix `root` to every path they read, and both go to fatal_error instead of
 * returning an error when the device cannot be identified. parse_cpuinfo handles both vendor_id
 * lines and ARM "CPU implementer" codes, and arm_vendor_name turns those codes into names.
 */
#include "parts/api/machine.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <set>
#include <utility>

#include "parts/constants.hpp"
#include "parts/errors.hpp"
#include "platform/atomic_file.hpp"
#include "platform/text.hpp"

namespace brannix::parts::api {

namespace {

using errors::coded;
using errors::ErrorCode;
using errors::fatal_error;
using platform::Result;

// True for any path that stat succeeds on, including a directory or an unreadable file.
// read_system_id relies on this to pick a location before reading it.
bool exists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

}  // namespace

std::string get_operating_system_name(const std::string& root) {
  auto content = platform::read_file(root + "/proc/sys/kernel/ostype");
  // A missing, unreadable or non-UTF-8 ostype file is fatal.
  if (!content || !platform::is_valid_utf8(*content)) {
    fatal_error(coded(ErrorCode::UndetectedOperatingSystem));
  }
  std::string type = std::move(*content);
  // The kernel ends the line with a newline; whatever the last character is, it goes.
  if (!type.empty()) type.pop_back();
  // Only an exact "Linux" or "Windows" passes. A file holding "Linux" with no newline becomes
  // "Linu" after the pop and is fatal.
  if (type == "Linux") return "linux";
  if (type == "Windows") return "windows";
  fatal_error(coded(ErrorCode::IncompatibleOperatingSystem) + " You had " + type + ".");
}

std::string get_machine_id(const std::string& root) {
  // Without a readable cpuinfo the defaults still give a stable fingerprint; only the
  // machine-id is essential.
  auto cpuinfo = platform::read_file(root + "/proc/cpuinfo");
  // Missing cpuinfo is parsed as empty text and so yields CpuSummary's defaults.
  const CpuSummary cpu = parse_cpuinfo(cpuinfo ? std::string_view(*cpuinfo) : std::string_view{});
  auto system_id = read_system_id(root);
  if (!system_id) {
    fatal_error(coded(ErrorCode::MachineFingerprint) + " " +
                std::string(kind_name(system_id.error().kind)) + ": " + system_id.error().message);
  }
  // The data is the core count in decimal, then the vendor, then the system id, joined with no
  // separator; the id is not trimmed here. Changing any part of this changes every device's
  // fingerprint.
  return hmac_sha256_hex(constants::FINGERPRINT_KEY,
                         std::to_string(cpu.physical_cores) + cpu.vendor + *system_id);
}

CpuSummary parse_cpuinfo(std::string_view cpuinfo) {
  unsigned processors = 0;
  // Distinct (physical id, core id) pairs; its size becomes the physical core count.
  std::set<std::pair<std::string, std::string>> cores;
  std::optional<std::string> physical_id;
  std::optional<std::string> core_id;
  std::optional<std::string> vendor_id;
  std::optional<std::string> implementer;

  // A processor's ids only count once its entry is complete: hyperthreads of one core repeat
  // the same pair and collapse in the set.
  const auto close_entry = [&] {
    // An entry with neither id adds nothing; if only one is present, the other is recorded as "".
    if (physical_id || core_id) cores.emplace(physical_id.value_or(""), core_id.value_or(""));
    physical_id.reset();
    core_id.reset();
  };

  std::size_t start = 0;
  while (start < cpuinfo.size()) {
    auto end = cpuinfo.find('\n', start);
    if (end == std::string_view::npos) end = cpuinfo.size();
    const std::string_view line = cpuinfo.substr(start, end - start);
    // A last line without a newline runs to the end of the text; start then passes the size and
    // the loop ends.
    start = end + 1;

    const auto colon = line.find(':');
    // Lines without a colon, blank lines included, are skipped. An entry is closed only by the
    // next "processor" key or by the end of the text.
    if (colon == std::string_view::npos) continue;
    const std::string_view key = platform::trim(line.substr(0, colon));
    const std::string value(platform::trim(line.substr(colon + 1)));
    if (key == "processor") {
      close_entry();
      ++processors;
    } else if (key == "physical id") {
      physical_id = value;
    } else if (key == "core id") {
      core_id = value;
    } else if (key == "vendor_id" && !vendor_id) {
      vendor_id = value;
    } else if (key == "CPU implementer" && !implementer) {
      implementer = value;
    }
  }
  close_entry();

  CpuSummary summary;
  // Four processors on two cores (physical id 0, core ids 0 and 1, each listed twice) give 2.
  // Without any id lines the count falls back to the number of processors, and with neither it
  // keeps the default.
  if (!cores.empty()) {
    summary.physical_cores = static_cast<unsigned>(cores.size());
  } else if (processors > 0) {
    summary.physical_cores = processors;
  }
  // vendor_id wins over the ARM implementer when both appear.
  if (vendor_id) {
    summary.vendor = *vendor_id;
  } else if (implementer) {
    summary.vendor = arm_vendor_name(*implementer);
  }
  return summary;
}

// Maps the listed implementer codes to names; any other code gives none, so arm_vendor_name prints
// the code itself.
std::optional<std::string_view> arm_implementer_name(unsigned code) {
  switch (code) {
    case 0x41:
      return "ARM";
    case 0x42:
      return "Broadcom";
    case 0x43:
      return "Cavium";
    case 0x44:
      return "DEC";
    case 0x46:
      return "Fujitsu";
    case 0x48:
      return "HiSilicon";
    case 0x49:
      return "Infineon";
    case 0x4d:
      return "Motorola/Freescale";
    case 0x4e:
      return "NVIDIA";
    case 0x50:
      return "APM";
    case 0x51:
      return "Qualcomm";
    case 0x53:
      return "Samsung";
    case 0x56:
      return "Marvell";
    case 0x61:
      return "Apple";
    case 0x66:
      return "Faraday";
    case 0x69:
      return "Intel";
    case 0x6d:
      return "Microsoft";
    case 0x70:
      return "Phytium";
    case 0xc0:
      return "Ampere";
    default:
      return std::nullopt;
  }
}

std::string arm_vendor_name(std::string_view implementer_field) {
  std::string_view digits = implementer_field;
  // The prefix is optional: "0x41" and "41" both parse as hexadecimal.
  if (digits.starts_with("0x") || digits.starts_with("0X")) digits.remove_prefix(2);
  unsigned code = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), code, 16);
  // Parsing must use the whole field. "0x4g" stops at 'g', so the raw field is echoed as "Unknown
  // (0x4g)"; an empty field is echoed the same way.
  if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size()) {
    return fmt::format("Unknown ({})", implementer_field);
  }
  if (auto name = arm_implementer_name(code)) return std::string(*name);
  // A parsed code that is not listed is printed in lower-case, two-digit form: "0XAB" gives
  // "Unknown (0xab)".
  return fmt::format("Unknown (0x{:02x})", code);
}

std::string hmac_sha256_hex(std::string_view key, std::string_view data) {
  // Sized for the largest digest OpenSSL produces; `length` receives the real size, 32 bytes for
  // SHA-256, so the hex string is 64 characters.
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  ::HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest.data(), &length);
  std::string hex;
  hex.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

Result<std::string> read_system_id(const std::string& root) {
  // The D-Bus copy wins when present, even if it then fails to read: falling back would let a
  // transient read error silently change the fingerprint.
  for (const char* location : {"/var/lib/dbus/machine-id", "/etc/machine-id"}) {
    const std::string path = root + location;
    if (exists(path)) return platform::read_file(path);
  }
  // FileNotFound is returned only when neither file exists; a read failure comes back as
  // read_file's own error.
  return platform::make_error(platform::ErrorKind::FileNotFound,
                              "Could not find the files containing the System ID");
}

}  // namespace brannix::parts::api
