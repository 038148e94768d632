#pragma once

#include <functional>
#include <future>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "page_call.hpp"
#include "vexmora/app/compiled_config.hpp"
#include "vexmora/app/startup.hpp"
#include "vexmora/desktop/app.hpp"

// The application as the window tests drive it: built with its plugins, state and dispatcher,
// and run on this thread while a driver thread takes the test's steps.
namespace vexmora::test::gui {

using desktop::AppHandle;

// Runs fn on the main thread and gives what it returned.
template <typename F>
auto on_main(AppHandle app, F fn) {
  auto done = std::make_shared<std::promise<decltype(fn())>>();
  auto future = done->get_future();
  app.run_on_main([done, fn] { done->set_value(fn()); });
  return future.get();
}

// Runs the application and the test's steps on a thread of their own in place of the setup
// hook's services; it exits with 0 once they are done. `setup` runs in the hook first, for the
// services a test wants started, and its failure ends the run.
inline void with_application(const std::function<void(AppHandle)>& steps,
                             const std::function<Status(AppHandle)>& setup = {}) {
  auto builder = app::make_builder({"vexmora-flasher"});
  std::thread driver;
  builder.setup([&](AppHandle app) -> Status {
    Status set_up = setup ? setup(app) : Status{};
    driver = std::thread([app, &steps] {
      steps(app);
      app.exit(0);
    });
    return set_up;
  });
  auto built = builder.build(app::generate_context(std::make_shared<page::NoAssets>()));
  ASSERT_TRUE(built.has_value()) << built.error();
  int code = built->run_return();
  if (driver.joinable()) driver.join();
  EXPECT_EQ(code, 0);
}

}  // namespace vexmora::test::gui
