/*
 * Turns the arguments after the program name into Options, stopping at the first unknown or
 * incomplete flag; a later --listen replaces an earlier one.
 */
#include "app/options.h"

#include "base/format.h"
#include "base/strings.h"

namespace app {

base::Result<Options> parseOptions(const std::vector<std::string>& args) {
  Options o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--headless") {
      o.headless = true;
    } else if (a == "--listen" || base::hasPrefix(a, "--listen=")) {
      if (a == "--listen") {
        if (i + 1 == args.size()) return base::failf("flag needs an argument: %s", a);
        o.listen = args[++i];
      } else {
        // Nine characters is the length of "--listen=", so the rest is the address.
        o.listen = a.substr(9);
      }
      // Covers both spellings, so "--listen=" with nothing after it is refused too.
      if (o.listen.empty()) return base::failf("flag needs an argument: %s", "--listen");
      o.headless = true;
    } else if (a == "-h" || a == "--help") {
      o.help = true;
    } else {
      return base::failf("unknown argument %q", a);
    }
  }
  return o;
}

}  // namespace app
