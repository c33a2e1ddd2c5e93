// The supervisor's pieces shared by its files: the tasks of one child and the constants
// more than one of them reads.
#pragma once

#include <atomic>
#include <memory>
#include <thread>

#include "base/fd.h"
#include "base/runner.h"
#include "freeturn/manager.h"

namespace freeturn {

inline constexpr char kOS[] = "darwin";

struct Manager::ChildTasks {
  std::shared_ptr<base::Process> proc;
  base::WakeEvent wake;  // none when it could not be made: the pump then ends with the output
  std::atomic<bool> pumpFinished{false};
  std::atomic<bool> waitFinished{false};
  std::jthread pumpTask;
  std::jthread waitTask;

  bool finished() const { return pumpFinished.load() && waitFinished.load(); }
  // The waiter first: it ends once the child is reaped. Then the pump, woken in case
  // something outside the child's group still holds its output open.
  ~ChildTasks() {
    if (waitTask.joinable()) waitTask.join();
    pumpTask.request_stop();
    if (pumpTask.joinable()) pumpTask.join();
  }
};

}  // namespace freeturn
