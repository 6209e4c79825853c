#pragma once
// Who this device is: the operating system name sent to the cloud, and the machine fingerprint,
// an HMAC over CPU facts and the system's machine-id that stays the same across restarts. Both
// read files and block; callers on the run time go through run_blocking.

#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace brannix::parts::api {

// "linux" or "windows" from <root>/proc/sys/kernel/ostype. Any other type, or a file that
// cannot be read, is a fatal error. root is empty except in tests.
std::string get_operating_system_name(const std::string& root = "");

// 64 lower-case hex digits: HMAC-SHA-256 under the build's fingerprint key over the physical
// core count, the CPU vendor and the machine-id file's content. A machine-id that cannot be
// found or read is a fatal error.
std::string get_machine_id(const std::string& root = "");

struct CpuSummary {
  // Distinct (physical id, core id) pairs, or the processor entries when the kernel lists no
  // core ids (ARM); 2 when neither can be counted.
  unsigned physical_cores = 2;
  // vendor_id (x86), or the name behind "CPU implementer" (ARM); empty when neither is listed.
  std::string vendor;
};

CpuSummary parse_cpuinfo(std::string_view cpuinfo);

// The vendor behind an ARM "CPU implementer" code, if it is one of the known ones.
std::optional<std::string_view> arm_implementer_name(unsigned code);

// The vendor for the text of a "CPU implementer" field ("0x41" -> "ARM"); an unknown or
// unreadable code gives "Unknown (<code>)", so a device always gets the same text.
std::string arm_vendor_name(std::string_view implementer_field);

std::string hmac_sha256_hex(std::string_view key, std::string_view data);

// The content of <root>/var/lib/dbus/machine-id if anything is at that path, else of
// <root>/etc/machine-id, unchanged. Neither present: FileNotFound.
platform::Result<std::string> read_system_id(const std::string& root = "");

}  // namespace brannix::parts::api
