#include "wireguard/relay.h"

#include <vector>

#include "base/strings.h"
#include "wireguard/conf.h"

namespace wireguard {

std::string normalizeWGConf(std::string_view text) {
  if (text.find("[Interface]") == std::string_view::npos) return std::string(text);

  std::vector<std::string> out;
  Section section = Section::None;
  bool mtuSeen = false, endpointSeen = false;
  // Closing a section adds what it lacks, after its blank lines and before the next header.
  auto closeSection = [&] {
    if (section == Section::Interface && !mtuSeen) out.emplace_back(kRelayMTULine);
    if (section == Section::Interface) mtuSeen = true;
    if (section == Section::Peer && !endpointSeen) {
      out.emplace_back(kRelayEndpointLine);
      endpointSeen = true;
    }
  };

  for (std::string& line : base::split(text, "\n")) {
    std::string trimmed = base::trimSpace(line);
    std::string lower = base::toLowerASCII(trimmed);
    if (!trimmed.empty() && trimmed.front() == '[' && trimmed.back() == ']') {
      closeSection();
      // The same section names as ParseConf, so both agree on what each line belongs to.
      section = sectionOfHeader(trimmed);
      out.push_back(std::move(line));
      continue;
    }
    if (section == Section::Interface && base::hasPrefix(lower, "mtu")) {
      out.emplace_back(kRelayMTULine);
      mtuSeen = true;
    } else if (section == Section::Peer && base::hasPrefix(lower, "endpoint")) {
      out.emplace_back(kRelayEndpointLine);
      endpointSeen = true;
    } else if (section == Section::Peer && base::hasPrefix(lower, "allowedips") && trimmed.find('=') != std::string::npos) {
      auto eq = line.find('=');
      std::string kept = FilterIPv6FullTunnelAllowedIPs(std::string_view(line).substr(eq + 1));
      if (!kept.empty()) out.push_back(base::trimSpace(std::string_view(line).substr(0, eq)) + " = " + kept);
    } else {
      out.push_back(std::move(line));
    }
  }
  closeSection();
  return base::join(out, "\n");
}

}  // namespace wireguard
