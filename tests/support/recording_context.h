// A shell context that records every event the App emits, for tests.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "shell/shell.h"

namespace testsupport {

class RecordingContext final : public shell::Context {
 public:
  using Event = std::pair<std::string, base::Json>;

  void emit(const std::string& event, const base::Json& data) override {
    std::lock_guard lock(mu_);
    events_.push_back({event, data});
  }
  void quit() override {}

  std::vector<Event> all() {
    std::lock_guard lock(mu_);
    return events_;
  }
  // The data of every event of one name, in order.
  std::vector<base::Json> named(const std::string& event) {
    std::vector<base::Json> out;
    for (const auto& [name, data] : all()) {
      if (name == event) out.push_back(data);
    }
    return out;
  }
  // Every event but those of one name.
  std::vector<Event> except(const std::string& event) {
    std::vector<Event> out;
    for (auto& e : all()) {
      if (e.first != event) out.push_back(std::move(e));
    }
    return out;
  }
  void clear() {
    std::lock_guard lock(mu_);
    events_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<Event> events_;
};

}  // namespace testsupport
