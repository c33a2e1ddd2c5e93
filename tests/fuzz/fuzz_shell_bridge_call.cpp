// A bridge call's body comes from the page, and through the headless bridge from anyone
// who has the token: decoding it must take any bytes without crashing or exhausting the
// stack, and every answer is one {"result"} or {"error"} object.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/binding.h"
#include "base/json.h"
#include "shell/bridge.h"
#include "shell/bridge_internal.h"

namespace {

struct Record {
  std::string name;
  bool flag = false;
  static base::Result<Record> fromJson(const base::Json& j) {
    auto name = j.find("name");
    if (name == j.end() || !name->is_string()) return base::fail(base::Error("name must be a string"));
    auto flag = j.find("flag");
    return Record{name->get<std::string>(), flag != j.end() && flag->is_boolean() && flag->get<bool>()};
  }
  base::Json toJson() const { return base::Json{{"name", name}, {"flag", flag}}; }
};

// Methods of every parameter and result kind the binding supports.
struct Target {
  std::string Greet(std::string name) { return "Hello, " + name; }
  bool Flip(bool b) { return !b; }
  base::Json Echo(const base::Json& j) { return j; }
  base::Result<Record> Store(Record r) { return r; }
  base::Result<void> Fail(std::string why) { return base::fail(base::Error(why)); }
  std::vector<std::string> Pair(std::string a, std::string b) { return {a, b}; }
  void Nothing() {}
};

const shell::Dispatcher& dispatcher() {
  static Target target;
  static const shell::Dispatcher d = *shell::Dispatcher::make({
      app::bridge::method("Greet", target, &Target::Greet),
      app::bridge::method("Flip", target, &Target::Flip),
      app::bridge::method("Echo", target, &Target::Echo),
      app::bridge::method("Store", target, &Target::Store),
      app::bridge::method("Fail", target, &Target::Fail),
      app::bridge::method("Pair", target, &Target::Pair),
      app::bridge::method("Nothing", target, &Target::Nothing),
  });
  return d;
}

void broken(const char* why) {
  std::fprintf(stderr, "bridge call broke a promise: %s\n", why);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view request(reinterpret_cast<const char*>(data), size);
  shell::CallReply reply = dispatcher().call(request);
  if (!reply.body.is_object() || reply.body.size() != 1 ||
      (!reply.body.contains("result") && !reply.body.contains("error"))) {
    broken("the answer is not one result or error");
  }
  if (reply.body.contains("error") && !reply.body["error"].is_string()) broken("an error that is not text");
  if (reply.status != 200 && reply.status != 400 && reply.status != 404) broken("unexpected status");
  if (shell::nestedDeeperThan(request, shell::kMaxCallDepth) && reply.status != 400) broken("a too deep call ran");
  (void)base::marshal(reply.body);
  return 0;
}
