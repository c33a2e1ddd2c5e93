#include "wireguard/relay.h"

#include <optional>
#include <vector>

#include "base/log.h"
#include "base/strings.h"
#include "wireguard/conf.h"

namespace wireguard {

namespace {

// The hooks wg-quick runs as root. It reads a key the way this does: the text before a
// "#" and the first "=", trimmed, in any letter case, with NUL bytes gone (bash's read
// drops them).
std::optional<std::string_view> hookKey(std::string_view line) {
  static constexpr std::string_view kHooks[] = {"PreUp", "PostUp", "PreDown", "PostDown"};
  std::string visible(line);
  std::erase(visible, '\0');
  std::string_view stripped = std::string_view(visible).substr(0, visible.find('#'));
  auto eq = stripped.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  std::string key = base::trimSpace(stripped.substr(0, eq));
  for (std::string_view hook : kHooks) {
    if (base::equalFoldASCII(key, hook)) return hook;
  }
  return std::nullopt;
}

// Drops the hook lines, logging each by name; every other byte stays.
std::vector<std::string> withoutHooks(std::string_view text) {
  std::vector<std::string> kept;
  for (std::string& line : base::split(text, "\n")) {
    if (auto hook = hookKey(line)) {
      // A key config is data from a server; the commands in it never run.
      base::logf("wireguard: dropped %s from key config", *hook);
    } else {
      kept.push_back(std::move(line));
    }
  }
  return kept;
}

}  // namespace

std::string normalizeWGConf(std::string_view text) {
  // wg-quick also takes "[interface]" for the section this leaves alone: its hooks go too.
  if (text.find("[Interface]") == std::string_view::npos) return base::join(withoutHooks(text), "\n");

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

  // Hooks are dropped in any section, so no disagreement with wg-quick about where a
  // section starts matters.
  for (std::string& line : withoutHooks(text)) {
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
