// The setup steps over the headless core of the other subsystems (database,
// settings, the module states, the dispatcher): what the shell's setup runs
// between its stage lines. Modules the core does not have yet keep the defaults.
#pragma once

#include "app/setup.h"

namespace kv {
class AppCore;
}

namespace kv::app {

class CoreSetupModules : public SetupModules {
 public:
  explicit CoreSetupModules(AppCore& core) : core_(core) {}
  Status run_step(SetupStep step, const SetupEnv& env) override;
  bool has_state(ModuleState state) override;
  void register_state(ModuleState state) override;
  std::string failure_notice(SetupStep step, const SetupEnv& env, const CodedError& error) override;

 private:
  AppCore& core_;
};

}  // namespace kv::app
