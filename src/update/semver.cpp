#include "update/semver.h"

#include <algorithm>
#include <string>

#include "base/parse_int.h"
#include "base/strings.h"

namespace update {

std::vector<std::int64_t> parseSemver(std::string_view version) {
  std::string v = base::trimSpace(version);
  if (base::hasPrefix(v, "v")) v.erase(0, 1);
  if (base::hasPrefix(v, "V")) v.erase(0, 1);
  // Cut at the first "-" or "+": "1.2.0-rc.1+b" keeps "1.2.0".
  if (auto cut = v.find_first_of("-+"); cut != std::string::npos) v.resize(cut);
  std::vector<std::int64_t> numbers;
  for (const std::string& raw : base::split(v, ".")) {
    std::string part = base::trimSpace(raw);
    if (part.empty()) {
      numbers.push_back(0);
      continue;
    }
    auto n = base::parseInt<std::int64_t>(part);
    // Parsing stops at the first bad part but keeps what came before: "1.x.3" -> {1}.
    if (!n || *n < 0) break;
    numbers.push_back(*n);
  }
  if (numbers.empty()) numbers.push_back(0);
  return numbers;
}

int CompareSemver(std::string_view a, std::string_view b) {
  auto pa = parseSemver(a), pb = parseSemver(b);
  for (std::size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
    std::int64_t x = i < pa.size() ? pa[i] : 0, y = i < pb.size() ? pb[i] : 0;
    if (x != y) return x > y ? 1 : -1;
  }
  return 0;
}

}  // namespace update
